// Per-thread scratch buffers serve one call at a time. A call that re-enters
// on the same thread (through a hook) must not take buffers that are still in
// use, so each use claims its buffers for one scope.
#pragma once

#include "core/abort.h"

namespace vk {

class ScratchClaim {
 public:
  // Aborts with message when the buffers behind busy are already claimed.
  ScratchClaim(bool& busy, const char* message) : busy_(busy) {
    if (busy_) [[unlikely]]
      abort_with(message);
    busy_ = true;
  }
  ~ScratchClaim() { busy_ = false; }
  ScratchClaim(const ScratchClaim&) = delete;
  ScratchClaim& operator=(const ScratchClaim&) = delete;

 private:
  bool& busy_;
};

}  // namespace vk
