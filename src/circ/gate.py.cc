// Python class Gate: an immutable handle on one registry id.
#include "circ/gate.h"

#include <tuple>

#include "circ/argument.h"
#include "circ/instr.h"
#include "circ/params.h"
#include "core/siphash13.h"
#include "python/values.h"

namespace vk::py {
namespace {

// A known matrix yields a handle on the existing gate, whose own name and params then show in
// place of the ones passed in.
GateObj make_gate(std::string name, std::vector<std::string> params, DenseMatrix matrix) {
  return GateObj{register_gate(std::move(name), std::move(params), std::move(matrix))};
}

// (name, params, matrix) records, registered all together or not at all.
std::vector<GateObj> register_all(std::vector<std::tuple<std::string, std::vector<std::string>, DenseMatrix>> gates) {
  std::vector<GateSpec> specs;
  specs.reserve(gates.size());
  // The bindings refer to the tuple's elements, so the moves empty the input records instead of
  // copying their matrices.
  for (auto& [name, params, matrix] : gates) specs.push_back({std::move(name), std::move(params), std::move(matrix)});
  std::vector<GateObj> out;
  // Ids come back in input order, and records with the same matrix give handles with the same id.
  for (const Gate16 id : register_gates(std::move(specs))) out.push_back(GateObj{id});
  return out;
}

// An unknown name gives an empty result here, where gate_from_stored_name would abort. The search
// covers the whole registry, so gates registered at run time are found as well.
std::optional<GateObj> from_name(std::string name) {
  auto id = lookup_by_display_name(name);
  if (!id) return std::nullopt;
  return GateObj{*id};
}

// Can add a gate: when the adjoint's matrix is not registered yet, it takes a new id.
GateObj adjoint(const GateObj& g) { return GateObj{gate_adjoint(g.id)}; }
std::string name(const GateObj& g) { return gate_name(g.id); }
std::vector<std::string> params(const GateObj& g) { return gate_params(g.id); }
// Copies the matrix out of the registry, so changing the result cannot alter the gate.
DenseMatrix matrix(const GateObj& g) { return gate_matrix(g.id); }
std::uint64_t nqargs(const GateObj& g) { return gate_arity(g.id); }
std::string display(const GateObj& g) { return gate_display_name(g.id); }

// Evaluated on request only.
std::vector<double> params_f(const GateObj& g) { return evaluate_gate_params(g.id); }

// g(*args): qubit indices give an Instr, Argument objects an Instruction. The
// empty call counts as the index form.
using CallArgs = std::variant<std::vector<std::uint8_t>, std::vector<Argument>>;

PyObject* call(const GateObj& g, PyObject* args) {
  // The conversion picks the variant alternative, and the code below tells the two apart by
  // position. Reordering CallArgs therefore means changing the indices here too.
  CallArgs converted = bind::make_arg<CallArgs>(args, "args").get();
  if (auto* qubits = std::get_if<0>(&converted)) return bind::to_py(call_with_qubits(g.id, *qubits)).release();
  // call_with_arguments takes the list as a whole and splits it by arity: for cx, the first two
  // are quantum and the rest classical.
  return bind::to_py(call_with_arguments(g.id, std::move(std::get<1>(converted)))).release();
}

// The id is enough, because a matrix has one id within a process. Ids of gates added at run time
// follow the order of registration, so their hashes may differ from one run to the next.
std::uint64_t hash(const GateObj& g) {
  SipHasher13 h;
  h.write_u16(g.id);
  return h.finish();
}

}  // namespace

// The class object is a static built on the first call. Properties have no setters, so a handle
// keeps its id.
PyTypeObject* gate_type() {
  static bind::Class<GateObj> cls("Gate", "(name, params, matrix)",
                                  "Parameterized quantum gate definition used by both search and Python APIs.");
  return cls.init<&make_gate>({"name", "params", "matrix"})
      .static_method<&from_name>("from_name", {"name"}, "(name)", "Looks up a built-in gate by display name.")
      .static_method<&register_all>("register_all", {"gates"}, "(gates)",
                                    "Registers several gates at once: `gates` is a sequence of (name, params, matrix)\n"
                                    "triples, the arguments of `Gate`. Returns the gates in order.\n\n"
                                    "Either every gate is registered or none is: when the gates whose matrices\n"
                                    "are not registered yet would not all fit into the registry (65536 gates\n"
                                    "in all), it aborts and leaves the registry as it was.")
      .method<&adjoint>("adjoint", {}, "($self)", "Returns the adjoint (inverse) gate.")
      .property<&name>("name", "Gate name.")
      .property<&params>("params", "Symbolic parameter list.")
      .property<&matrix>("matrix", "Dense unitary matrix.")
      .property<&nqargs>("nqargs", "Number of qubit arguments required by this gate.")
      .property<&params_f>("params_f", "Numeric parameters evaluated with support for `pi` expressions.")
      .call<&call>("($self, /, *args)",
                   "Binds arguments and returns either compact `Instr` (integer qargs)\n"
                   "or high-level `Instruction` (register-style args).")
      .str<&display>()
      .hash<&hash>()
      .eq()
      .type();
}

}  // namespace vk::py
