// Python class IdentityCirc: an immutable identity circuit, with its plain
// Python-object form {"instrs": [(gate, (q0, q1)), ...], "perm": {"raw": word}}.
#include "identity/idcircuit.h"

#include "python/values.h"

namespace vk::py {

// The Python-object form of an identity, read by from_python.
struct IdentityForm {
  // Wrapped in a type of its own so that the Convert specialization below applies to this dict
  // form alone and not to Circ.
  Circ circ;
};

}  // namespace vk::py

namespace bind {

namespace {

// A field of a record dict, as a reference of our own: converting one field
// may run Python code (an element's __index__) that changes the dict, so each
// field is looked up only when it is about to be converted.
Ref field(PyObject* dict, const char* key, const char* record) {
  // Has to come before the lookup, since PyDict_GetItemWithError reports a non-dict as an internal
  // error rather than a conversion error.
  if (!PyDict_Check(dict)) cannot_convert(dict, record);
  Ref k = checked(PyUnicode_FromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed, taken at once
  // Null has two meanings here: with a Python error pending, the lookup itself failed and that
  // error is passed on; without one, the key is absent.
  if (v == nullptr) {
    if (PyErr_Occurred()) throw PyErrSet();
    type_error(std::string("missing field `") + key + "` of " + record);
  }
  return Ref::borrow(v);
}

// A list or tuple with exactly n elements, as a tuple that owns them.
Ref fixed_sequence(PyObject* o, Py_ssize_t n, const char* what) {
  Ref seq = sequence_items(o);
  // Callers read elements with the unchecked PyTuple_GET_ITEM at fixed indices, so the length has
  // to be settled here.
  if (PyTuple_GET_SIZE(seq.get()) != n) {
    type_error("invalid length " + std::to_string(PyTuple_GET_SIZE(seq.get())) + ", expected " + what);
  }
  return seq;
}

// Both qubit slots are required even for a one-qubit gate, matching what pythonize writes. The
// items are borrowed from rec and qs, which therefore stay alive until the last conversion. Each
// qubit only has to convert to 8 bits; nothing here compares it with a qubit count.
vk::Instr32 instr_from_py(PyObject* o) {
  Ref rec = fixed_sequence(o, 2, "a record of 2 elements (Instr32)");
  const std::string name = Convert<std::string>::from(PyTuple_GET_ITEM(rec.get(), 0));
  Ref qs = fixed_sequence(PyTuple_GET_ITEM(rec.get(), 1), 2, "a pair of 2 elements (QArgs16)");
  const auto q0 = Convert<std::uint8_t>::from(PyTuple_GET_ITEM(qs.get(), 0));
  const auto q1 = Convert<std::uint8_t>::from(PyTuple_GET_ITEM(qs.get(), 1));
  return vk::Instr32(vk::gate_from_stored_name(name), q0, q1);
}

}  // namespace

// Must be declared before identitycirc_type binds from_python, because a specialization has to
// precede the first use that would instantiate the template.
template <>
struct Convert<vk::py::IdentityForm> {
  static vk::py::IdentityForm from(PyObject* o) {
    vk::Circ::Instrs v;
    {
      // The temporary returned by field lives to the end of this statement, so the list cannot
      // vanish while its items are gathered. The loop then walks that tuple, whose size stays
      // fixed even if an element's conversion changes the original list.
      Ref seq = sequence_items(field(o, "instrs", "IdentityCirc").get());
      const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
      v.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) v.push_back(instr_from_py(PyTuple_GET_ITEM(seq.get(), i)));
    }
    Ref perm = field(o, "perm", "IdentityCirc");
    const auto raw = Convert<std::uint32_t>::from(field(perm.get(), "raw", "Permutation").get());
    // Stored as given: no identity test, no canonical form, no validation.
    return {vk::Circ(std::move(v), vk::Permutation::from_raw(raw))};
  }
};

}  // namespace bind

namespace vk::py {
namespace {

// The Python constructor: the identity test runs here, and a circuit that fails it aborts instead
// of yielding an object.
IdentityCirc make_identity(const Circ& circuit) { return IdentityCirc(circuit); }
IdentityCirc from_python(IdentityForm obj) { return IdentityCirc::unchecked(std::move(obj.circ)); }

std::uint64_t nqubits(const IdentityCirc& id) { return id.nqubits(); }

// Widens positions to a fixed 64-bit type; the result has one entry per qubit argument, so a
// one-qubit gate gives a list of length 1.
std::vector<std::uint64_t> links(const WireLinks& w) { return std::vector<std::uint64_t>(w.begin(), w.end()); }
std::vector<std::uint64_t> qargs_forward_of(const IdentityCirc& id, std::uint64_t gate_id) {
  return links(qargs_forward(id, gate_id));
}
std::vector<std::uint64_t> qargs_backward_of(const IdentityCirc& id, std::uint64_t gate_id) {
  return links(qargs_backward(id, gate_id));
}

// The result is never false, as a failed test aborts inside check_identity. Useful after
// from_python, which skips the test; every call draws a new random state.
bool check(const IdentityCirc& id) {
  check_identity(id.inner());
  return true;
}

std::uint64_t hash_value(const IdentityCirc& id) { return id.hash_value(); }

// Builds the form from_python reads, so cx(0, 1) becomes (name, (0, 1)) and the permutation is
// stored as its raw word.
bind::Ref pythonize(const IdentityCirc& id) {
  const Circ& c = id.inner();
  bind::Ref instrs = bind::checked(PyList_New(static_cast<Py_ssize_t>(c.instrs.size())));
  for (std::size_t i = 0; i < c.instrs.size(); ++i) {
    const Instr32 x = c.instrs[i];
    bind::Ref name = bind::to_py(gate_display_name(x.gate()));
    bind::Ref q0 = bind::to_py(x.q0());
    bind::Ref q1 = bind::to_py(x.q1());
    bind::Ref qs = bind::checked(PyTuple_Pack(2, q0.get(), q1.get()));
    // PyList_SET_ITEM takes over the reference to the new tuple, so that tuple is not held in a
    // Ref. PyTuple_Pack adds references of its own, leaving name and qs to release theirs
    // normally.
    PyList_SET_ITEM(instrs.get(), static_cast<Py_ssize_t>(i), bind::check(PyTuple_Pack(2, name.get(), qs.get())));
  }
  bind::Ref perm = bind::checked(PyDict_New());
  bind::Ref raw = bind::to_py(c.perm.raw());
  // Unlike PyList_SET_ITEM, this call does not take over the reference, so raw keeps its own and
  // drops it on return.
  if (PyDict_SetItemString(perm.get(), "raw", raw.get()) < 0) throw bind::PyErrSet();
  bind::Ref out = bind::checked(PyDict_New());
  if (PyDict_SetItemString(out.get(), "instrs", instrs.get()) < 0) throw bind::PyErrSet();
  if (PyDict_SetItemString(out.get(), "perm", perm.get()) < 0) throw bind::PyErrSet();
  return out;
}

// Returned by value, so Python receives a copy and cannot alter the identity through it.
Circ inner(const IdentityCirc& id) { return id.inner(); }
std::string text(const IdentityCirc& id) { return id.text(); }
std::string debug(const IdentityCirc& id) { return id.debug(); }
std::uint64_t hash(const IdentityCirc& id) { return id.hash_value(); }
std::size_t size(const IdentityCirc& id) { return id.len(); }
// Indices wrap around the circle: with length 4, 5 reads position 1 and -1 reads position 3. An
// index past the end is therefore no error, while an empty identity aborts.
Instr32 item(const IdentityCirc& id, std::int64_t idx) { return id.at_wrapped(idx); }

}  // namespace

PyTypeObject* identitycirc_type() {
  static bind::Class<IdentityCirc> cls("IdentityCirc", "(circuit)",
                                       "Canonical identity circuit (a circuit proven equivalent to identity).");
  return cls.init<&make_identity>({"circuit"})
      .static_method<&from_python>("from_python", {"obj"}, "(obj)", "Parses a Python-serialized identity object.")
      .method<&nqubits>("nqubits", {}, "($self)", "Returns number of qubits.")
      .method<&qargs_forward_of>("qargs_forward", {"gate_id"}, "($self, gate_id)",
                                 "For each argument of gate `gate_id`, returns next gate index using that qubit.")
      .method<&qargs_backward_of>("qargs_backward", {"gate_id"}, "($self, gate_id)",
                                  "For each argument of gate `gate_id`, returns previous gate index using that qubit.")
      .method<&check>("check", {}, "($self)", "Randomized semantic check that this circuit is identity.")
      .method<&hash_value>("hash_value", {}, "($self)", "Stable hash of the canonical identity representation.")
      .method<&pythonize>("pythonize", {}, "($self)", "Converts this identity to a Python-serializable form.")
      .property<&inner>("inner", "Underlying circuit representation.")
      .len<&size>()
      .getitem<&item>()
      .ordered()
      .hash<&hash>()
      .str<&text>()
      .repr<&debug>()
      .type();
}

}  // namespace vk::py
