/*
 * Checks the byte hasher against fixed reference values and against itself when the input arrives
 * in pieces, then pins down how doubles become integers. The hash values must not drift, since
 * stable hashes across processes rest on them.
 */
#include "core/siphash13.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/quantize.h"

namespace vk {
namespace {

// Reference values: CPython hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0
// its key is zero (hash(b"") alone is special-cased to 0, so it is not used).
TEST(SipHash13, KnownVectors) {
  struct Case {
    std::string in;
    std::uint64_t want;
  };
  // The lengths sit around the 8-byte word: 7 bytes stay wholly pending until finish, while 8 fill
  // one word and leave only the length for the final block.
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.in.data(), c.in.size()), c.want) << c.in;
  }
}

TEST(SipHash13, StreamingMatchesOneShot) {
  std::string s = "The quick brown fox jumps over the lazy dog, twice over.";
  const std::uint64_t want = siphash13(s.data(), s.size());
  for (std::size_t cut1 = 0; cut1 <= s.size(); ++cut1) {
    // Steps of 7 shift the second cut against the 8-byte words, so pieces begin and end at varying
    // offsets within a word.
    for (std::size_t cut2 = cut1; cut2 <= s.size(); cut2 += 7) {
      SipHasher13 h;
      h.write(s.data(), cut1);
      h.write(s.data() + cut1, cut2 - cut1);
      h.write(s.data() + cut2, s.size() - cut2);
      ASSERT_EQ(h.finish(), want) << cut1 << " " << cut2;
    }
  }
}

TEST(Quantize, HalvesLimitsAndNaN) {
  // One quantisation step, 2^-24. Being a power of two it scales back exactly, so 0.5 * u becomes
  // 0.5 and rounds to 1.
  const double u = 1.0 / 16777216.0;
  EXPECT_EQ(quantize(0.0), 0);
  EXPECT_EQ(quantize(1.0), 16777216);
  EXPECT_EQ(quantize(0.5 * u), 1);
  EXPECT_EQ(quantize(-0.5 * u), -1);
  EXPECT_EQ(quantize(1.5 * u), 2);
  EXPECT_EQ(quantize(0.49 * u), 0);
  EXPECT_EQ(quantize(std::nan("")), 0);
  EXPECT_EQ(quantize(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(quantize(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(quantize(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(quantize(-1e300), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace vk
