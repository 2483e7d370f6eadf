/*
 * Cuts a byte stream into little-endian 64-bit words for SipState, carrying up to seven leftover
 * bytes between writes so that chunk boundaries don't affect the hash.
 */
#include "core/siphash13.h"

#include <cstring>

namespace vk {

void SipHasher13::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Complete a pending partial word first.
  while (ntail_ != 0 && len != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      state_.compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (len >= 8) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    state_.compress(m);
    p += 8;
    len -= 8;
  }
  while (len != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
    ++ntail_;
    --len;
  }
}

// The tail fills at most the low 56 bits, leaving the top byte for the length: 300 bytes give 300
// mod 256 = 44.
std::uint64_t SipHasher13::finish() const { return state_.finish(((length_ & 0xff) << 56) | tail_); }

std::uint64_t siphash13(const void* data, std::size_t len) {
  SipHasher13 h;
  h.write(data, len);
  return h.finish();
}

}  // namespace vk
