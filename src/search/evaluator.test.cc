/*
 * Checks the evaluator against a slow, literal version of the same procedure and against
 * properties the key must have. Seeded helpers build evaluators and random circuits;
 * literal_evaluate runs each circuit through the public StateVec and OrderInfo operations, and its
 * states, pairs and hash must agree with the templated kernels. Other tests cover relabelling,
 * inverses, global phase, construction and aborts. The last two compare extensions from a kept
 * forward pass with whole-circuit evaluation and check which evaluator may use a base.
 */
#include "search/evaluator.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/testing.h"
#include "state/order_info.h"

namespace vk {
namespace {

using Circuit = std::vector<Instr32>;

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32(g, a, b); }

// Random circuit over h, t, tdg, cx and, when `extra`, gates without a
// dedicated kernel.
Circuit random_circuit(Rng& rng, unsigned n, std::size_t len, bool extra = false) {
  std::vector<Gate16> singles = {gates::h(), gates::t(), gates::tdg()};
  std::vector<Gate16> doubles = {gates::cx()};
  if (extra) {
    // The lookup result is dereferenced unchecked, so these names must be present in the gate
    // registry.
    singles.push_back(*lookup_by_display_name("y"));
    singles.push_back(*lookup_by_display_name("rz(pi/5)"));
    doubles.push_back(*lookup_by_display_name("cy"));
    doubles.push_back(*lookup_by_display_name("cs"));
  }
  Circuit c;
  while (c.size() < len) {
    // One draw supplies each choice through different bits: r % 3 picks one or two qubits, and the
    // bits from 8, 16 and 24 up pick the first qubit, the second qubit and the gate.
    const std::uint64_t r = rng.next_u64();
    const auto a = static_cast<std::uint8_t>((r >> 8) % n);
    // The n >= 2 test must come first, since with one qubit the draw of b would take a remainder
    // by zero.
    if (n >= 2 && r % 3 == 0) {
      // Draws b from n - 1 values and steps over a, so the two qubits differ without a retry. With
      // n = 3 and a = 1, a draw of 0 stays 0 and a draw of 1 becomes 2.
      auto b = static_cast<std::uint8_t>((r >> 16) % (n - 1));
      if (b >= a) ++b;
      c.push_back(two(doubles[(r >> 24) % doubles.size()], a, b));
    } else {
      c.push_back(one(singles[(r >> 24) % singles.size()], a));
    }
  }
  return c;
}

Circuit relabel(const Circuit& c, Permutation p) {
  Circuit out;
  for (Instr32 i : c) out.push_back(i.relabel(p));
  return out;
}

// The evaluation written out step by step with the public state operations.
struct Literal {
  StateVec canonical;
  std::vector<PermPair> pairs;
  StateVec forward;
};

// Must rank states as compare_states does: all real parts before any imaginary part, on quantised
// bit patterns rather than on doubles. Another order would choose a different smallest candidate
// and so different pairs.
int state_order_cmp(const StateVec& a, const StateVec& b) {
  for (std::size_t i = 0; i < a.len(); ++i)
    if (quantize_bits(a.re()[i]) != quantize_bits(b.re()[i]))
      return quantize_bits(a.re()[i]) < quantize_bits(b.re()[i]) ? -1 : 1;
  for (std::size_t i = 0; i < a.len(); ++i)
    if (quantize_bits(a.im()[i]) != quantize_bits(b.im()[i]))
      return quantize_bits(a.im()[i]) < quantize_bits(b.im()[i]) ? -1 : 1;
  return 0;
}

// Works for n up to 5, the range its caller uses. It permutes and normalises whole states where
// the evaluator reads through index maps, so agreement also tests those shortcuts.
Literal literal_evaluate(const Evaluator& ev, const Circuit& instrs) {
  const unsigned n = ev.nqubits();
  StateVec f = ev.symmetric_state();
  for (Instr32 i : instrs) f.apply_instr(i);
  f.normalize_arg();
  OrderInfo fi(n);
  fi.refine(0, f);
  const auto [cands, c] = fi.tie_candidates();
  std::optional<StateVec> best;
  std::vector<PermPair> pairs;
  for (Permutation o : cands) {
    // Cuts the candidate down to n entries of three bits each and writes the length n at bit 24.
    // For n = 3 the mask is 0x1ff, which keeps entries 0 to 2.
    const Permutation restricted = Permutation::from_raw((o.raw() & ((1u << (3 * n)) - 1)) | (n << 24));
    const Permutation g = c.compose(restricted);
    StateVec r = ev.reference_state();
    r.permute_qubits(g);
    // Undoing the circuit takes both the reverse order and the adjoint of each gate.
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) r.apply_instr(it->adjoint());
    r.normalize_arg();
    OrderInfo ri(n);
    ri.refine(0, r);
    // A tie here would leave t ambiguous; the evaluator aborts in the same situation.
    EXPECT_FALSE(ri.has_eq());
    const Permutation t = ri.as_bits().first;
    r.permute_qubits(t.inverse());
    const int cmp = best ? state_order_cmp(r, *best) : -1;
    // A strictly smaller state discards the pairs gathered so far, while an equal one adds to
    // them. The list therefore keeps the order in which candidates were tried, which the test
    // compares too.
    if (cmp < 0) {
      best = r;
      pairs.clear();
    }
    if (cmp <= 0) pairs.push_back({t, g.inverse()});
  }
  return {*best, pairs, f};
}

void expect_bitwise(const StateVec& a, const StateVec& b) {
  // A fatal assertion, because the loop indexes both states by the length of a.
  ASSERT_EQ(a.len(), b.len());
  for (std::size_t i = 0; i < a.len(); ++i) {
    // Compares doubles with ==, without a tolerance, so the kernels must round exactly as the
    // public operations do. Only 0.0 and -0.0 pass as equal despite different bits.
    EXPECT_EQ(a.re()[i], b.re()[i]) << "re at " << i;
    EXPECT_EQ(a.im()[i], b.im()[i]) << "im at " << i;
  }
}

Evaluator seeded(unsigned n, std::uint64_t seed) {
  Rng rng({seed, 0x1234, 0x5678, 0x9abc});
  return Evaluator(n, rng);
}

TEST(Evaluator, MatchesStepByStepProcedure) {
  Rng rng({42, 43, 44, 45});
  for (unsigned n = 1; n <= 5; ++n) {
    const Evaluator ev = seeded(n, n);
    std::vector<Circuit> circuits = {{}};
    // Symmetric circuits keep ties in the forward state.
    Circuit all_h;
    // The same gate on each qubit keeps the symmetric state symmetric, so all n qubits stay tied
    // and the candidate loop runs at full width.
    for (std::uint8_t q = 0; q < n; ++q) all_h.push_back(one(gates::h(), q));
    circuits.push_back(all_h);
    // Three alternating cx gates amount to a swap, which leaves a symmetric state unchanged.
    if (n >= 2) circuits.push_back({two(gates::cx(), 0, 1), two(gates::cx(), 1, 0), two(gates::cx(), 0, 1)});
    // Lengths cycle through 0 to 8, and odd repetitions add gates that go through the matrix path.
    for (int rep = 0; rep < 30; ++rep) circuits.push_back(random_circuit(rng, n, rep % 9, rep % 2 == 1));
    for (const Circuit& circ : circuits) {
      const EvalResult got = ev.evaluate(circ);
      const Literal want = literal_evaluate(ev, circ);
      expect_bitwise(got.canonical_state, want.canonical);
      expect_bitwise(got.forward_state, want.forward);
      EXPECT_EQ(std::vector<PermPair>(got.perm_pairs.begin(), got.perm_pairs.end()), want.pairs);
      // Without a requested forward state, finish() rotates only the amplitudes the qubit keys
      // read instead of normalising the whole state. Both routes must give the same pairs and key.
      PermPairs pairs;
      EXPECT_EQ(ev.key_and_pairs(circ, pairs), want.canonical.hash_value());
      EXPECT_EQ(pairs, got.perm_pairs);
      EXPECT_EQ(ev.key(circ), want.canonical.hash_value());
    }
  }
}

TEST(Evaluator, EmptyCircuit) {
  for (unsigned n = 0; n <= 5; ++n) {
    const Evaluator ev = seeded(n, 100 + n);
    const EvalResult r = ev.evaluate({});
    std::size_t fact = 1;
    for (unsigned i = 2; i <= n; ++i) fact *= i;
    // With no gates all qubits are tied, and each candidate merely permutes the reference state,
    // which sorts back to itself. Every one of the n! orders thus reaches the same smallest state:
    // 6 pairs for n = 3.
    EXPECT_EQ(r.perm_pairs.size(), fact);
    EXPECT_EQ(r.perm_pairs.front(), PermPair(Permutation::identity(n), Permutation::identity(n)));
    EXPECT_EQ(r.canonical_state.hash_value(), ev.initial_key());
    EXPECT_EQ(r.canonical_state, ev.reference_state());
    const EvalFirst first = ev.evaluate_first({});
    EXPECT_EQ(first.pair, r.perm_pairs.front());
  }
}

TEST(Evaluator, RelabellingQubitsKeepsTheKey) {
  Rng rng({7, 8, 9, 10});
  for (unsigned n = 2; n <= 5; ++n) {
    const Evaluator ev = seeded(n, 200 + n);
    for (int rep = 0; rep < 6; ++rep) {
      const Circuit c = random_circuit(rng, n, 6, rep % 2 == 1);
      const EvalFirst base = ev.evaluate_first(c);
      const std::uint64_t key = base.canonical_state.hash_value();
      PermPairs base_pairs;
      ev.key_and_pairs(c, base_pairs);
      for (Permutation p : all_permutations(n)) {
        const Circuit moved = relabel(c, p);
        PermPairs pairs;
        ASSERT_EQ(ev.key_and_pairs(moved, pairs), key) << p.text();
        // With several pairs, relabelling may change the order in which they are found, so the
        // exact formulas are checked only for a lone pair.
        if (base_pairs.size() == 1) {
          // Circuit qubit p[q] now plays the role qubit q had.
          ASSERT_EQ(pairs.size(), 1u);
          // If front position i was played by qubit f[i], it is now played by p[f[i]], hence p on
          // the left. The back map takes circuit qubits as input, so it first undoes p.
          EXPECT_EQ(pairs[0].first, p.compose(base_pairs[0].first));
          EXPECT_EQ(pairs[0].second, base_pairs[0].second.compose(p.inverse()));
        }
      }
    }
  }
}

TEST(Evaluator, CircuitFollowedByItsInverseHasTheEmptyKey) {
  Rng rng({1, 1, 2, 3});
  for (unsigned n = 1; n <= 5; ++n) {
    const Evaluator ev = seeded(n, 300 + n);
    for (int rep = 0; rep < 5; ++rep) {
      Circuit c = random_circuit(rng, n, 5, rep % 2 == 0);
      // j is set from the size before the circuit grows, so only the 5 original instructions are
      // read, last to first, and the result has 10. Rounding left over from the round trip has to
      // vanish in quantisation for the keys to match.
      for (std::size_t j = c.size(); j-- > 0;) c.push_back(c[j].adjoint());
      EXPECT_EQ(ev.key(c), ev.initial_key());
    }
  }
}

TEST(Evaluator, DifferentCircuitsDifferentKeys) {
  const Evaluator ev = seeded(3, 5);
  const std::uint64_t h = ev.key(Circuit{one(gates::h(), 0)});
  EXPECT_EQ(h, ev.key(Circuit{one(gates::h(), 2)}));
  EXPECT_NE(h, ev.key(Circuit{one(gates::t(), 0)}));
  EXPECT_NE(h, ev.initial_key());
  EXPECT_NE(ev.key(Circuit{two(gates::cx(), 0, 1)}), ev.initial_key());
  // Global phase does not matter: z·x·z·x = -1.
  EXPECT_EQ(ev.key(Circuit{one(gates::z(), 1), one(gates::x(), 1), one(gates::z(), 1), one(gates::x(), 1)}),
            ev.initial_key());
}

TEST(Evaluator, Construction) {
  const Evaluator a(3), b(3);
  EXPECT_EQ(a.nqubits(), 3u);
  EXPECT_TRUE(a == a);
  // Each constructor seeds itself from the operating system, so the two evaluators get different
  // random states, and keys are comparable only within one evaluator or its copies.
  EXPECT_FALSE(a == b);
  const Evaluator copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.initial_key(), a.initial_key());
  EXPECT_TRUE(a.symmetric_state().check());
  EXPECT_TRUE(a.reference_state().check());
  // The reference state is already in its canonical qubit order.
  EXPECT_EQ(state_order(a.reference_state()), Permutation::identity(3));
  // The phase rule makes amplitude 0 real, and reordering qubits never moves index 0.
  EXPECT_EQ(a.reference_state().im()[0], 0.0);

  const Evaluator zero(0);
  const EvalResult r = zero.evaluate({});
  EXPECT_EQ(r.perm_pairs.size(), 1u);
  EXPECT_EQ(r.perm_pairs[0], PermPair(Permutation(), Permutation()));

  EXPECT_NO_THROW(Evaluator(5).initial_key());
  // Here construction itself aborts, whereas 6 and 9 qubits can be constructed and fail only on
  // evaluation.
  EXPECT_THROW(Evaluator(64), Abort);
}

TEST(Evaluator, Failures) {
  // Six all-tied qubits lie outside the tie table.
  const Evaluator six(6);
  EXPECT_NE(abort_message([&] { six.initial_key(); }).find("out of range"), std::string::npos);
  EXPECT_NE(abort_message([&] { six.evaluate({}); }).find("out of range"), std::string::npos);
  // More than eight qubits cannot be described by permutations.
  const Evaluator nine(9);
  // dispatch() checks the length before it claims the scratch or resolves a gate.
  EXPECT_EQ(abort_message([&] { nine.key(Circuit{one(gates::h(), 0)}); }),
            "Permutation length must be less than or equal to 8");
  // A qubit beyond the evaluator's count; the evaluator stays usable afterwards.
  const Evaluator ev = seeded(2, 9);
  EXPECT_NE(abort_message([&] { ev.key(Circuit{one(gates::h(), 0), two(gates::cx(), 0, 2)}); }).find("out of range"),
            std::string::npos);
  EXPECT_NE(abort_message([&] { ev.key(Circuit{Instr32(gates::h(), EMPTY_QUBIT, EMPTY_QUBIT)}); }), "<no abort>");
  // The aborts above unwind through the scratch claim. Had it stayed held, this call would abort
  // because the scratch is in use.
  EXPECT_EQ(ev.key({}), ev.initial_key());
}

TEST(Evaluator, SixQubitsWithoutTiesBeyondFivePositions) {
  // Once a circuit breaks the symmetry of the last qubits, six qubits work and
  // keys still ignore relabelling.
  const Evaluator ev = seeded(6, 77);
  Rng rng({6, 6, 6, 6});
  Circuit c;
  for (std::uint8_t q = 0; q < 6; ++q) {
    // Qubit q gets q + 1 t gates, so its phase runs from 45 degrees on qubit 0 to 270 on qubit 5.
    // The h that follows turns these phases into different magnitudes, which separates the qubit
    // keys.
    for (int k = 0; k <= q; ++k) c.push_back(one(gates::t(), q));
    c.push_back(one(gates::h(), q));
  }
  c.push_back(two(gates::cx(), 0, 5));
  const std::uint64_t key = ev.key(c);
  const auto& perms = all_permutations(6);
  // A stride of 37 samples 20 of the 720 relabellings.
  for (std::size_t i = 0; i < perms.size(); i += 37) EXPECT_EQ(ev.key(relabel(c, perms[i])), key);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Extensions evaluated from a kept forward pass give exactly the key and the
// pairs of the whole circuit, on every qubit count (the generic one at six),
// with gates that have no dedicated kernel too; the base serves one circuit
// after another and starts from the empty one.
TEST(Evaluator, ExtensionsFromAKeptForwardPass) {
  for (const unsigned n : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const Evaluator ev = seeded(n, 40 + n);
    Rng rng({n, 4, 1, 2});
    // Shared by all lengths, so each begin_extensions must fully replace the circuit kept before
    // it.
    ExtensionBase base;
    for (std::size_t len : {0, 1, 3, 7}) {
      Circuit c = random_circuit(rng, n, len, true);
      if (n == 6) {
        // Six qubits need a circuit that breaks the symmetry of the last ones.
        c.clear();
        for (std::uint8_t q = 0; q < 6; ++q) {
          for (int k = 0; k <= q; ++k) c.push_back(one(gates::t(), q));
          c.push_back(one(gates::h(), q));
        }
      }
      ev.begin_extensions(c, base);
      // Each instruction is tried alone after c, not appended to the one before. The extra adjoint
      // slot in the base is overwritten on each call, while the kept forward state must stay
      // untouched.
      for (const Instr32 last : random_circuit(rng, n, 12, true)) {
        Circuit whole = c;
        whole.push_back(last);
        PermPairs want, got;
        const std::uint64_t key = ev.key_and_pairs(whole, want);
        EXPECT_EQ(ev.key_and_pairs_extended(base, last, got), key) << n << " qubits, length " << len;
        EXPECT_EQ(std::vector<PermPair>(got.begin(), got.end()), std::vector<PermPair>(want.begin(), want.end()));
      }
    }
  }
}

TEST(Evaluator, ExtensionBaseBelongsToItsEvaluator) {
  const Evaluator a = seeded(2, 1), b = seeded(2, 2);
  ExtensionBase base;
  PermPairs pairs;
  const Instr32 h0 = one(gates::h(), 0);
  EXPECT_EQ(abort_message([&] { a.key_and_pairs_extended(base, h0, pairs); }),
            "Extension base was not begun with this evaluator");
  a.begin_extensions(Circuit{h0}, base);
  // Ownership is decided by the evaluator's address, not by comparing states.
  EXPECT_EQ(abort_message([&] { b.key_and_pairs_extended(base, h0, pairs); }),
            "Extension base was not begun with this evaluator");
  // A failed forward pass leaves the base unusable rather than half filled.
  EXPECT_NE(abort_message([&] { a.begin_extensions(Circuit{two(gates::cx(), 0, 2)}, base); }), "<no abort>");
  // begin() clears the evaluator pointer first and sets it again only as its last step, so an
  // abort in between leaves it null, even though the earlier circuit had been accepted.
  EXPECT_EQ(abort_message([&] { a.key_and_pairs_extended(base, h0, pairs); }),
            "Extension base was not begun with this evaluator");
  a.begin_extensions(Circuit{}, base);
  EXPECT_EQ(a.key_and_pairs_extended(base, h0, pairs), a.key(Circuit{h0}));
}

}  // namespace
}  // namespace vk
