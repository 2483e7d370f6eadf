// Python classes Argument and Instruction: mutable register-style records that
// hold their value directly.
#include "circ/argument.h"

#include "python/values.h"

namespace vk::py {
namespace {

// An item of Instruction's qargs/cargs: an Argument object (copied) or a
// (str, int) pair; an item that fits neither names both forms.
using ArgumentItem = std::variant<Argument, std::pair<std::string, std::uint64_t>>;

// Turns the mixed items into plain Arguments in the order given. The vector is taken by value so
// that the register names can be moved out of it instead of copied.
std::vector<Argument> unwrap(std::vector<ArgumentItem> items) {
  std::vector<Argument> out;
  out.reserve(items.size());
  for (ArgumentItem& i : items) {
    if (auto* a = std::get_if<Argument>(&i)) {
      out.push_back(std::move(*a));
    } else {
      // The variant has two alternatives, so once the Argument test fails this must be the pair.
      auto& [regid, index] = std::get<1>(i);
      out.push_back(Argument{std::move(regid), index});
    }
  }
  return out;
}

// Creates a register argument like `("q", 0)`.
Argument make_argument(std::string regid, std::uint64_t index) { return Argument{std::move(regid), index}; }

std::string regid(const Argument& a) { return a.regid; }
void set_regid(Argument& a, std::string v) { a.regid = std::move(v); }
std::uint64_t index(const Argument& a) { return a.index; }
void set_index(Argument& a, std::uint64_t v) { a.index = v; }
std::string argument_text(const Argument& a) { return a.text(); }
std::string argument_debug(const Argument& a) { return a.debug(); }
std::uint64_t argument_hash(const Argument& a) { return a.hash(); }

// The caller has already split quantum from classical arguments, so the gate's arity is not
// consulted. For one flat list, call_with_arguments does that split.
Instruction make_instruction(GateObj gate, std::vector<ArgumentItem> qargs,
                             std::optional<std::vector<ArgumentItem>> cargs) {
  Instruction i;
  i.gate = gate.id;
  i.qargs = unwrap(std::move(qargs));
  // Omitted cargs keep the default empty vector, so leaving them out and passing an empty list
  // give equal instructions.
  if (cargs) i.cargs = unwrap(std::move(*cargs));
  return i;
}

// The instruction stores only the registry id. A new handle is built from it on each read.
GateObj gate(const Instruction& i) { return GateObj{i.gate}; }
void set_gate(Instruction& i, GateObj g) { i.gate = g.id; }
// Returns a copy, so a change made to the result reaches the instruction only when it is assigned
// back through set_qargs.
std::vector<Argument> qargs(const Instruction& i) { return i.qargs; }
// Replaces the whole list, and takes Argument values rather than the ArgumentItem variant used by
// the constructor.
void set_qargs(Instruction& i, std::vector<Argument> v) { i.qargs = std::move(v); }
std::vector<Argument> cargs(const Instruction& i) { return i.cargs; }
void set_cargs(Instruction& i, std::vector<Argument> v) { i.cargs = std::move(v); }
std::string instruction_text(const Instruction& i) { return i.text(); }
std::string instruction_debug(const Instruction& i) { return i.debug(); }
std::uint64_t instruction_hash(const Instruction& i) { return i.hash(); }

}  // namespace

// The class object is a function-local static, so it is built on the first call and reused by
// later ones. Hash and text are computed from the current fields, so they follow an assignment to
// regid or index.
PyTypeObject* argument_type() {
  static bind::Class<Argument> cls("Argument", "(regid, index)",
                                   "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions.");
  return cls.init<&make_argument>({"regid", "index"})
      .property<&regid, &set_regid>("regid")
      .property<&index, &set_index>("index")
      .str<&argument_text>()
      .repr<&argument_debug>()
      .hash<&argument_hash>()
      .eq()
      .type();
}

PyTypeObject* instruction_type() {
  static bind::Class<Instruction> cls(
      "Instruction", "(gate, qargs, cargs=...)",
      "A high-level instruction with gate + explicit quantum/classical register arguments.");
  return cls.init<&make_instruction>({"gate", "qargs", "cargs"})
      .property<&gate, &set_gate>("gate")
      .property<&qargs, &set_qargs>("qargs")
      .property<&cargs, &set_cargs>("cargs")
      .str<&instruction_text>()
      .repr<&instruction_debug>()
      .hash<&instruction_hash>()
      .eq()
      .type();
}

}  // namespace vk::py
