#include "search/pair_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "circ/gate.h"
#include "core/rng.h"
#include "identity/circuit.h"

namespace vk {
namespace {

using Circuit = std::vector<Instr32>;

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32(g, a, b); }
Permutation perm(std::vector<std::uint8_t> v) { return Permutation::from_values(v); }

Evaluator seeded(unsigned n, std::uint64_t seed) {
  Rng rng({seed, 2, 3, 4});
  return Evaluator(n, rng);
}

std::string texts(std::span<const Instr32> c) {
  std::string s;
  append_texts(s, c, " ");
  return s;
}

// Pair (t, b) of circuit c rendered in the labels of anchor (t0, b0).
Circ rendering(std::span<const Instr32> c, PermPair anchor, PermPair pair) {
  const auto [t0, b0] = anchor;
  const auto [t, b] = pair;
  Circ::Instrs instrs;
  for (const Instr32 i : c) instrs.push_back(i.relabel(t0.compose(t.inverse())));
  return Circ::make(std::move(instrs), b0.inverse().compose(b.compose(t.compose(t0.inverse()))));
}

std::vector<Circ> renderings(std::span<const Instr32> c, PermPair anchor, std::span<const PermPair> pairs) {
  std::vector<Circ> out;
  for (const PermPair& p : pairs) out.push_back(rendering(c, anchor, p));
  return out;
}

TEST(PairOrder, SortsByRenderingAndKeepsEqualRenderingsInOrder) {
  const Permutation id = Permutation::identity(4);
  const Permutation s23 = perm({0, 1, 3, 2});
  const Permutation s12 = perm({0, 2, 1, 3});
  PairOrderer orderer;
  // cx(2, 0) cx(3, 0): the swap of 2 and 3 renders as cx(3, 0) cx(2, 0),
  // which comes second.
  const Circuit c = {two(gates::cx(), 2, 0), two(gates::cx(), 3, 0)};
  std::vector<PermPair> pairs = {{s23, s23}, {id, id}};
  orderer.order(c, {id, id}, pairs);
  EXPECT_EQ(pairs, (std::vector<PermPair>{{id, id}, {s23, s23}}));
  // Renderings read in the anchor's labels: with the swap as anchor, the
  // swapped pair renders as the circuit itself.
  pairs = {{id, id}, {s23, s23}};
  orderer.order(c, {s23, s23}, pairs);
  EXPECT_EQ(pairs, (std::vector<PermPair>{{s23, s23}, {id, id}}));
  // Equal instructions: the permutation word decides.
  const Circuit h0 = {one(gates::h(), 0)};
  ASSERT_LT(s12, id);
  pairs = {{id, id}, {id, s12}};
  orderer.order(h0, {id, id}, pairs);
  EXPECT_EQ(pairs, (std::vector<PermPair>{{id, s12}, {id, id}}));
  // Pairs that differ only on qubits the circuit leaves alone render alike
  // and keep their order.
  pairs = {{s12, s12}, {id, id}, {s23, s23}};
  orderer.order(h0, {id, id}, pairs);
  EXPECT_EQ(pairs, (std::vector<PermPair>{{s12, s12}, {id, id}, {s23, s23}}));
}

TEST(PairOrder, SymmetricCircuitsRenderAlikeUnderEveryEvaluator) {
  const std::vector<Circuit> circuits = {
      {two(gates::cx(), 2, 0), two(gates::cx(), 3, 0)},
      {two(gates::cx(), 0, 1), two(gates::cx(), 2, 3)},
      {two(gates::cx(), 1, 0), two(gates::cx(), 2, 0), two(gates::cx(), 3, 0)},
      {one(gates::h(), 1), one(gates::h(), 3), two(gates::cx(), 0, 2)},
  };
  PairOrderer orderer;
  bool found_differs = false;
  for (unsigned n : {4u, 5u}) {
    for (const Circuit& c : circuits) {
      SCOPED_TRACE(texts(c) + " on " + std::to_string(n));
      std::vector<Circ> first, first_found;
      for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        PermPairs p;
        seeded(n, seed).key_and_pairs(c, p);
        std::vector<PermPair> pairs(p.begin(), p.end());
        ASSERT_GT(pairs.size(), 1u);
        const PermPair anchor = pairs.front();
        const std::vector<Circ> found = renderings(c, anchor, pairs);
        orderer.order(c, anchor, pairs);
        const std::vector<Circ> ordered = renderings(c, anchor, pairs);
        EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
        if (seed == 1) {
          first = ordered;
          first_found = found;
        }
        EXPECT_EQ(ordered, first);
        found_differs |= found != first_found;
      }
    }
  }
  // The evaluator's own order does depend on its states.
  EXPECT_TRUE(found_differs);
}

}  // namespace
}  // namespace vk
