#include "state/order_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/abort.h"
#include "state/testing.h"

namespace vk {
namespace {

Permutation perm(std::vector<std::uint8_t> v) { return Permutation::from_values(v); }

TEST(OrderInfo, NewIsOneClass) {
  const OrderInfo info(3);
  EXPECT_EQ(info.order(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(OrderInfoPeer::bounds(info), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(OrderInfoPeer::n_eqclasses(info), 1u);
  EXPECT_TRUE(info.has_eq());
  EXPECT_EQ(info.first_eqclass(), 0u);
  EXPECT_EQ(info.as_bits(), std::make_pair(Permutation::identity(3), std::uint64_t{3}));
  EXPECT_FALSE(OrderInfo(1).has_eq());
  EXPECT_EQ(OrderInfo(1).as_bits(), std::make_pair(Permutation::identity(1), std::uint64_t{0}));
  EXPECT_EQ(OrderInfo(0).as_bits(), std::make_pair(Permutation(), std::uint64_t{0}));
}

// A three-qubit state whose qubit keys are set through amplitudes 2^q (the
// amplitudes M - 2^q stay zero).
StateVec keyed_state(double k0, double k1, double k2) {
  std::vector<double> re(8, 0.0), im(8, 0.0);
  re[1] = k0;
  re[2] = k1;
  re[4] = k2;
  return StateVec::from_parts(re, im);
}

TEST(OrderInfo, RefineSortsAndSplits) {
  struct Case {
    StateVec state;
    Permutation order;
    std::vector<std::uint64_t> bounds;
    std::uint64_t mask;
  };
  const Case cases[] = {
      // All keys distinct.
      {keyed_state(0.3, 0.1, 0.2), perm({1, 2, 0}), {1, 2, 3}, 0},
      // Qubits 0 and 2 tie and keep their relative order (stable sort).
      {keyed_state(0.3, 0.5, 0.3), perm({0, 2, 1}), {2, 3}, 1},
      {keyed_state(0.5, 0.3, 0.3), perm({1, 2, 0}), {2, 3}, 1},
      {keyed_state(0.1, 0.3, 0.3), perm({0, 1, 2}), {1, 3}, 2},
      // A negative value sorts after every non-negative one (unsigned bit pattern).
      {keyed_state(-0.1, 0.9, 0.0), perm({2, 1, 0}), {1, 2, 3}, 0},
      {keyed_state(0.2, 0.2, 0.2), perm({0, 1, 2}), {3}, 3},
  };
  for (const Case& c : cases) {
    OrderInfo info(3);
    info.refine(0, c.state);
    EXPECT_EQ(OrderInfoPeer::bounds(info), c.bounds);
    EXPECT_EQ(info.as_bits(), std::make_pair(c.order, c.mask));
    EXPECT_EQ(state_order(c.state), c.order);
  }
}

TEST(OrderInfo, RefineLaterClassAndQueries) {
  // Two classes after a first refine; refining class 1 with a state that tells
  // its qubits apart splits it and leaves class 0 alone.
  OrderInfo info(4);
  std::vector<double> re(16, 0.0), im(16, 0.0);
  re[1] = re[2] = 0.1;
  re[4] = re[8] = 0.2;
  info.refine(0, StateVec::from_parts(re, im));
  EXPECT_EQ(OrderInfoPeer::bounds(info), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(info.first_eqclass(), 0u);
  EXPECT_EQ(info.first_eqclass_after(1), 1u);
  re[4] = 0.3;
  info.refine(1, StateVec::from_parts(re, im));
  EXPECT_EQ(OrderInfoPeer::bounds(info), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(info.order(), (std::vector<std::uint64_t>{0, 1, 3, 2}));
  EXPECT_EQ(info.first_eqclass_after(1), std::nullopt);
  EXPECT_EQ(info.as_bits().second, 1u);
  EXPECT_THROW(info.refine(3, StateVec::from_parts(re, im)), Abort);
  // The state must have as many qubits as the ordering.
  EXPECT_THROW(OrderInfo(5).refine(0, StateVec::from_parts(re, im)), Abort);
}

TEST(OrderInfo, SymmetricStatesTieEverywhere) {
  Rng rng({3, 1, 4, 1});
  for (unsigned n = 1; n <= 5; ++n) {
    const StateVec s = StateVec::random_symmetric(rng, n);
    OrderInfo info(n);
    info.refine(0, s);
    EXPECT_EQ(OrderInfoPeer::n_eqclasses(info), 1u);
    EXPECT_EQ(info.as_bits().second, (std::uint64_t{1} << (n - 1)) - 1);
  }
  const StateVec s5 = StateVec::random_symmetric(rng, 5);
  OrderInfo info(5);
  info.refine(0, s5);
  EXPECT_EQ(info.tie_candidates().first.size(), 120u);
}

TEST(OrderInfo, TieTable) {
  EXPECT_EQ(std::vector<Permutation>(tie_table_entry(0).begin(), tie_table_entry(0).end()),
            std::vector<Permutation>{Permutation::identity(5)});
  EXPECT_EQ(std::vector<Permutation>(tie_table_entry(1).begin(), tie_table_entry(1).end()),
            (std::vector<Permutation>{Permutation::identity(5), perm({1, 0, 2, 3, 4})}));
  EXPECT_EQ(std::vector<Permutation>(tie_table_entry(2).begin(), tie_table_entry(2).end()),
            (std::vector<Permutation>{Permutation::identity(5), perm({0, 2, 1, 3, 4})}));
  const auto& all = all_permutations(5);
  EXPECT_EQ(std::vector<Permutation>(tie_table_entry(15).begin(), tie_table_entry(15).end()), all);
  // Sizes are products of the factorials of the class sizes, and entries keep
  // the order of all_permutations(5).
  const std::size_t sizes[16] = {1, 2, 2, 6, 2, 4, 6, 24, 2, 4, 4, 12, 6, 12, 24, 120};
  for (unsigned t = 0; t < 16; ++t) {
    const auto entry = tie_table_entry(t);
    EXPECT_EQ(entry.size(), sizes[t]) << t;
    std::size_t pos = 0;
    for (Permutation p : entry) {
      while (pos < all.size() && all[pos] != p) ++pos;
      EXPECT_LT(pos, all.size()) << "mask " << t << " out of order at " << p.text();
    }
  }
  EXPECT_THROW(tie_table_entry(16), Abort);
  // Six qubits all tied: mask 31 has no entry.
  Rng rng({5, 5, 5, 5});
  OrderInfo six(6);
  six.refine(0, StateVec::random_symmetric(rng, 6));
  EXPECT_THROW(six.tie_candidates(), Abort);
}

TEST(OrderInfo, FastOrderingAgreesWithRefine) {
  Rng rng({9, 9, 9, 9});
  for (unsigned n = 0; n <= 8; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      StateVec s = StateVec::random(rng, n);
      // Force some ties by copying a key between two qubits.
      if (n >= 3 && rep % 2) {
        const std::size_t top = s.len() - 1;
        s.set_amplitude(4, s.amplitude(1));
        s.set_amplitude(top - 4, s.amplitude(top - 1));
      }
      QubitKey keys[8];
      for (unsigned q = 0; q < n; ++q) keys[q] = qubit_key(s, q);
      std::uint8_t order[8];
      const std::uint64_t mask = order_by_keys(keys, n, order);
      OrderInfo info(n);
      info.refine(0, s);
      std::uint32_t raw = n << 24;
      for (unsigned i = 0; i < n; ++i) raw |= static_cast<std::uint32_t>(order[i]) << (3 * i);
      EXPECT_EQ(info.as_bits(), std::make_pair(Permutation::from_raw(raw), mask));
    }
  }
}

}  // namespace
}  // namespace vk
