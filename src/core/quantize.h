// Floating-point values are seen by fingerprints, state equality, hashes and
// orderings only through quantize: x * 2^24 rounded half away from zero,
// saturated to int64, NaN -> 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vk {

inline std::int64_t quantize(double x) {
  if (std::isnan(x)) return 0;
  const double y = std::round(x * 16777216.0);  // round() is half away from zero
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (y >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (y < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(y);
}

// Orderings compare quantised values as unsigned bit patterns.
inline std::uint64_t quantize_bits(double x) { return static_cast<std::uint64_t>(quantize(x)); }

}  // namespace vk
