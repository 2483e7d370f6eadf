// Python class Circ: an immutable circuit with a trailing permutation.
#include "identity/circuit.h"

#include "identity/idcircuit.h"
#include "python/values.h"

namespace vk::py {
namespace {

// Exposes Circ to Python through small free functions that the binding chain at the end takes as
// template arguments. Each wrapper forwards to the C++ value and returns a fresh result, so
// operations such as rotation leave their operand unchanged. Construction goes through the checked
// factories: without a permutation, one is derived from the highest qubit used, so h(0), h(2) gets
// the identity on three wires. An explicit permutation must cover each qubit used, or construction
// aborts.
Circ make_circ(std::vector<Instr32> instrs, std::optional<Permutation> perm) {
  if (!perm) return Circ::from_instrs(std::move(instrs));
  return Circ::make(std::move(instrs), *perm);
}

std::uint64_t nqubits(const Circ& c) { return c.nqubits(); }
std::uint64_t len(const Circ& c) { return c.len(); }
bool is_empty(const Circ& c) { return c.is_empty(); }
Circ permut(const Circ& c, Permutation perm) { return c.permut(perm); }
// Instructions that cross the end are relabelled through the stored permutation or its inverse;
// |n| above the instruction count aborts.
Circ rotate(const Circ& c, std::int64_t n) { return c.rotate(n); }
Circ inverse(const Circ& c) { return c.inverse(); }
Circ remove_swaps(const Circ& c) { return c.remove_swaps(); }
std::vector<Instr32> instrs_with_swaps(const Circ& c) { return c.instrs_with_swaps(); }
Circ representative(const Circ& c) { return c.representative(); }
std::pair<Circ, Permutation> representative_with_perm(const Circ& c) { return c.representative_with_perm(); }
// Unlike representative, this needs a circuit equal to the identity: the result is tested
// numerically on a random state, and a mismatch aborts.
IdentityCirc rotate_representative_of(const Circ& c) { return rotate_representative(c); }

std::size_t size(const Circ& c) { return c.len(); }
// The index wraps modulo the length, so with three instructions -4 gives position 2 and 3 gives
// position 0. An empty circuit aborts.
Instr32 item(const Circ& c, std::int64_t idx) { return c.at_wrapped(idx); }
// Order matters: b's qubits are read through a's permutation, so after a swap of wires 0 and 1,
// b's h(0) becomes h(1).
Circ add(const Circ& a, const Circ& b) { return a.concat(b); }
std::uint64_t hash(const Circ& c) { return c.hash(); }
std::string text(const Circ& c) { return c.text(); }
std::string debug(const Circ& c) { return c.debug(); }
std::vector<Instr32> instrs(const Circ& c) { return c.instrs; }
Permutation perm(const Circ& c) { return c.perm; }

}  // namespace

PyTypeObject* circ_type() {
  static bind::Class<Circ> cls("Circ", "(instrs, perm=None)", "Circuit with an explicit trailing qubit permutation.");
  return cls.init<&make_circ>({"instrs", "perm"})
      .method<&nqubits>("nqubits", {}, "($self)", "Number of qubits tracked by the permutation.")
      .method<&len>("len", {}, "($self)", "Number of instructions.")
      .method<&is_empty>("is_empty", {}, "($self)", "Returns whether the circuit is empty.")
      .method<&permut>("permut", {"perm"}, "($self, perm)", "Applies a qubit permutation to this circuit.")
      .method<&rotate>("rotate", {"n"}, "($self, n)", "Circularly rotates instruction order by `n`.")
      .method<&inverse>("inverse", {}, "($self)", "Returns inverse circuit.")
      .method<&remove_swaps>("remove_swaps", {}, "($self)",
                             "Removes explicit swap gates into the stored trailing permutation.")
      .method<&instrs_with_swaps>("instrs_with_swaps", {}, "($self)",
                                  "Returns instructions plus swaps needed for stored permutation.")
      .method<&representative>("representative", {}, "($self)", "Returns canonical circuit representative.")
      .method<&representative_with_perm>("representative_with_perm", {}, "($self)",
                                         "Returns `(representative, applied_perm)` used in canonicalization.")
      .method<&rotate_representative_of>("rotate_representative", {}, "($self)",
                                         "Returns canonical identity representative across rotations/permutations.")
      .property<&instrs>("instrs")
      .property<&perm>("perm")
      .len<&size>()
      .getitem<&item>()
      .add<&add>()
      .ordered()
      .hash<&hash>()
      .str<&text>()
      .repr<&debug>()
      .type();
}

}  // namespace vk::py
