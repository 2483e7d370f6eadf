// Helpers for the GoogleTest suite (*.test.cc) and benchmarks; nothing in the
// core or the extension includes this file.
#pragma once

#include <vector>

#include "prover/identity_set.h"

namespace vk {

// The members of an identity set as values, in insertion order.
inline std::vector<IdentityCirc> to_vector(const IdentitySet& s) {
  std::vector<IdentityCirc> out;
  out.reserve(s.size());
  s.for_each([&](CircView v) { out.push_back(v.identity()); });
  return out;
}

}  // namespace vk
