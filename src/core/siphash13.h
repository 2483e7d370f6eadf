// SipHash-1-3 with both keys zero, fed incrementally. All stable hashes of the
// system (gate fingerprints, instructions, circuits, states) are this function
// over a little-endian byte stream, so they are identical in every process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk {

// The SipHash-1-3 state for both keys zero: one round per 64-bit word
// absorbed, three more to finish. Shared by the byte-stream hasher below and
// the word-stream hasher of the state hash.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // last: the final block, the stream length (mod 256) in its top byte and
  // the bytes of an unfinished word below.
  std::uint64_t finish(std::uint64_t last) const {
    SipState s = *this;
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    // clang-format off: the round as the algorithm is written
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    // clang-format on
  }
};

class SipHasher13 {
 public:
  SipHasher13() = default;

  void write(const void* data, std::size_t len);
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i64(std::int64_t v) { write_le(static_cast<std::uint64_t>(v)); }
  void write_str(std::string_view s) { write(s.data(), s.size()); }

  std::uint64_t finish() const;

 private:
  template <typename T>
  void write_le(T v) {
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, sizeof(T));
  }

  SipState state_;
  std::uint64_t tail_ = 0;   // pending bytes, little-endian
  std::size_t ntail_ = 0;    // number of pending bytes (0..7)
  std::uint64_t length_ = 0; // total bytes written
};

std::uint64_t siphash13(const void* data, std::size_t len);

// Python reserves -1 as a hash value; hashes that would be -1 are reported as -2.
inline std::int64_t python_hash(std::uint64_t h) {
  auto s = static_cast<std::int64_t>(h);
  return s == -1 ? -2 : s;
}

}  // namespace vk
