#include "identity/idcircuit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
using Flags = std::vector<std::uint8_t>;

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 h(std::uint8_t q) { return one(gates::h(), q); }
Instr32 x(std::uint8_t q) { return one(gates::x(), q); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
P perm(std::vector<std::uint8_t> v) { return P::from_values(v); }
IdentityCirc raw_id(Circ::Instrs v, P p) { return IdentityCirc::unchecked(Circ(std::move(v), p)); }

std::vector<std::size_t> links(const WireLinks& w) { return {w.begin(), w.end()}; }

TEST(IdentityCirc, EmptyAndTwoHadamards) {
  const IdentityCirc empty{Circ::from_instrs({})};
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.text(), "Identity { () }");
  EXPECT_NE(abort_message([&] { empty.at_wrapped(0); }).find("remainder by zero"), std::string::npos);

  const IdentityCirc hh{Circ::from_instrs({h(0), h(0)})};
  EXPECT_EQ(hh.text(), "Identity { h(0) h(0) (0) }");
  EXPECT_EQ(hh.debug(), "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })");
  EXPECT_EQ(hh.nqubits(), 1u);
  EXPECT_EQ(hh.hash_value(), hh.inner().hash());
  EXPECT_EQ(hh.hash_value(), 16664874950652317953ULL);
  for (const std::int64_t i : {-1, 1, 3}) EXPECT_EQ(hh.at_wrapped(i), h(0));
}

TEST(IdentityCirc, IdentityTest) {
  const std::string msg = abort_message([] { IdentityCirc{Circ::from_instrs({h(0), x(0)})}; });
  EXPECT_EQ(msg.rfind("IdentityCirc: circuit is not identity [", 0), 0u) << msg;
  EXPECT_NE(msg.find(" Identity { h(0) x(0) (0) }"), std::string::npos) << msg;
  // The exchange done by three cx gates is undone by the trailing permutation.
  EXPECT_NO_THROW(check_identity(Circ::make({cx(0, 1), cx(1, 0), cx(0, 1)}, perm({1, 0}))));
  // A bare non-trivial permutation moves the state; an empty identity does not.
  EXPECT_NE(abort_message([] { check_identity(Circ::make({}, perm({1, 0}))); }), "<no abort>");
  EXPECT_NO_THROW(check_identity(Circ::make({}, P::identity(3))));
  // Eight t gates: a long chain of rounding, still the identity.
  EXPECT_NO_THROW(check_identity(Circ::from_instrs(Circ::Instrs(8, one(gates::t(), 2)))));
}

TEST(IdentityCirc, ComparisonResolvesOneOver256WithoutTruncation) {
  const double m = 1.0 / 256.0;
  // Straddling a multiple of 1/256 by rounding noise still agrees.
  const double a[] = {m - 1e-12, -m + 1e-12, 0.5};
  const double b[] = {m + 1e-12, -m - 1e-12, 0.5};
  EXPECT_TRUE(parts_agree(a, b));
  const double far[] = {m - 1e-12, -m + 1e-12, 0.5 + 1.01 * m};
  EXPECT_FALSE(parts_agree(a, far));
  const double nan[] = {std::nan(""), 0, 0};
  EXPECT_FALSE(parts_agree(nan, nan));
}

TEST(IdentityCirc, WireNeighbours) {
  const IdentityCirc swap3 = raw_id({cx(0, 1), cx(1, 0), cx(0, 1)}, perm({1, 0}));
  // Both wires leave the last gate, cross the exchange and meet the first one.
  EXPECT_EQ(links(qargs_forward(swap3, 2)), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(links(qargs_backward(swap3, 0)), (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(links(qargs_forward(swap3, 0)), (std::vector<std::size_t>{1, 1}));

  // A gate alone on its wire is its own neighbour.
  const IdentityCirc lone = raw_id({one(0, 0)}, P::identity(1));
  EXPECT_EQ(links(qargs_forward(lone, 0)), (std::vector<std::size_t>{0}));
  EXPECT_EQ(links(qargs_backward(lone, 0)), (std::vector<std::size_t>{0}));
  EXPECT_NE(abort_message([&] { qargs_forward(lone, 1); }).find("1"), std::string::npos);
  EXPECT_NE(abort_message([&] { qargs_backward(lone, 7); }), "<no abort>");

  // A wire that moves through the permutation onto a wire nothing touches is
  // never met again.
  const IdentityCirc lost = raw_id({h(0)}, perm({1, 0}));
  EXPECT_EQ(abort_message([&] { qargs_forward(lost, 0); }), "Identity { h(0) (1 0) } [18446744073709551615]");
  EXPECT_EQ(abort_message([&] { qargs_backward(lost, 0); }),
            "a Identity { h(0) (1 0) } Circ { instrs: [h(1)], perm: (1 0) } 0");

  // The table gives the same answers and fails only when asked.
  const WireTable table(swap3);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(links(table.forward(p)), links(qargs_forward(swap3, p)));
    EXPECT_EQ(links(table.backward(p)), links(qargs_backward(swap3, p)));
  }
  const WireTable lost_table(lost);
  EXPECT_EQ(abort_message([&] { lost_table.forward(0); }), "Identity { h(0) (1 0) } [18446744073709551615]");
}

TEST(IdentityCirc, SelectionsOnTheWrap) {
  const IdentityCirc id{Circ::from_instrs({h(0), x(1), x(1), h(0)})};
  const Flags ends = {1, 0, 0, 1};
  EXPECT_TRUE(is_connected_selection(id, ends));
  EXPECT_TRUE(is_convex_selection(id, ends));
  const auto split = extract_block(id, ends);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->block, Circ::make({h(0), h(0)}, P::identity(2)));
  EXPECT_EQ(split->remainder, Circ::make({x(1), x(1)}, P::identity(2)));
  const std::uint8_t positions[] = {0, 3};
  const auto again = split_identity(id, positions);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->block, split->block);

  EXPECT_TRUE(is_connected_selection(id, Flags{0, 0, 0, 0}));
  EXPECT_FALSE(extract_block(id, Flags{0, 0, 0, 0}));
  // h(0) and x(1) share no wire and nothing selected joins them.
  EXPECT_FALSE(is_connected_selection(id, Flags{1, 1, 0, 0}));
  EXPECT_FALSE(split_identity(id, std::vector<std::uint8_t>{0, 1}));
  EXPECT_NE(abort_message([&] { split_identity(id, std::vector<std::uint8_t>{4}); }), "<no abort>");
  EXPECT_NE(abort_message([&] { is_connected_selection(id, Flags{1}); }), "<no abort>");
}

TEST(IdentityCirc, ConvexityCountsEntriesAndExits) {
  // Wire 1 runs cx -> h(1) -> cx -> h(1) -> around: selecting both cx lets it
  // enter the selection twice; adding the h(1) between them closes the gap.
  const IdentityCirc id = raw_id({cx(0, 1), h(1), cx(0, 1), h(1)}, P::identity(2));
  EXPECT_TRUE(is_connected_selection(id, Flags{1, 0, 1, 0}));
  EXPECT_FALSE(is_convex_selection(id, Flags{1, 0, 1, 0}));
  EXPECT_TRUE(is_convex_selection(id, Flags{1, 1, 1, 0}));
}

TEST(IdentityCirc, BackPhaseConflictGivesNone) {
  // After cx(0,1) is collected, h(0) blocks the front phase (it touches the
  // block); in the back phase h(1) follows cx(1,0) on wire 1 and touches the
  // block as well, so cx(1,0) cannot be brought to either end.
  const IdentityCirc id = raw_id({cx(0, 1), h(0), cx(1, 0), h(1)}, P::identity(2));
  const Flags sel = {1, 0, 1, 0};
  EXPECT_TRUE(is_connected_selection(id, sel));
  EXPECT_TRUE(is_convex_selection(id, sel));
  EXPECT_FALSE(extract_block(id, sel));
  // Without the blocking h(1) the back phase wraps cx(1,0) to the front.
  const IdentityCirc free_end =
      raw_id({cx(0, 1), h(0), cx(1, 0), Instr32(gates::h(), EMPTY_QUBIT, EMPTY_QUBIT)}, P::identity(2));
  const auto split = extract_block(free_end, sel);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->block.instrs, (Circ::Instrs{cx(1, 0), cx(0, 1)}));
  EXPECT_EQ(split->remainder.instrs.size(), 2u);
}

// An identity c + inverse(c) of a random circuit, relabelled and rotated.
IdentityCirc random_identity(std::mt19937_64& rng, unsigned n, std::size_t half) {
  const RandomCircuitShape shape{
      {gates::h(), gates::x(), gates::t(), gates::s(), gates::z()}, 2, 5, RandomCircuitShape::Perm::shuffled};
  const Circ c = random_circuit(rng, n, half, shape);
  const Circ id = c.concat(c.inverse());
  return IdentityCirc(id.rotate(static_cast<std::int64_t>(rng() % (id.len() + 1))));
}

TEST(IdentityCirc, EverySplitIsACyclicRearrangement) {
  std::mt19937_64 rng(11);
  IdentitySplit reused;
  for (int iter = 0; iter < 12; ++iter) {
    const IdentityCirc id = random_identity(rng, 2 + rng() % 3, 2 + rng() % 4);
    const std::size_t len = id.len();
    ASSERT_LT(len, 20u);
    const WireTable table(id);
    for (const std::uint32_t mask : candidate_subsets(len)) {
      const auto positions = subset_positions(mask);
      const auto by_list = split_identity(id, positions);
      const auto by_table = split_identity(table, mask);
      ASSERT_EQ(by_list.has_value(), by_table.has_value());
      // The same block into buffers that hold the previous split.
      Flags flags(len);
      for (const std::size_t p : positions) flags[p] = 1;
      const auto direct = extract_block(id, flags);
      ASSERT_EQ(extract_block_into(id, flags, reused), direct.has_value());
      if (direct) {
        ASSERT_EQ(reused.block, direct->block);
        ASSERT_EQ(reused.remainder, direct->remainder);
      }
      if (!by_list) continue;
      ASSERT_EQ(by_list->block, by_table->block);
      ASSERT_EQ(by_list->remainder, by_table->remainder);
      ASSERT_EQ(by_list->block.len(), positions.size());
      ASSERT_EQ(by_list->remainder.len(), len - positions.size());
      ASSERT_EQ(by_list->remainder.perm, id.inner().perm);
      ASSERT_NO_THROW(check_identity(by_list->block.concat(by_list->remainder))) << id.text() << " " << mask;
    }
  }
}

// The canonical identity form straight from its definition.
Circ naive_rotate_representative(const Circ& c) {
  const Circ s = c.shrink().remove_swaps();
  if (s.instrs.empty()) return s;
  std::optional<Circ> best;
  for (const P p : all_permutations(s.nqubits())) {
    const Circ g = s.permut(p);
    for (std::size_t i = 0; i < g.len(); ++i) {
      if (g.instrs[i].q0() != 0 && g.instrs[i].q1() != 0) continue;
      Circ cand = g.rotate(static_cast<std::int64_t>(i)).normal_form().shrink();
      if (!best || cand < *best) best = cand;
    }
  }
  return *best;
}

TEST(IdentityCirc, RotateRepresentative) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 40; ++iter) {
    const IdentityCirc id = random_identity(rng, 1 + rng() % 4, 1 + rng() % 5);
    const IdentityCirc canon = rotate_representative(id.inner());
    ASSERT_EQ(canon.inner(), naive_rotate_representative(id.inner())) << id.text();
    ASSERT_EQ(rotate_representative_untested(id.inner()), canon);
    // Rotating or relabelling the identity does not change its canonical form.
    const Circ turned = id.inner().rotate(static_cast<std::int64_t>(rng() % (id.len() + 1)));
    ASSERT_EQ(rotate_representative(turned), canon);
    const P q = all_permutations(id.nqubits())[rng() % all_permutations(id.nqubits()).size()];
    ASSERT_EQ(rotate_representative(id.inner().permut(q)), canon);
  }
  EXPECT_EQ(rotate_representative(Circ::from_instrs({})), IdentityCirc());
  EXPECT_EQ(rotate_representative(Circ::make({x(1), x(1)}, P::identity(3))).inner(),
            Circ::make({x(0), x(0)}, P::identity(1)));
  const std::string msg = abort_message([] { rotate_representative(Circ::from_instrs({h(0), x(0)})); });
  EXPECT_EQ(msg.rfind("IdentityCirc: circuit is not identity ", 0), 0u) << msg;
  // Without the test, the same form of a circuit that is no identity.
  EXPECT_EQ(rotate_representative_untested(Circ::from_instrs({h(1), x(1)})).inner(),
            naive_rotate_representative(Circ::from_instrs({h(1), x(1)})));
  // Instructions without qubits: no rotation puts anything on qubit 0.
  EXPECT_NE(
      abort_message([] { rotate_representative(Circ::from_instrs({Instr32(gates::h(), EMPTY_QUBIT, EMPTY_QUBIT)})); }),
      "<no abort>");
}

// The form of any circuit (identity or not) against the definition: swaps,
// shuffled permutations, permutations wider than the instructions' qubits,
// and lengths where many rotations and relabellings tie on their first words.
TEST(IdentityCirc, RotateRepresentativeOfManyCircuits) {
  std::mt19937_64 rng(31);
  RandomCircuitShape shape;
  shape.singles = {gates::h(), gates::t(), gates::x()};
  shape.perm = RandomCircuitShape::Perm::sometimes_shuffled;
  Circ reused;
  for (int iter = 0; iter < 600; ++iter) {
    const unsigned n = 1 + static_cast<unsigned>(rng() % 4);
    shape.swap_one_in = iter % 3 == 0 ? 3 : 0;
    shape.two_qubit_one_in = 1 + static_cast<unsigned>(rng() % 3);
    const Circ c = random_circuit(rng, n, 1 + rng() % 12, shape);
    ASSERT_EQ(rotate_representative_untested(c).inner(), naive_rotate_representative(c)) << c.debug();
    // Into a circuit that holds the previous form.
    rotate_representative_into(c, reused);
    ASSERT_EQ(reused, naive_rotate_representative(c)) << c.debug();
    // Unused wires beyond the instructions' qubits.
    const Circ wide = Circ(c.instrs, P::identity(n + 1 + static_cast<unsigned>(rng() % 3)));
    ASSERT_EQ(rotate_representative_untested(wide).inner(), naive_rotate_representative(wide)) << wide.debug();
  }
  // Only swaps: nothing left after they are absorbed.
  const Circ swaps = Circ::make({Instr32(gates::swap(), 0, 1)}, P::identity(2));
  EXPECT_EQ(rotate_representative_untested(swaps).inner(), naive_rotate_representative(swaps));
  rotate_representative_into(swaps, reused);
  EXPECT_EQ(reused, naive_rotate_representative(swaps));
}

TEST(IdentityCirc, CandidateSubsets) {
  EXPECT_EQ(candidate_subsets(0), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(candidate_subsets(3), (std::vector<std::uint32_t>{0, 1, 2, 4, 3, 5, 6}));
  EXPECT_EQ(candidate_subsets(4), (std::vector<std::uint32_t>{0, 1, 2, 4, 8, 3, 5, 9, 6, 10, 12, 7, 11, 13, 14}));
  // Sum of C(19, k) for k = 0..10.
  EXPECT_EQ(candidate_subsets(19).size(), 262144u + 92378u);
  const std::string msg = abort_message([] { candidate_subsets(20); });
  EXPECT_NE(msg.find("20"), std::string::npos) << msg;
  EXPECT_EQ(subset_positions(0b1011), (std::vector<std::uint8_t>{0, 1, 3}));
}

}  // namespace
}  // namespace vk
