/*
 * Pins down Permutation's word layout, abort messages and algebra, along with the permutation
 * lists, sorting networks and swap lists that go with it. Small cases spell out exact results,
 * while loops over all_permutations(n) for n from 0 to 8 check the general laws. Those loops are
 * only as strong as the list they walk, which HeapOrder checks by size and distinctness. P builds
 * literal operands through from_values, and abort_message turns an expected abort into a string
 * that can be compared.
 */
#include "groups/permutation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/testing.h"

namespace vk {
namespace {

using Values = std::vector<std::uint8_t>;

Permutation P(Values v) { return Permutation::from_values(v); }

TEST(Permutation, PackedLayout) {
  EXPECT_EQ(Permutation::identity(0).raw(), 0u);
  // Entry i takes three bits from bit 3i and the length starts at bit 24, so the entries give 1 +
  // (0 << 3) + (2 << 6) = 129.
  EXPECT_EQ(P({1, 0, 2}).raw(), 129u + (3u << 24));
  const Permutation id8 = Permutation::identity(8);
  EXPECT_EQ(id8.raw(), 16434824u + (8u << 24));
  EXPECT_EQ(id8.len(), 8u);
  // Entry bits only, indexed by length. Going from n to n + 1 adds n << 3n, as in words[3] = 8 +
  // (2 << 6) = 136; the length is added separately below.
  const std::uint32_t words[] = {0, 0, 8, 136, 1672, 18056, 181896, 1754760, 16434824};
  for (unsigned n = 0; n <= 8; ++n) {
    EXPECT_EQ(Permutation::identity(n).raw(), words[n] + (n << 24)) << n;
    EXPECT_TRUE(Permutation::identity(n).is_identity());
  }
  // Word order: shorter first; within a length the highest position dominates.
  EXPECT_LT(P({0, 1}), P({0, 1, 2}));
  EXPECT_LT(P({2, 0, 1}), P({1, 0, 2}));  // (entry 2 is 1 vs 2)
}

TEST(Permutation, FailureMessages) {
  struct Case {
    const char* what;
    std::function<void()> f;
    const char* message;
  };
  const Permutation a = P({1, 0});
  // [8,8] breaks both the range rule and the uniqueness rule, and its expected message shows that
  // the range is checked first. The two partial cases show that repeats are caught whether or not
  // they are neighbours.
  const Case cases[] = {
      {"identity(9)", [] { Permutation::identity(9); }, "Permutation length must be less than or equal to 8"},
      {"[0,8]", [] { P({0, 8}); }, "Permutation values must be less than 8"},
      {"[1,1]", [] { P({1, 1}); }, "Permutation values must be unique"},
      {"[8,8]", [] { P({8, 8}); }, "Permutation values must be less than 8"},
      {"get(8)", [a] { a.get(8); }, "assertion failed: idx < 8"},
      {"compose 2/3", [a] { a.compose(P({0, 2, 1})); }, "assertion failed: self.len() == other.len()"},
      {"partial repeat", [] { Permutation::from_partial(3, Values{1, 1}); }, "Permutation values must be unique"},
      {"partial clash", [] { Permutation::from_partial(3, Values{2, 0, 2}); }, "Permutation values must be unique"},
      {"all_permutations(9)", [] { all_permutations(9); }, "Permutation length must be less than or equal to 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(abort_message(c.f), c.message) << c.what;
}

TEST(Permutation, LooseValuesFollowBitRules) {
  // A value must be below 8, not below the length, so a single entry may hold 3 even though the
  // result is no bijection on its own positions.
  const Permutation p = P({3});
  EXPECT_EQ(p.len(), 1u);
  EXPECT_EQ(p.get(0), 3);
  EXPECT_EQ(P({}), Permutation());
  // Unchecked length: positions past the length read as the cleared field.
  EXPECT_EQ(P({1, 0}).get(5), 0);
}

TEST(Permutation, ComposeInverseAndText) {
  const Permutation a = P({2, 0, 1});
  // Entry i of a.compose(b) is a[b[i]]: a[1] = 0, a[0] = 2 and a[2] = 1 give (0 2 1).
  const Permutation b = P({1, 0, 2});
  // b first, then a.
  EXPECT_EQ(a.compose(b), P({0, 2, 1}));
  EXPECT_EQ(Permutation().compose(Permutation()), Permutation());
  for (unsigned n = 0; n <= 8; ++n) {
    for (const Permutation p : all_permutations(n)) {
      ASSERT_EQ(p.compose(p.inverse()), Permutation::identity(n)) << p.text();
      ASSERT_EQ(p.inverse().compose(p), Permutation::identity(n)) << p.text();
    }
  }
  EXPECT_EQ(b.text(), "(1 0 2)");
  EXPECT_EQ(Permutation().text(), "()");
  const Permutation eight = P({7, 6, 5, 4, 3, 2, 1, 0});
  EXPECT_EQ(eight.text(), "(7 6 5 4 3 2 1 0)");
  EXPECT_EQ(eight.inverse().len(), 8u);
  // The reversal sends i to 7 - i, so applying it twice gives i back.
  EXPECT_EQ(eight.compose(eight), Permutation::identity(8));
  EXPECT_EQ(eight.values(), (Values{7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(Permutation, PrefixAndPadding) {
  const Permutation eight = P({1, 0, 2, 3, 4, 5, 7, 6});
  EXPECT_EQ(eight.prefix(8), eight);
  EXPECT_EQ(eight.prefix(3), P({1, 0, 2}));
  EXPECT_EQ(eight.prefix(0), Permutation());
  // A prefix that is not itself a bijection still passes the distinctness check.
  EXPECT_EQ(P({2, 0, 1}).prefix(1), P({2}));

  // The shorter operand is extended with fixed points, so (1 0) becomes (1 0 2). The longer one,
  // or both when the lengths agree, come back unchanged.
  auto [a, b] = pad_to_common_length(P({1, 0}), P({0, 2, 1}));
  EXPECT_EQ(a, P({1, 0, 2}));
  EXPECT_EQ(b, P({0, 2, 1}));
  auto [c, d] = pad_to_common_length(P({0, 2, 1}), Permutation());
  EXPECT_EQ(c, P({0, 2, 1}));
  EXPECT_EQ(d, Permutation::identity(3));
  auto [e, f] = pad_to_common_length(P({1, 0}), P({0, 1}));
  EXPECT_EQ(e, P({1, 0}));
  EXPECT_EQ(f, P({0, 1}));
}

TEST(Permutation, FromPartial) {
  struct Case {
    unsigned n;
    Values values;
    Values want;
  };
  // An unused value stays at its own position where that is free, and the remaining values fill
  // the gaps in ascending order. For n = 8 and {7, 6}, positions 2 to 5 keep their values while
  // positions 6 and 7 receive 0 and 1.
  const Case cases[] = {
      {4, {1, 3}, {1, 3, 2, 0}},    {0, {}, {}},
      {3, {}, {0, 1, 2}},           {3, {2}, {2, 1, 0}},
      {5, {0, 4}, {0, 4, 2, 3, 1}}, {8, {7, 6}, {7, 6, 2, 3, 4, 5, 0, 1}},
      {2, {1, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Permutation::from_partial(c.n, c.values), P(c.want))
        << c.n << " " << Permutation::from_partial(c.n, c.values).text();
  }
}

TEST(Permutation, HeapOrder) {
  auto texts = [](unsigned n, std::size_t count) {
    std::vector<std::string> out;
    const auto& all = all_permutations(n);
    for (std::size_t i = 0; i < count && i < all.size(); ++i) out.push_back(all[i].text());
    return out;
  };
  // Neighbours differ by one exchange of two positions: (0 1 2) to (1 0 2) exchanges positions 0
  // and 1, and the step to (2 0 1) exchanges 0 and 2.
  EXPECT_EQ(texts(3, 6), (std::vector<std::string>{"(0 1 2)", "(1 0 2)", "(2 0 1)", "(0 2 1)", "(1 2 0)", "(2 1 0)"}));
  // The first six are the length-3 list with 3 fixed at the end; only the seventh changes the last
  // position.
  EXPECT_EQ(texts(4, 8), (std::vector<std::string>{"(0 1 2 3)", "(1 0 2 3)", "(2 0 1 3)", "(0 2 1 3)", "(1 2 0 3)",
                                                   "(2 1 0 3)", "(3 1 0 2)", "(1 3 0 2)"}));
  const std::size_t factorial[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320};
  for (unsigned n = 0; n <= 8; ++n) {
    const auto& all = all_permutations(n);
    ASSERT_EQ(all.size(), factorial[n]) << n;
    EXPECT_EQ(all.front(), Permutation::identity(n));
    // With n! entries in the list, a repeat would mean that some permutation is missing.
    EXPECT_EQ(std::set<Permutation>(all.begin(), all.end()).size(), all.size()) << n;
    EXPECT_EQ(&all, &all_permutations(n));  // built once
  }
}

TEST(Permutation, SortingNetworkSizes) {
  // These are the smallest possible comparator counts for up to 8 inputs, so a longer network
  // fails here even if it sorts.
  const std::size_t sizes[] = {0, 0, 1, 3, 5, 9, 12, 16, 19};
  for (unsigned n = 0; n <= 8; ++n) {
    EXPECT_EQ(sorting_network(n).size(), sizes[n]) << n;
    for (const auto& [lo, hi] : sorting_network(n)) {
      EXPECT_LT(lo, hi);
      EXPECT_LT(hi, n);
    }
  }
}

TEST(Permutation, SwapDecompositionExamples) {
  using Swaps = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  EXPECT_EQ(P({1, 0}).swap_decomposition(), (Swaps{{0, 1}}));
  // Exchanging entries 0 and 2 of (2 0 1) gives (1 0 2), and exchanging entries 0 and 1 of that
  // gives the identity.
  EXPECT_EQ(P({2, 0, 1}).swap_decomposition(), (Swaps{{0, 2}, {0, 1}}));
  EXPECT_EQ(Permutation::identity(5).swap_decomposition(), Swaps{});
}

// Applying the emitted swaps in order to the identity reproduces p, and the
// working copy ends as the identity, for every permutation of every length.
TEST(Permutation, SwapDecompositionReproducesEveryPermutation) {
  for (unsigned n = 0; n <= 8; ++n) {
    for (const Permutation p : all_permutations(n)) {
      const auto swaps = p.swap_decomposition();
      Permutation acc = Permutation::identity(n);
      // w and acc run in opposite directions under the same swaps: acc grows from the identity to
      // p, while w is sorted from p back to the identity.
      Values w = p.values();
      for (const auto& [lo, hi] : swaps) {
        // The swap written out as a full permutation of length n, because compose aborts on
        // unequal lengths.
        Values t(n);
        for (unsigned i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>(i);
        std::swap(t[lo], t[hi]);
        acc = P(t).compose(acc);  // p = sk ∘ … ∘ s1
        std::swap(w[lo], w[hi]);
      }
      ASSERT_EQ(acc, p) << p.text();
      ASSERT_TRUE(P(w).is_identity()) << p.text();
    }
  }
}

// Words read from files are not validated; a claimed length above 8 must abort
// rather than shift past the word.
TEST(Permutation, OverlongStoredWordAborts) {
  // The length field claims 15 entries. from_raw accepts the word as it is, so each operation
  // below has to notice the length itself.
  const Permutation bad = Permutation::from_raw(15u << 24);
  const std::string too_long = "Permutation length must be less than or equal to 8";
  EXPECT_EQ(abort_message([&] { bad.inverse(); }), too_long);
  EXPECT_EQ(abort_message([&] { bad.compose(bad); }), too_long);
  EXPECT_EQ(abort_message([&] { bad.text(); }), too_long);
  EXPECT_EQ(abort_message([&] { bad.values(); }), too_long);
  EXPECT_EQ(abort_message([&] { bad.is_identity(); }), too_long);
  EXPECT_EQ(abort_message([&] { pad_to_common_length(bad, Permutation::identity(2)); }), too_long);
}

}  // namespace
}  // namespace vk
