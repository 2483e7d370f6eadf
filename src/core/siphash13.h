// SipHash-1-3 with both keys zero, fed incrementally. All stable hashes of the
// system (gate fingerprints, instructions, circuits, states) are this function
// over a little-endian byte stream, so they are identical in every process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk {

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
  void compress(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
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
