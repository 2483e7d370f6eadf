// Identity circuits: circuits whose action is the identity up to a global
// phase. The prover cuts them into a block of gates and the rest, so besides
// the value itself this file has the randomized identity test, the canonical
// form over relabellings and rotations, the wire-neighbour queries of the
// cyclic reading, and the block extraction.
//
// Cyclic reading: the L instructions sit on a circle; a wire that leaves the
// end continues, through the trailing permutation, at the start.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/circuit.h"

namespace vk {

class IdentityCirc {
 public:
  // The empty identity (no instructions, empty permutation).
  IdentityCirc() = default;
  // Runs the identity test, then stores the circuit unchanged.
  explicit IdentityCirc(Circ c);
  // Stores the circuit without any test (decoders, and callers that tested).
  static IdentityCirc unchecked(Circ c) {
    IdentityCirc i;
    i.c_ = std::move(c);
    return i;
  }

  const Circ& inner() const { return c_; }
  std::size_t len() const { return c_.len(); }
  unsigned nqubits() const { return c_.nqubits(); }
  // Position idx mod len() taken non-negative; aborts when empty.
  Instr32 at_wrapped(std::int64_t idx) const { return c_.at_wrapped(idx); }

  // The circuit hash of the inner circuit.
  std::uint64_t hash_value() const { return c_.hash(); }
  // "Identity { h(0) h(0) (0) }"
  std::string text() const;
  // "IdentityCirc(Circ { instrs: [...], perm: (0) })"
  std::string debug() const;

  friend bool operator==(const IdentityCirc& a, const IdentityCirc& b) { return a.c_ == b.c_; }
  friend std::strong_ordering operator<=>(const IdentityCirc& a, const IdentityCirc& b) { return a.c_ <=> b.c_; }

 private:
  Circ c_;
};

// Randomized identity test: runs the first half of the circuit forwards and
// the second half backwards from the permuted start on a fresh random state
// (seeded from the operating system on every call) and compares the two
// states to 1/256 per component. Aborts with "IdentityCirc: circuit is not
// identity " followed by both states and the circuit.
void check_identity(const Circ& c);
// The comparison of the identity test for one part (real or imaginary) of the
// two states: every component, over the common length, within 1/256.
bool parts_agree(std::span<const double> a, std::span<const double> b);

// The canonical identity form: the minimum over every relabelling and every
// rotation that brings an instruction on qubit 0 to the front, after swap
// removal and shrinking. The result passes the identity test before it is
// returned (the Python method Circ.rotate_representative).
IdentityCirc rotate_representative(const Circ& c);
// The same form without the identity test, for a caller that settles it
// otherwise (the form of a circuit that is an identity is one too).
IdentityCirc rotate_representative_untested(const Circ& c);
// The same into out, whose room is reused; out must not be c.
void rotate_representative_into(const Circ& c, Circ& out);

// The wire neighbours of one instruction, one entry per qubit argument.
struct WireLinks {
  std::uint8_t count = 0;
  std::array<std::size_t, 2> pos{};
  std::size_t operator[](std::size_t k) const { return pos[k]; }
  std::size_t size() const { return count; }
  const std::size_t* begin() const { return pos.data(); }
  const std::size_t* end() const { return pos.data() + count; }
};

// For each qubit argument of instruction gate_id, the position of the next
// (previous) instruction on that wire around the circle; an instruction alone
// on its wire is its own neighbour. gate_id >= len aborts with an index error.
WireLinks qargs_forward(const IdentityCirc& id, std::size_t gate_id);
WireLinks qargs_backward(const IdentityCirc& id, std::size_t gate_id);

// The wire neighbours of every position, computed once so that the many
// selections tried on one identity do not walk the circle again. A position
// whose wire meets nothing in a whole turn fails only when it is asked for,
// with the message of qargs_forward / qargs_backward.
class WireTable {
 public:
  explicit WireTable(const IdentityCirc& id);
  const IdentityCirc& identity() const { return *id_; }
  const WireLinks& forward(std::size_t p) const;
  const WireLinks& backward(std::size_t p) const;

 private:
  const IdentityCirc* id_;
  std::vector<WireLinks> fwd_, bwd_;
  std::vector<std::uint8_t> complete_;  // bit 0: forward filled, bit 1: backward
  bool malformed_ = false;
};

// A selection has one flag per position (non-zero = selected); its length
// must be the identity's length.
bool is_connected_selection(const IdentityCirc& id, std::span<const std::uint8_t> flags);
bool is_convex_selection(const IdentityCirc& id, std::span<const std::uint8_t> flags);

// The block of selected instructions (identity permutation of the identity's
// qubit count) and the remainder (the identity's own permutation); block +
// remainder is a cyclic rearrangement of the identity. None when no flag is
// set or a wire conflict prevents gathering the block.
struct IdentitySplit {
  Circ block;
  Circ remainder;
};
std::optional<IdentitySplit> extract_block(const IdentityCirc& id, std::span<const std::uint8_t> flags);
// The same into out, whose room is reused; false (out unspecified) where
// extract_block gives none.
bool extract_block_into(const IdentityCirc& id, std::span<const std::uint8_t> flags, IdentitySplit& out);

// Connected, then convex, then extract_block. A position outside 0..len-1
// aborts with an index error.
std::optional<IdentitySplit> split_identity(const IdentityCirc& id, std::span<const std::uint8_t> subset);
// The same for a subset given as a bit mask of positions (bit p = position p),
// with the neighbours taken from a table built once for the identity.
std::optional<IdentitySplit> split_identity(const WireTable& wires, std::uint64_t subset);

// The identity lengths the candidate subset table covers: 0..19.
inline constexpr std::size_t kSubsetTableLengths = 20;

// Every subset of {0..n-1} with 0..floor(n/2)+1 elements, by size and then in
// lexicographic order of the ascending position lists, as bit masks (bit p =
// position p). Built once per process; n >= 20 aborts with an index error.
const std::vector<std::uint32_t>& candidate_subsets(std::size_t n);

// The ascending positions of a subset mask.
std::vector<std::uint8_t> subset_positions(std::uint32_t mask);

}  // namespace vk
