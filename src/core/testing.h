// Helpers for the GoogleTest suite (*.test.cc); nothing in the core or the
// extension includes this file.
#pragma once

#include <string>

#include "core/abort.h"

namespace vk {

// Runs f and returns the message of the Abort it throws, or "<no abort>" when
// it returns normally, so that a missing abort fails a message comparison with
// a readable value.
template <typename F>
std::string abort_message(F&& f) {
  try {
    f();
  } catch (const Abort& e) {
    return e.what();
  }
  return "<no abort>";
}

}  // namespace vk
