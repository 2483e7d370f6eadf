#include "identity/circuit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/testing.h"
#include "identity/testing.h"

namespace vk {
namespace {

using P = Permutation;

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 x(std::uint8_t q) { return Instr32(gates::x(), q, EMPTY_QUBIT); }
Instr32 t(std::uint8_t q) { return Instr32(gates::t(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
Instr32 sw(std::uint8_t a, std::uint8_t b) { return Instr32(gates::swap(), a, b); }
P perm(std::vector<std::uint8_t> v) { return P::from_values(v); }

TEST(Circ, EmptyCircuitForms) {
  const Circ c = Circ::from_instrs({});
  EXPECT_EQ(c.nqubits(), 0u);
  EXPECT_EQ(c.len(), 0u);
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(c.text(), "Circuit { () }");
  EXPECT_EQ(c.debug(), "Circ { instrs: [], perm: () }");
  EXPECT_NE(abort_message([&] { c.at_wrapped(0); }).find("remainder by zero"), std::string::npos);
}

TEST(Circ, TextDebugAndStableHash) {
  const Circ c = Circ::from_instrs({h(0), cx(0, 1)});
  EXPECT_EQ(c.perm, P::identity(2));
  EXPECT_EQ(c.text(), "Circuit { h(0) cx(0, 1) (0 1) }");
  EXPECT_EQ(c.debug(), "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }");
  // Expected values: CPython's bytes hash under PYTHONHASHSEED=0 over the same stream.
  EXPECT_EQ(c.hash(), 14220838319898401140ULL);
  EXPECT_EQ(Circ::from_instrs({}).hash(), 2435999049025295583ULL);
  EXPECT_EQ(Circ::from_instrs({h(0), h(0)}).hash(), 16664874950652317953ULL);
}

TEST(Circ, ConstructionChecks) {
  EXPECT_EQ(Circ::from_instrs({h(0), h(2)}).perm, P::identity(3));
  EXPECT_EQ(abort_message([] { Circ::make({h(0), h(2)}, perm({1, 0})); }),
            "Permutation length must be greater than the max qubit index.");
  EXPECT_EQ(abort_message([] { Circ::from_instrs({h(8)}); }), "Permutation length must be less than or equal to 8");
  // An explicit permutation is kept even without instructions.
  EXPECT_EQ(Circ::make({}, perm({1, 0})).perm, perm({1, 0}));
}

TEST(Circ, IndexWrapsBothWays) {
  const Circ c = Circ::from_instrs({h(0), x(1), t(2)});
  EXPECT_EQ(c.at_wrapped(-1), t(2));
  EXPECT_EQ(c.at_wrapped(3), h(0));
  EXPECT_EQ(c.at_wrapped(-4), t(2));
  EXPECT_EQ(c.at_wrapped(INT64_MIN), c.at_wrapped(INT64_MIN % 3 + 3));
}

TEST(Circ, Shrink) {
  EXPECT_EQ(Circ::make({h(0)}, perm({0, 1, 2})).shrink().perm, perm({0}));
  EXPECT_EQ(Circ::make({h(0)}, perm({0, 2, 1})).shrink().perm, perm({0, 2, 1}));
  EXPECT_EQ(Circ::make({h(0)}, perm({1, 0, 2})).shrink().perm, perm({1, 0}));
  // No instructions: unchanged, even with a shrinkable permutation.
  EXPECT_EQ(Circ::make({}, perm({0, 1, 2})).shrink().perm, perm({0, 1, 2}));
}

TEST(Circ, NormalFormMovesOnlyDisjointNeighbours) {
  // x(1) and h(0) commute and swap; cx(0,1) blocks everything behind it.
  const Circ c = Circ::from_instrs({x(1), h(0), cx(0, 1), t(1), h(0)});
  EXPECT_EQ(c.normal_form().instrs, (Circ::Instrs{h(0), x(1), cx(0, 1), h(0), t(1)}));
  // Equal keys never pass each other, and an instruction without qubits
  // sorts after all (absent qubit 255) but may pass everything.
  const Instr32 g0(gates::h(), EMPTY_QUBIT, EMPTY_QUBIT);
  EXPECT_EQ(Circ::from_instrs({g0, h(0)}).normal_form().instrs, (Circ::Instrs{h(0), g0}));
}

TEST(Circ, RemoveSwapsAndBack) {
  const Circ c = Circ::make({sw(0, 1), h(0)}, P::identity(2)).remove_swaps();
  EXPECT_EQ(c.instrs, (Circ::Instrs{h(1)}));
  EXPECT_EQ(c.perm, perm({1, 0}));
  EXPECT_EQ(Circ::make({sw(0, 1)}, P::identity(2)).remove_swaps().perm, perm({1, 0}));
  EXPECT_EQ(
      abort_message([] { Circ(Circ::Instrs{Instr32(gates::swap(), 0, EMPTY_QUBIT)}, P::identity(2)).remove_swaps(); }),
      "Index out of bounds");
  // Swaps generated for any permutation are absorbed back into it.
  for (unsigned n = 0; n <= 8; n += (n < 5 ? 1 : 3)) {
    for (const P p : all_permutations(n)) {
      const Circ with_swaps = Circ::make(Circ::make({}, p).instrs_with_swaps(), P::identity(n));
      const Circ back = with_swaps.remove_swaps();
      ASSERT_TRUE(back.instrs.empty());
      ASSERT_EQ(back.perm, p) << p.text();
    }
  }
  EXPECT_EQ(Circ::make({}, perm({1, 0})).instrs_with_swaps(), (Circ::Instrs{sw(0, 1)}));
}

TEST(Circ, RotateAndInverse) {
  const Circ c = Circ::make({h(0), cx(0, 1), t(2)}, perm({1, 2, 0}));
  const P inv = c.perm.inverse();
  const Circ full = c.rotate(3);
  EXPECT_EQ(full.instrs, (Circ::Instrs{h(0).relabel(inv), cx(0, 1).relabel(inv), t(2).relabel(inv)}));
  EXPECT_EQ(c.rotate(1).instrs, (Circ::Instrs{cx(0, 1), t(2), h(0).relabel(inv)}));
  EXPECT_EQ(c.rotate(-1).instrs, (Circ::Instrs{t(2).relabel(c.perm), h(0), cx(0, 1)}));
  EXPECT_EQ(c.rotate(1).rotate(-1), c);
  EXPECT_EQ(c.rotate(-2).rotate(2), c);
  EXPECT_EQ(c.rotate(0), c);
  EXPECT_NE(abort_message([&] { c.rotate(4); }).find("3"), std::string::npos);
  EXPECT_NE(abort_message([&] { c.rotate(-4); }), "<no abort>");
  EXPECT_NE(abort_message([&] { c.rotate(INT64_MIN); }), "<no abort>");

  const Circ i = c.inverse();
  EXPECT_EQ(i.perm, inv);
  EXPECT_EQ(i.instrs, (Circ::Instrs{Instr32(gates::tdg(), 0, EMPTY_QUBIT), cx(1, 2), h(1)}));
  EXPECT_EQ(i.inverse(), c);
}

TEST(Circ, PermutAndConcat) {
  const Circ c = Circ::make({cx(0, 1)}, perm({1, 0}));
  const Circ r = c.permut(perm({2, 0, 1}));
  EXPECT_EQ(r.instrs, (Circ::Instrs{cx(2, 0)}));
  // The exchange of wires 0 and 1 becomes an exchange of wires 2 and 0.
  EXPECT_EQ(r.perm, perm({2, 1, 0}));
  // A shorter relabelling is padded with fixed points.
  EXPECT_EQ(Circ::make({h(2)}, P::identity(3)).permut(perm({1, 0})).instrs, (Circ::Instrs{h(2)}));

  // d runs after c: its gate on wire 0 acts on what the exchange put there.
  const Circ d = Circ::make({h(0)}, P::identity(3));
  const Circ cd = c.concat(d);
  EXPECT_EQ(cd.instrs, (Circ::Instrs{cx(0, 1), h(1)}));
  EXPECT_EQ(cd.perm, perm({1, 0, 2}));
  EXPECT_EQ(Circ::from_instrs({}).concat(Circ::from_instrs({})), Circ::from_instrs({}));

  // Into a circuit that already holds something longer and wider: nothing of
  // it is left over.
  Circ out = Circ::make({h(0), h(1), h(2), h(3)}, perm({3, 2, 1, 0}));
  c.permut_into(perm({2, 0, 1}), out);
  EXPECT_EQ(out, r);
  c.concat_into(d, out);
  EXPECT_EQ(out, cd);
  Circ::from_instrs({}).concat_into(Circ::from_instrs({}), out);
  EXPECT_EQ(out, Circ::from_instrs({}));
}

TEST(Circ, Order) {
  const P id2 = P::identity(2);
  // Instruction count first, then (q0, q1, gate) position by position, then the word.
  const std::vector<Circ> ascending = {
      Circ::make({}, P::identity(3)), Circ::make({cx(0, 1)}, id2), Circ::make({x(0)}, perm({1, 0})),
      Circ::make({x(0)}, id2),        Circ::make({h(1)}, id2),     Circ::make({h(0), h(0)}, id2),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

// The canonical forms straight from their definition, through the public
// operations, as an oracle for the buffered search.
std::pair<Circ, P> naive_representative(const Circ& c) {
  const Circ s = c.shrink().remove_swaps();
  if (s.instrs.empty()) return {s, P()};
  std::optional<std::pair<Circ, P>> best;
  for (const P p : all_permutations(s.nqubits())) {
    Circ cand = s.permut(p).normal_form().shrink();
    if (!best || cand < best->first || (cand == best->first && p < best->second)) best = {cand, p};
  }
  return *best;
}

TEST(Circ, RepresentativeMatchesDefinitionAndIsInvariant) {
  const RandomCircuitShape shape{
      {gates::h(), gates::x(), gates::t(), gates::s()}, 3, 4, RandomCircuitShape::Perm::sometimes_shuffled};
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 300; ++iter) {
    const unsigned n = 1 + rng() % 5;
    const Circ c = random_circuit(rng, n, rng() % 8, shape);
    const auto [rep, p] = c.representative_with_perm();
    const auto [want, want_p] = naive_representative(c);
    ASSERT_EQ(rep, want) << c.text();
    ASSERT_EQ(p, want_p) << c.text();
    ASSERT_EQ(c.representative(), rep);
    if (!rep.instrs.empty()) {
      const Circ s = c.shrink().remove_swaps();
      ASSERT_EQ(s.permut(p).normal_form().shrink(), rep);
    }
    // Any relabelling leaves the representative unchanged (a circuit without
    // instructions is its own representative, so only those with some count).
    if (rep.instrs.empty()) continue;
    const P q = all_permutations(n)[rng() % all_permutations(n).size()];
    ASSERT_EQ(c.permut(q).representative(), rep) << c.text();
  }
  // Instructions on disjoint qubits in either order, and relabelled.
  const Circ a = Circ::from_instrs({h(0), x(1), cx(0, 2), t(1)});
  const Circ b = Circ::from_instrs({x(2), h(1), t(2), cx(1, 0)});
  EXPECT_EQ(a.representative(), b.representative());
}

TEST(Circ, RepresentativeEdgeCases) {
  // Nothing to relabel: the swap-free circuit itself, with the empty relabelling.
  const Circ only_perm = Circ::make({}, perm({1, 0}));
  EXPECT_EQ(only_perm.representative(), only_perm);
  EXPECT_EQ(only_perm.representative_with_perm().second, P());
  // A single swap becomes the bare permutation.
  EXPECT_EQ(Circ::from_instrs({sw(0, 1)}).representative(), Circ::make({}, perm({1, 0})));
  // Eight qubits: all 8! relabellings; the chain ends up on 0..7 in order.
  const Circ chain = Circ::from_instrs({cx(7, 3), cx(3, 5), cx(5, 0), cx(0, 6), cx(6, 2), cx(2, 4), cx(4, 1)});
  EXPECT_EQ(chain.nqubits(), 8u);
  const Circ rep = chain.representative();
  EXPECT_EQ(rep.instrs, (Circ::Instrs{cx(0, 1), cx(1, 2), cx(2, 3), cx(3, 4), cx(4, 5), cx(5, 6), cx(6, 7)}));
  EXPECT_EQ(rep.perm, P::identity(8));
}

}  // namespace
}  // namespace vk
