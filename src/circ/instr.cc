/*
 * Builds, queries, hashes and prints instructions packed into one 32-bit word. Both constructors
 * end in the same storing step, which enforces the two-slot limit and the reserved value 255; the
 * validating one checks arity and repeats before that. The slot queries and the printer go by
 * nqubits(), so an empty slot is never taken for a qubit. The list helpers at the end number
 * qubits by first appearance and join texts.
 */
#include "circ/instr.h"

#include <bit>

#include "core/abort.h"
#include "core/siphash13.h"

namespace vk {
namespace {

// Shared by both constructors: a record holds two slots, and 255 would read
// back as an empty slot, silently dropping a qubit.
Instr32 store_slots(Gate16 gate, std::span<const std::uint8_t> qargs) {
  if (qargs.size() > 2) abort_with("An instruction holds at most two qubit arguments");
  QArgs16 q;
  // Both slots start as EMPTY_QUBIT, so an argument that is not given leaves its slot empty.
  if (qargs.size() > 0) q.q0 = qargs[0];
  if (qargs.size() > 1) q.q1 = qargs[1];
  for (const std::uint8_t v : qargs) {
    if (v == EMPTY_QUBIT) abort_with("Qubit index 255 is reserved for an empty slot");
  }
  return Instr32(gate, q);
}

}  // namespace

Instr32 Instr32::make(Gate16 gate, std::span<const std::uint8_t> qargs) {
  // The order of the checks decides the message: count, then repeats, then the slot limit and 255
  // in store_slots.
  if (qargs.size() != gate_arity(gate)) {
    abort_with("Number of qubit arguments does not match gate arity");
  }
  for (std::size_t i = 0; i < qargs.size(); ++i) {
    for (std::size_t j = i + 1; j < qargs.size(); ++j) {
      if (qargs[i] == qargs[j]) abort_with("Qubit arguments must be unique");
    }
  }
  return store_slots(gate, qargs);
}

Instr32 Instr32::make_unchecked(Gate16 gate, std::span<const std::uint8_t> qargs) { return store_slots(gate, qargs); }

std::optional<std::uint8_t> Instr32::pass_mask(std::uint8_t mask) const {
  // Qubits must first appear in the order 0, 1, 2, ...: an unseen qubit is
  // admitted only when it is the lowest one not introduced yet.
  unsigned m = mask;
  const unsigned n = nqubits();
  const std::uint8_t slots[2] = {q0(), q1()};
  for (unsigned k = 0; k < n; ++k) {
    const unsigned q = slots[k];
    const unsigned bit = 1u << (q & 7);
    // The seen test uses q mod 8, but an unseen qubit is compared in full. Qubit 9 passes mask 2
    // through bit 1, yet fails mask 1, where the next qubit is 1. For slots (1, 0) and mask 0 the
    // next qubit is 0, so the 1 is refused at once.
    if (m & bit) continue;
    const unsigned f = static_cast<unsigned>(std::countr_one(static_cast<std::uint8_t>(m)));
    if (q != f) return std::nullopt;
    m |= bit;
  }
  return static_cast<std::uint8_t>(m);
}

std::uint8_t Instr32::largest_qubit() const {
  switch (nqubits()) {
    // No qubits gives 0, the same answer as qubit 0; nqubits() tells them apart.
    case 0: return 0;
    case 1: return q0();
    default: return q0() > q1() ? q0() : q1();
  }
}

std::optional<std::uint8_t> Instr32::position_of_qubit(std::uint8_t q) const {
  const unsigned n = nqubits();
  // Testing n first keeps a search for 255 from matching an empty slot.
  if (n >= 1 && q0() == q) return 0;
  if (n >= 2 && q1() == q) return 1;
  return std::nullopt;
}

Instr32 Instr32::adjoint() const { return with_gate(gate_adjoint(gate())); }

// The abort of Permutation::get for an entry at or beyond 8.
void Instr32::fail_relabel() { abort_with("assertion failed: idx < 8"); }

void Instr32::hash_into(SipHasher13& h) const {
  h.write_u16(gate());
  h.write_u64(2);  // the qubit record is hashed as a two-byte sequence with its length
  // Empty slots are hashed too, as 255, which is why the length above is the constant 2.
  h.write_u8(q0());
  h.write_u8(q1());
}

std::uint64_t Instr32::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

std::string Instr32::text() const {
  std::string s;
  append_text(s);
  return s;
}

namespace {
void append_qubit(std::string& out, unsigned q) {
  // Leading zeros are left out: 7 gives "7", and 205 gives 2, then 20 % 10 = 0, then 5.
  if (q >= 100) out += static_cast<char>('0' + q / 100);
  if (q >= 10) out += static_cast<char>('0' + q / 10 % 10);
  out += static_cast<char>('0' + q % 10);
}
}  // namespace

void Instr32::append_text(std::string& out) const {
  out += gate_display_name_ref(gate());
  out += '(';
  const unsigned n = nqubits();
  if (n >= 1) append_qubit(out, q0());
  if (n >= 2) {
    out += ", ";
    append_qubit(out, q1());
  }
  out += ')';
}

Instr32 call_with_qubits(Gate16 gate, std::span<const std::uint8_t> qubits) {
  if (qubits.size() != gate_arity(gate))
    abort_with("Number of arguments not match for gate " + gate_display_name(gate));
  // Repeated qubits pass here, while more than two qubits or an index of 255 still abort in
  // store_slots.
  return Instr32::make_unchecked(gate, qubits);
}

FirstAppearance first_appearance(std::span<const Instr32> instrs) {
  QubitNumbering numbering;
  // The checked form is needed because a label sits at bit 8 * q of a 64-bit word, so q must stay
  // below 8. For h(3), cx(1, 3) the result is map[3] = 0, map[1] = 1, 255 elsewhere, and count 2.
  for (const Instr32 x : instrs) numbering.number_checked(x);
  FirstAppearance f;
  for (unsigned q = 0; q < kMaxQubits; ++q) f.map[q] = numbering.label(q);
  f.count = numbering.count();
  return f;
}

void append_texts(std::string& out, std::span<const Instr32> instrs, std::string_view sep) {
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    if (i) out += sep;
    instrs[i].append_text(out);
  }
}

}  // namespace vk
