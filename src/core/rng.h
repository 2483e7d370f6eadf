// Random draws for states: xoshiro256** seeded from 32 bytes of operating-system
// randomness. Draws are not reproducible between runs; tests seed explicitly.
#pragma once

#include <array>
#include <cstdint>

namespace vk {

class Rng {
 public:
  explicit Rng(const std::array<std::uint64_t, 4>& seed);
  // Seeds from 32 bytes of the operating system's randomness source, fresh
  // for every call (taken from a per-thread block of them, refilled as needed).
  static Rng from_os();

  std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1) from the top 53 bits of one draw.
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_;
};

}  // namespace vk
