/*
 * Checks packed instructions against literal values: bit layout, slot queries, constructor aborts,
 * mask passing, relabelling and hashing. Two helpers register gates of zero and three qubits to
 * reach the empty and over-limit paths. Most cases are built through the validating constructor;
 * those needing repeats, a wrong count or an arbitrary gate id bypass it. Expected aborts are
 * caught as text and compared.
 */
#include "circ/instr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/abort.h"
#include "core/siphash13.h"
#include "core/testing.h"

namespace vk {
namespace {

using Q = std::vector<std::uint8_t>;

Instr32 I(Gate16 g, Q q) { return Instr32::make(g, q); }

// A 1 by 1 matrix acts on no qubits, since 2^0 = 1, so this gate takes an empty argument list.
Gate16 scalar_gate() {
  DenseMatrix m;
  m.rows = m.cols = 1;
  m.data = {std::complex<double>(0, 1)};
  return register_gate("g", {}, m);
}

Gate16 three_qubit_gate() {
  DenseMatrix m;
  m.rows = m.cols = 8;
  m.data.assign(64, 0);
  // Flipping the lowest bit of k swaps rows 0 and 1, 2 and 3, and so on, which makes a permutation
  // matrix. Its 8 = 2^3 rows give arity three, more than an instruction can store.
  for (std::size_t k = 0; k < 8; ++k) m.at(k, k ^ 1) = 1;  // not in the catalogue
  return register_gate("ccx_like", {}, m);
}

TEST(Instr32, PackingAndAccessors) {
  const Instr32 cx01 = I(gates::cx(), {0, 1});
  // The id of cx is 9 here; slot 0 adds nothing and slot 1 adds 1 at bit 24.
  EXPECT_EQ(cx01.raw(), 9u | (0u << 16) | (1u << 24));
  EXPECT_EQ(cx01.text(), "cx(0, 1)");
  EXPECT_EQ(cx01.nqubits(), 2u);
  EXPECT_EQ(cx01.arg_mask(), 3);
  EXPECT_EQ(cx01.largest_qubit(), 1);
  EXPECT_EQ(cx01.position_of_qubit(0), 0);
  EXPECT_EQ(cx01.position_of_qubit(1), 1);
  EXPECT_EQ(cx01.position_of_qubit(5), std::nullopt);
  EXPECT_EQ(I(gates::cx(), {3, 1}).largest_qubit(), 3);

  const Instr32 h5 = I(gates::h(), {5});
  EXPECT_EQ(h5.qargs(), (QArgs16{5, EMPTY_QUBIT}));
  EXPECT_EQ(h5.arg_mask(), 32);
  EXPECT_EQ(h5.largest_qubit(), 5);
  EXPECT_EQ(h5.position_of_qubit(5), 0);
  // An empty slot must not be found as if it held qubit 255.
  EXPECT_EQ(h5.position_of_qubit(EMPTY_QUBIT), std::nullopt);
  EXPECT_EQ(I(gates::h(), {9}).arg_mask(), 2);  // masks see q mod 8
  // A gate name may hold parentheses of its own; the qubit list is the last pair.
  EXPECT_EQ(I(17, {2}).text(), "rz(pi/3)(2)");
}

TEST(Instr32, ArityZeroInstruction) {
  const Instr32 g = I(scalar_gate(), {});
  EXPECT_EQ(g.nqubits(), 0u);
  EXPECT_EQ(g.text(), "g()");
  EXPECT_EQ(g.arg_mask(), 0);
  EXPECT_EQ(g.largest_qubit(), 0);
  EXPECT_EQ(g.position_of_qubit(0), std::nullopt);
  // With no slots used the mask is 0, so the instruction is disjoint from any other, in either
  // direction.
  EXPECT_TRUE(g.disjoint(I(gates::cx(), {0, 1})));
  EXPECT_TRUE(I(gates::cx(), {0, 1}).disjoint(g));
  // Without slots there is nothing to admit, so even mask 5, which has a gap at bit 1, comes back
  // unchanged.
  for (unsigned m : {0u, 1u, 5u, 255u}) EXPECT_EQ(g.pass_mask(m), m);
  EXPECT_EQ(g.relabel(Permutation::from_values(Q{1, 0})), g);
}

TEST(Instr32, ConstructorChecks) {
  const Gate16 cx = gates::cx();
  struct Case {
    Gate16 g;
    Q q;
    const char* message;
  };
  const Gate16 g3 = three_qubit_gate();
  // Some inputs break two rules and pin the order of the checks: {1, 1, 1} on cx reports the
  // count, and {0, 0, 2} on the three-qubit gate reports the repeat rather than the slot limit.
  const Case cases[] = {
      {cx, {1, 1}, "Qubit arguments must be unique"},
      {cx, {1}, "Number of qubit arguments does not match gate arity"},
      {cx, {1, 1, 1}, "Number of qubit arguments does not match gate arity"},
      {gates::h(), {}, "Number of qubit arguments does not match gate arity"},
      {g3, {0, 1, 2}, "An instruction holds at most two qubit arguments"},
      {g3, {0, 0, 2}, "Qubit arguments must be unique"},
      {gates::h(), {255}, "Qubit index 255 is reserved for an empty slot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abort_message([&] { Instr32::make(c.g, c.q); }), c.message);
  }
  // None of the constructor's own messages contains this phrase, so the abort must come from
  // looking up the arity of the unknown gate id.
  EXPECT_NE(abort_message([] { Instr32::make(0xFFFF, Q{0}); }).find("out of range"), std::string::npos);

  // The unchecked form keeps repeats and ignores the arity, but still cannot
  // store a third qubit or the empty marker.
  EXPECT_EQ(Instr32::make_unchecked(cx, Q{0, 0}).qargs(), (QArgs16{0, 0}));
  // nqubits() counts filled slots, not the arity of the gate, so a cx given one index reports 1.
  EXPECT_EQ(Instr32::make_unchecked(cx, Q{4}).nqubits(), 1u);
  EXPECT_EQ(abort_message([&] { Instr32::make_unchecked(cx, Q{0, 1, 2}); }),
            "An instruction holds at most two qubit arguments");
  // Stored as is, 255 in slot 1 would read back as a one-qubit instruction.
  EXPECT_EQ(abort_message([&] { Instr32::make_unchecked(cx, Q{0, 255}); }),
            "Qubit index 255 is reserved for an empty slot");
}

TEST(Instr32, PassMask) {
  struct Case {
    std::uint8_t mask;
    Instr32 instr;
    std::optional<std::uint8_t> want;
  };
  const Gate16 cx = gates::cx(), h = gates::h();
  // Bits set by the first slot count for the second: cx(0, 1) on mask 0 goes 0, 1, 3. Mask 127 has
  // seven low ones, so qubit 7 is next and the result is 255.
  const Case cases[] = {
      {0, I(cx, {0, 1}), 3},
      {0, I(cx, {1, 0}), std::nullopt},
      {1, I(h, {0}), 1},
      {3, I(cx, {2, 0}), 7},
      {3, I(h, {3}), std::nullopt},
      {3, I(h, {2}), 7},
      {0, I(h, {1}), std::nullopt},
      {255, I(cx, {7, 3}), 255},
      {127, I(h, {7}), 255},
      {0, Instr32::make_unchecked(cx, Q{0, 0}), 1},  // repeated qubit: bit set once
      {0, I(h, {8}), std::nullopt},                   // 8 is not the next qubit 0
      {1, I(h, {9}), std::nullopt},
      {2, I(h, {9}), 2},                              // bit 1 already seen
  };
  for (const auto& c : cases) {
    // The mask is cast to int because a std::uint8_t would be streamed as a character.
    EXPECT_EQ(c.instr.pass_mask(c.mask), c.want) << c.instr.text() << " mask " << int(c.mask);
  }
}

TEST(Instr32, AdjointAndRelabel) {
  EXPECT_EQ(I(gates::s(), {0}).adjoint().text(), "sdg(0)");
  EXPECT_EQ(I(12, {3, 1}).adjoint().text(), "csdg(3, 1)");
  // Maps 0 to 2, 1 to 0 and 2 to 1, so cx(0, 1) becomes cx(2, 0).
  const Permutation p = Permutation::from_values(Q{2, 0, 1});
  EXPECT_EQ(I(gates::cx(), {0, 1}).relabel(p).text(), "cx(2, 0)");
  EXPECT_EQ(I(gates::h(), {2}).relabel(p), I(gates::h(), {1}));
  EXPECT_EQ(I(gates::h(), {2}).relabel(p).q1(), EMPTY_QUBIT);
  // Beyond the length the field is 0; only indices of 8 or more abort.
  EXPECT_EQ(I(gates::h(), {6}).relabel(p), I(gates::h(), {0}));
  EXPECT_EQ(abort_message([&] { I(gates::h(), {8}).relabel(p); }), "assertion failed: idx < 8");
  // Slot 0 is in range here, so this abort shows that the second slot is checked as well.
  EXPECT_EQ(abort_message([&] { I(gates::cx(), {0, 9}).relabel(p); }), "assertion failed: idx < 8");
}

TEST(Instr32, HashMatchesByteStream) {
  // The last case is assembled from its parts and needs no registered gate; its id has different
  // low and high bytes, so a swapped byte order would show.
  const Instr32 cases[] = {I(gates::h(), {0}), I(gates::cx(), {2, 0}), I(scalar_gate(), {}), Instr32(0x1234, 7, 255)};
  for (const Instr32 i : cases) {
    const unsigned char lo = static_cast<unsigned char>(i.gate() & 0xFF);
    const unsigned char hi = static_cast<unsigned char>(i.gate() >> 8);
    // The expected stream is 12 bytes: the gate with its low byte first, the length 2 as eight
    // little-endian bytes, then both slots, 255 when empty.
    const unsigned char bytes[] = {lo, hi, 2, 0, 0, 0, 0, 0, 0, 0, i.q0(), i.q1()};
    EXPECT_EQ(i.hash(), siphash13(bytes, sizeof bytes)) << i.raw();
  }
  EXPECT_EQ(I(gates::h(), {0}).hash(), I(gates::h(), {0}).hash());
  EXPECT_NE(I(gates::h(), {0}).hash(), I(gates::h(), {1}).hash());
}

}  // namespace
}  // namespace vk
