// SipHash-1-3 (both keys zero) over a stream of whole little-endian 64-bit
// words, inlined for the per-evaluation state hash. Gives the same value as
// SipHasher13 fed the same words.
#pragma once

#include <cstdint>

namespace vk {

class WordSipHasher {
 public:
  void write(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
    ++words_;
  }
  std::uint64_t finish() {
    const std::uint64_t b = ((words_ * 8) & 0xff) << 56;
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t words_ = 0;
};

}  // namespace vk
