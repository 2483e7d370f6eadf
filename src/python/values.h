// Python-side forms shared by several classes: the Gate handle, the
// permutation's tuple form and the NumPy form of gate matrices. Every *.py.cc
// includes this header so each C++ type has one conversion everywhere.
#pragma once

#include "python/bind/class.h"

#include "circ/gate.h"
#include "groups/permutation.h"

namespace vk::py {

// The value held by a Python `Gate`: one registry id.
struct GateObj {
  Gate16 id = 0;
  friend bool operator==(GateObj, GateObj) = default;
};

vk::DenseMatrix matrix_from_numpy(PyObject* o);
PyObject* matrix_to_numpy(const vk::DenseMatrix& m);

// Type getters, called by the module entry in the class order.
PyTypeObject* argument_type();
PyTypeObject* instruction_type();
PyTypeObject* gate_type();
PyTypeObject* instr_type();
PyTypeObject* statevec_type();
PyTypeObject* ecc_type();
PyTypeObject* eccs_type();
PyTypeObject* raweccs_type();
PyTypeObject* evaluator_type();
PyTypeObject* circ_type();
PyTypeObject* identitycirc_type();
PyTypeObject* identityprover_type();
PyTypeObject* proof_type();
PyTypeObject* optimizer_type();
PyTypeObject* remoteshard_type();
PyTypeObject* searchplan_type();
PyTypeObject* classmerge_type();

}  // namespace vk::py

namespace bind {

// A permutation is a tuple of ints in Python; any sequence of ints in 0..255
// (not a str) is accepted and validated like a list of values.
template <>
struct Convert<vk::Permutation> {
  static vk::Permutation from(PyObject* o) {
    std::vector<std::uint8_t> v = Convert<std::vector<std::uint8_t>>::from(o);
    return vk::Permutation::from_values(v);
  }
  static PyObject* to(vk::Permutation p) {
    // A stored word may claim up to 15 entries; only 8 exist.
    const unsigned n = p.checked_len();
    Ref t = checked(PyTuple_New(n));
    for (unsigned i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), i, PyLong_FromLong(p[i]));
    return t.release();
  }
};

template <>
struct Convert<vk::DenseMatrix> {
  static vk::DenseMatrix from(PyObject* o) { return vk::py::matrix_from_numpy(o); }
  static PyObject* to(const vk::DenseMatrix& m) { return vk::py::matrix_to_numpy(m); }
};

}  // namespace bind
