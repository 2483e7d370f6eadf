#include "search/class_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace vk {
namespace {

using detail::ClassWord;

// Words with keys drawn from few values (long runs of ties, some across the
// pieces the passes and the tie scan cut the words into) or from many.
PodArray<ClassWord> words_of(std::size_t n, std::uint64_t distinct, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  PodArray<ClassWord> w;
  w.resize_for_overwrite(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = distinct == 0 ? gen() : gen() % distinct;
    // Spread the values over the whole word, low bits included.
    w[i] = {v * 0x9E3779B97F4A7C15ull, i};
  }
  return w;
}

std::uint64_t bits(std::uint64_t key, unsigned lo, unsigned hi) {
  const std::uint64_t top = hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return (key & top) >> lo;
}

TEST(RadixSort, SortsStablyByTheBitsAsked) {
  struct Case {
    std::size_t n;
    std::uint64_t distinct;
    unsigned lo, hi;
  };
  // Bit ranges of one digit, of several of uneven length, the whole key;
  // few words (one piece) and many (several pieces).
  for (const Case c : {Case{1000, 0, 0, 64}, Case{1000, 7, 24, 64}, Case{3u << 20, 0, 24, 64},
                       Case{3u << 20, 50, 0, 64}, Case{3u << 20, 0, 5, 17}, Case{300000, 0, 60, 64},
                       Case{300000, 0, 0, 11}, Case{300000, 0, 0, 12}, Case{300000, 0, 20, 20}}) {
    PodArray<ClassWord> w = words_of(c.n, c.distinct, c.n + c.lo);
    std::vector<ClassWord> expected(w.begin(), w.end());
    if (c.lo < c.hi) {
      std::stable_sort(expected.begin(), expected.end(), [&](const ClassWord& a, const ClassWord& b) {
        return bits(a.key, c.lo, c.hi) < bits(b.key, c.lo, c.hi);
      });
    }
    detail::radix_sort(w, c.lo, c.hi);
    ASSERT_EQ(w.size(), expected.size());
    bool same = true;
    for (std::size_t i = 0; i < w.size() && same; ++i)
      same = w[i].key == expected[i].key && w[i].index == expected[i].index;
    EXPECT_TRUE(same) << c.n << " words, bits " << c.lo << ".." << c.hi;
  }
}

TEST(RadixSort, TieStartsAreWhereRunsOfEqualKeysBegin) {
  // Sorted keys with runs of every length around the scan's pieces (2^20
  // words): a run that starts in one piece and ends in the next is found
  // once, by the piece it starts in.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{3} << 20}) {
    for (const std::uint64_t distinct : {std::uint64_t{3}, std::uint64_t{1} << 19, std::uint64_t{0}}) {
      PodArray<ClassWord> w = words_of(n, distinct, n + distinct);
      std::stable_sort(w.begin(), w.end(), [](const ClassWord& a, const ClassWord& b) { return a.key < b.key; });
      std::vector<std::size_t> expected;
      for (std::size_t k = 0; k + 1 < n; ++k) {
        if (w[k + 1].key == w[k].key && (k == 0 || w[k - 1].key != w[k].key)) expected.push_back(k);
      }
      EXPECT_EQ(detail::tie_starts(w), expected) << n << " " << distinct;
    }
  }
  // A run across the edge of the first piece.
  PodArray<ClassWord> w;
  w.resize_for_overwrite((std::size_t{1} << 20) + 10);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = {i < (std::size_t{1} << 20) - 2 ? i : 1u << 30, i};
  EXPECT_EQ(detail::tie_starts(w), std::vector<std::size_t>{(std::size_t{1} << 20) - 2});
}

}  // namespace
}  // namespace vk
