/*
 * Checks the dense unitaries, the rule table, the optimizer and the output swaps, mostly on rule
 * sets and circuits small enough to work out by hand. Small helpers build instructions and an
 * ECCs; a RewriteRules made from it goes into optimize, and the tests compare instructions, output
 * permutation, statistics and the flags that say why the search ended.
 */
#include "opt/optimizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/abort.h"
#include "eccs/eccs.h"

namespace vk {
namespace {

using P = Permutation;

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 t(std::uint8_t q) { return Instr32(gates::t(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }

// The swap class: three cx, and the empty circuit followed by the swap.
ECCs swap_class() {
  return ECCs{{ECC{{Circ({cx(0, 1), cx(1, 0), cx(0, 1)}, P::identity(2)),
                    Circ({}, P::from_values(std::vector<std::uint8_t>{1, 0}))}},
               ECC{{Circ({h(0), h(0)}, P::identity(2)), Circ({}, P::identity(2))}}},
              2};
}

TEST(OptUnitary, QubitKIsBitKAndTheFirstQubitControls) {
  const DenseMatrix u = circuit_unitary(std::vector<Instr32>{cx(0, 1)}, 2);
  // |q1 q0> = |0 1> (index 1): control set, target flips -> index 3
  EXPECT_EQ(u.at(3, 1), std::complex<double>(1.0));
  // Index 2 has q0 = 0, so the control is off and the state stays.
  EXPECT_EQ(u.at(2, 2), std::complex<double>(1.0));
  const DenseMatrix id = circuit_unitary({}, 2);
  const DenseMatrix three = circuit_unitary(std::vector<Instr32>{cx(0, 1), cx(1, 0), cx(0, 1)}, 2);
  EXPECT_TRUE(equal_up_to_move(three, id, P::from_values(std::vector<std::uint8_t>{1, 0}), 2));
  EXPECT_FALSE(equal_up_to_move(three, id, P::identity(2), 2));
}

TEST(OptRewriteRules, MovesAreKeptOnlyWhenPermutationAware) {
  const RewriteRules aware(swap_class(), true), exact(swap_class(), false);
  // One pair, not two: the empty circuit uses no wires, so it cannot be a pattern for the three
  // cx.
  EXPECT_EQ(aware.stats().move_pairs, 1u);
  EXPECT_EQ(exact.stats().move_pairs, 1u);  // found in both, used in one
  EXPECT_EQ(aware.stats().exact_pairs, 1u);
  EXPECT_EQ(aware.stats().rejected_pairs, 0u);
  WideCirc c{6, {h(5), cx(2, 4), cx(4, 2), cx(2, 4), h(4)}, {}};
  OptOptions o;
  o.time_limit = 0;
  const OptResult r = optimize(aware, c, o);
  // The three cx swap wires 2 and 4 and are dropped, so the later h(4) becomes h(2) and out_perm
  // exchanges entries 2 and 4.
  EXPECT_EQ(r.circuit.instrs, (std::vector<Instr32>{h(5), h(2)}));
  EXPECT_EQ(r.circuit.out_perm, (std::vector<std::uint8_t>{0, 1, 4, 3, 2, 5}));
  // Without moves the three cx match no stored rule, and the two h sit on different wires, so
  // nothing changes.
  EXPECT_EQ(optimize(exact, c, o).circuit.instrs, c.instrs);
  // a fixed layout pays three cx for the swap: nothing to gain
  o.fixed_output = true;
  const OptResult f = optimize(aware, c, o);
  EXPECT_TRUE(f.circuit.out_perm.empty());
  EXPECT_EQ(f.circuit.instrs.size(), 5u);
}

TEST(OptSearch, AConvergedSearchIsTheSameOnAnyThreadCount) {
  // cx cancels, t commutes through a control, h h cancels.
  const ECCs rules{{ECC{{Circ({cx(0, 1), cx(0, 1)}, P::identity(2)), Circ({}, P::identity(2))}},
                    ECC{{Circ({t(0), cx(0, 1)}, P::identity(2)), Circ({cx(0, 1), t(0)}, P::identity(2))}},
                    ECC{{Circ({h(0), h(0)}, P::identity(2)), Circ({}, P::identity(2))}}},
                   2};
  const RewriteRules rt(rules, true);
  WideCirc c{4, {}, {}};
  std::uint64_t x = 7;
  for (int i = 0; i < 60; ++i) {
    // A fixed recurrence on wrapping unsigned arithmetic gives the same 60 gates on each run.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // b is a plus 1, 2 or 3 modulo 4, so the two qubits of a cx differ: a = 3 with offset 2 gives
    // b = 1.
    const auto a = static_cast<std::uint8_t>((x >> 33) % 4), b = static_cast<std::uint8_t>((a + 1 + (x >> 40) % 3) % 4);
    const unsigned kind = (x >> 50) % 3;
    c.instrs.push_back(kind == 0 ? cx(a, b) : kind == 1 ? t(a) : h(a));
  }
  OptOptions o;
  // The large time limit leaves it to patience to end the search; a run cut by the clock could
  // differ between thread counts.
  o.time_limit = 600;
  o.patience = 200;
  o.seed = 3;
  std::vector<OptResult> runs;
  for (const unsigned threads : {1u, 2u, 4u}) {
    o.threads = threads;
    runs.push_back(optimize(rt, c, o));
  }
  for (const OptResult& r : runs) {
    EXPECT_TRUE(r.converged);
    EXPECT_FALSE(r.time_cut);
    EXPECT_EQ(r.circuit.instrs, runs[0].circuit.instrs);
    EXPECT_EQ(r.steps, runs[0].steps);
    EXPECT_LE(r.cost_after, r.cost_before);
  }
  // a step bound stops it early and says so
  o.max_steps = 1;
  const OptResult cut = optimize(rt, c, o);
  EXPECT_TRUE(cut.step_bound);
  EXPECT_FALSE(cut.converged);
}

TEST(OptRewriteRules, PairsThatAreNotEqualAreRejected) {
  // h and t put in one class by hand: the dense check refuses the pair.
  const ECCs wrong{{ECC{{Circ({h(0)}, P::identity(1)), Circ({t(0)}, P::identity(1))}}}, 1};
  const RewriteRules rt(wrong, true);
  // Both orders of the pair are tried and each counts as rejected.
  EXPECT_EQ(rt.stats().rejected_pairs, 2u);
  EXPECT_EQ(rt.stats().patterns, 0u);
}

TEST(OptWideCirc, OutputSwapsRealiseThePermutation) {
  // The cycle is 0 to 2 to 3 to 1 and back to 0; each swap comes out as three instructions.
  const WideCirc c{4, {h(0)}, {2, 0, 3, 1}};
  const std::vector<Instr32> out = with_output_swaps(c);
  ASSERT_EQ(out.size(), 1u + 3u * 3u);  // a 4-cycle takes three swaps
  const DenseMatrix a = circuit_unitary(out, 4), b = circuit_unitary(c.instrs, 4);
  EXPECT_TRUE(equal_up_to_move(a, b, P::from_values(c.out_perm), 4));
}

TEST(OptWideCirc, BadCircuitsAbort) {
  EXPECT_THROW((WideCirc{255, {}, {}}.validate()), Abort);
  EXPECT_THROW((WideCirc{3, {cx(0, 3)}, {}}.validate()), Abort);
  EXPECT_THROW((WideCirc{3, {cx(1, 1)}, {}}.validate()), Abort);
  EXPECT_THROW((WideCirc{3, {}, {0, 0, 1}}.validate()), Abort);
  EXPECT_THROW((WideCirc{3, {}, {0, 1}}.validate()), Abort);
  const RewriteRules rt(swap_class(), true);
  // The circuit is well formed, but its t occurs in no circuit of the rule set.
  EXPECT_THROW(optimize(rt, WideCirc{2, {t(0)}, {}}, OptOptions{}), Abort);
}

}  // namespace
}  // namespace vk
