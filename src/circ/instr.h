// Compact instructions: a gate id and at most two qubit slots in one 32-bit
// word (gate in bits 0-15, slot 0 in bits 16-23, slot 1 in bits 24-31).
// 255 marks an empty slot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "circ/gate.h"
#include "core/abort.h"
#include "core/siphash13.h"
#include "groups/permutation.h"

namespace vk {

inline constexpr std::uint8_t EMPTY_QUBIT = 255;

struct QArgs16 {
  std::uint8_t q0 = EMPTY_QUBIT;
  std::uint8_t q1 = EMPTY_QUBIT;
  friend constexpr bool operator==(QArgs16, QArgs16) = default;
};

class Instr32 {
 public:
  constexpr Instr32() = default;
  constexpr Instr32(Gate16 gate, std::uint8_t q0, std::uint8_t q1)
      : raw_(static_cast<std::uint32_t>(gate) | (static_cast<std::uint32_t>(q0) << 16) |
             (static_cast<std::uint32_t>(q1) << 24)) {}
  constexpr Instr32(Gate16 gate, QArgs16 q) : Instr32(gate, q.q0, q.q1) {}
  static constexpr Instr32 from_raw(std::uint32_t raw) {
    Instr32 i;
    i.raw_ = raw;
    return i;
  }

  // The validating constructor: count must equal the arity ("Number of qubit
  // arguments does not match gate arity"), indices unique ("Qubit arguments must
  // be unique"), at most two indices.
  static Instr32 make(Gate16 gate, std::span<const std::uint8_t> qargs);
  // Stores the indices without the arity/uniqueness checks (at most two).
  static Instr32 make_unchecked(Gate16 gate, std::span<const std::uint8_t> qargs);

  constexpr std::uint32_t raw() const { return raw_; }
  constexpr Gate16 gate() const { return static_cast<Gate16>(raw_ & 0xFFFF); }
  constexpr std::uint8_t q0() const { return (raw_ >> 16) & 0xFF; }
  constexpr std::uint8_t q1() const { return (raw_ >> 24) & 0xFF; }
  constexpr QArgs16 qargs() const { return {q0(), q1()}; }
  constexpr unsigned nqubits() const { return q0() == EMPTY_QUBIT ? 0 : (q1() == EMPTY_QUBIT ? 1 : 2); }
  constexpr Instr32 with_gate(Gate16 g) const { return from_raw((raw_ & 0xFFFF0000u) | g); }

  // OR of 1 << (q mod 8) over the used slots.
  constexpr std::uint8_t arg_mask() const {
    std::uint8_t m = 0;
    if (q0() != EMPTY_QUBIT) m |= static_cast<std::uint8_t>(1u << (q0() & 7));
    if (q0() != EMPTY_QUBIT && q1() != EMPTY_QUBIT) m |= static_cast<std::uint8_t>(1u << (q1() & 7));
    return m;
  }
  std::optional<std::uint8_t> pass_mask(std::uint8_t mask) const;
  std::uint8_t largest_qubit() const;
  constexpr bool disjoint(Instr32 o) const { return (arg_mask() & o.arg_mask()) == 0; }
  std::optional<std::uint8_t> position_of_qubit(std::uint8_t q) const;
  Instr32 adjoint() const;
  // relabel_instruction: each used slot q becomes p.get(q) (q >= 8 aborts with
  // "assertion failed: idx < 8"). Inline: every relabelling loop calls it.
  Instr32 relabel(Permutation p) const {
    std::uint32_t a = q0(), b = q1();
    if (a != EMPTY_QUBIT) {
      if (a >= kMaxQubits || (b != EMPTY_QUBIT && b >= kMaxQubits)) [[unlikely]]
        fail_relabel();
      a = p[a];
      if (b != EMPTY_QUBIT) b = p[b];
    }
    return from_raw((raw_ & 0xFFFFu) | (a << 16) | (b << 24));
  }
  // SipHash-1-3: gate (u16), 2 (u64), q0, q1; a circuit hashes each
  // instruction this way.
  void hash_into(SipHasher13& h) const;
  std::uint64_t hash() const;
  // "cx(0, 1)", "h(3)", "g()"
  std::string text() const;
  // text() appended to out.
  void append_text(std::string& out) const;

  friend constexpr bool operator==(Instr32 a, Instr32 b) { return a.raw_ == b.raw_; }

 private:
  [[noreturn]] static void fail_relabel();

  std::uint32_t raw_ = 0;
};

// Relabelling through a copy of the eight entries, for hot loops whose
// circuit has passed Circ::make with a permutation of at most 8 entries, so
// every present qubit is below 8. (The mask keeps even a malformed qubit
// inside the table; the checked form is Instr32::relabel.)
class FastRelabel {
 public:
  explicit FastRelabel(Permutation p) {
    for (unsigned i = 0; i < kMaxQubits; ++i) map_[i] = p[i];
  }
  // From a plain map of the eight labels (map[q] is the new label of q).
  explicit FastRelabel(const std::uint8_t (&map)[kMaxQubits]) {
    for (unsigned i = 0; i < kMaxQubits; ++i) map_[i] = map[i];
  }
  Instr32 operator()(Instr32 x) const {
    const std::uint8_t q0 = x.q0();
    const std::uint8_t q1 = x.q1();
    return Instr32(x.gate(), q0 != EMPTY_QUBIT ? map_[q0 & 7] : EMPTY_QUBIT,
                   q1 != EMPTY_QUBIT ? map_[q1 & 7] : EMPTY_QUBIT);
  }

 private:
  std::uint8_t map_[kMaxQubits];
};

// gate(q0, q1, ...) with qubit indices: their count must equal the gate's
// arity ("Number of arguments not match for gate NAME"); the indices are not
// otherwise checked.
Instr32 call_with_qubits(Gate16 gate, std::span<const std::uint8_t> qubits);

// Numbers qubits by first appearance: reading instructions in order, first
// slot then second, each qubit gets the next label (0, 1, ...) when it is
// first seen. The labels are one word (byte q the label of qubit q, 255
// unnumbered) so that a numbering stays in a register.
class QubitNumbering {
 public:
  // The label of q (below 8), numbering q if it is new; EMPTY_QUBIT stays.
  std::uint8_t number(std::uint8_t q) {
    if (q == EMPTY_QUBIT) return q;
    const unsigned at = 8 * q;
    auto label = static_cast<std::uint8_t>(labels_ >> at);
    if (label == EMPTY_QUBIT) {
      label = count_++;
      labels_ &= ~(std::uint64_t{0xFF} << at);
      labels_ |= std::uint64_t{label} << at;
    }
    return label;
  }
  // number(q) after checking q against 8 (the index-out-of-range abort).
  std::uint8_t number_checked(std::uint8_t q) {
    if (q != EMPTY_QUBIT) check_index(q, kMaxQubits, "qubit");
    return number(q);
  }
  // The instruction with its qubits numbered, first slot first.
  Instr32 number(Instr32 x) {
    const std::uint8_t q0 = number(x.q0());
    return Instr32(x.gate(), q0, number(x.q1()));
  }
  Instr32 number_checked(Instr32 x) {
    const std::uint8_t q0 = number_checked(x.q0());
    return Instr32(x.gate(), q0, number_checked(x.q1()));
  }

  // The label of q below 8 (255 when not numbered); count() labels given.
  std::uint8_t label(unsigned q) const { return static_cast<std::uint8_t>(labels_ >> (8 * q)); }
  unsigned count() const { return count_; }

 private:
  std::uint64_t labels_ = ~std::uint64_t{0};
  std::uint8_t count_ = 0;
};

// The first-appearance numbering of an instruction list: map[q] is the new
// label of qubit q (255 for qubits not used), count the number of labels. A
// qubit at or beyond 8 aborts with the index-out-of-range message.
struct FirstAppearance {
  std::uint8_t map[kMaxQubits];
  unsigned count = 0;
};
FirstAppearance first_appearance(std::span<const Instr32> instrs);

// Appends the texts of the instructions with sep between them:
// "h(0), cx(0, 1)" for sep ", ".
void append_texts(std::string& out, std::span<const Instr32> instrs, std::string_view sep);

}  // namespace vk
