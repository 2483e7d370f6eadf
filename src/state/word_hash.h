// SipHash-1-3 (both keys zero) over a stream of whole little-endian 64-bit
// words, inlined for the per-evaluation state hash. Gives the same value as
// SipHasher13 fed the same words.
#pragma once

#include <cstdint>

#include "core/siphash13.h"

namespace vk {

class WordSipHasher {
 public:
  void write(std::uint64_t m) {
    state_.compress(m);
    ++words_;
  }
  std::uint64_t finish() const { return state_.finish(((words_ * 8) & 0xff) << 56); }

 private:
  SipState state_;
  std::uint64_t words_ = 0;
};

}  // namespace vk
