// Python class Instr: one compact instruction.
#include "circ/instr.h"

#include "python/values.h"

namespace vk::py {
namespace {

// The vector is only read during the call: make copies the indices into the returned word, so
// nothing refers to qargs afterwards. Bad counts, repeats and 255 abort inside make.
Instr32 make_instr(GateObj gate, std::vector<std::uint8_t> qargs) { return Instr32::make(gate.id, qargs); }

GateObj gate(const Instr32& i) { return GateObj{i.gate()}; }

// Yields one raw byte per used slot, not digits: cx(0, 1) gives the bytes 0 and 1, and a gate
// without qubits gives an empty result. The cast to char keeps the bit pattern of indices above
// 127.
bind::Bytes qargs(const Instr32& i) {
  bind::Bytes b;
  if (i.nqubits() >= 1) b.data.push_back(static_cast<char>(i.q0()));
  if (i.nqubits() >= 2) b.data.push_back(static_cast<char>(i.q1()));
  return b;
}

// Uses the checked relabelling, so a used slot of 8 or more aborts; empty slots stay empty.
Instr32 apply_permutation(const Instr32& i, Permutation perm) { return i.relabel(perm); }
Instr32 permut(const Instr32& i, Permutation perm) { return i.relabel(perm); }
std::uint64_t arg_mask(const Instr32& i) { return i.arg_mask(); }
std::optional<std::uint8_t> pass_mask(const Instr32& i, std::uint8_t mask) { return i.pass_mask(mask); }
std::uint64_t largest_qubit(const Instr32& i) { return i.largest_qubit(); }
// Compares masks taken mod 8, so h(1) and h(9) count as overlapping.
bool disjoint(const Instr32& i, const Instr32& other) { return i.disjoint(other); }
Instr32 adjoint(const Instr32& i) { return i.adjoint(); }
std::optional<std::uint8_t> position_of_qubit(const Instr32& i, std::uint8_t qubit) {
  return i.position_of_qubit(qubit);
}
std::string text(const Instr32& i) { return i.text(); }
// The hash covers the gate and both slots, which is the whole word, so equal instructions hash
// alike.
std::uint64_t hash(const Instr32& i) { return i.hash(); }

}  // namespace

PyTypeObject* instr_type() {
  static bind::Class<Instr32> cls("Instr", "(gate, qargs)",
                                  "A compact, index-only quantum instruction used internally by the search/prover.");
  // The names in braces follow the parameter order of make_instr. Both str and repr go through
  // text(), so the two forms print the same, for example cx(0, 1).
  return cls.init<&make_instr>({"gate", "qargs"})
      .property<&gate>("gate", "Underlying gate.")
      .property<&qargs>("qargs", "Qubit arguments as dense integer indices.")
      .method<&apply_permutation>("apply_permutation", {"perm"}, "($self, perm)", "Applies a qubit permutation.")
      .method<&arg_mask>("arg_mask", {}, "($self)", "Bitmask of qubits touched by this instruction.")
      .method<&pass_mask>("pass_mask", {"mask"}, "($self, mask)",
                          "Updates a frontier mask for left-to-right scheduling checks.")
      .method<&largest_qubit>("largest_qubit", {}, "($self)", "Largest qubit index touched by this instruction.")
      .method<&permut>("permut", {"perm"}, "($self, perm)", "Alias of `apply_permutation`.")
      .method<&disjoint>("disjoint", {"other"}, "($self, other)",
                         "Returns `true` when this and `other` touch disjoint qubits.")
      .method<&adjoint>("adjoint", {}, "($self)", "Returns the adjoint instruction.")
      .method<&position_of_qubit>("position_of_qubit", {"qubit"}, "($self, qubit)",
                                  "Returns position of `qubit` in argument list, if present.")
      .str<&text>()
      .repr<&text>()
      .hash<&hash>()
      .type();
}

}  // namespace vk::py
