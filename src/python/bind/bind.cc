#include <cstring>
#include <deque>
#include <string>

#include "python/bind/class.h"

namespace bind {

std::string type_name(PyObject* o) {
  // The bare class name, as the interpreter's own messages show it.
  const char* n = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(n, '.');
  return dot != nullptr ? std::string(dot + 1) : std::string(n);
}

void cannot_convert(PyObject* o, const char* expected) {
  throw ConvError(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to '" + expected + "'");
}

void type_error(std::string message) { throw ConvError(PyExc_TypeError, std::move(message)); }

void borrow_shared(int& flag) {
  if (flag < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++flag;
}

void borrow_mut(int& flag) {
  if (flag != 0) raise(PyExc_RuntimeError, "Already borrowed");
  flag = -1;
}

Ref sequence_items(PyObject* o) {
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`: a str is not accepted as a sequence");
  if (!PySequence_Check(o)) cannot_convert(o, "Sequence");
  // A snapshot: a list handed in may be changed by the __index__ or __float__
  // of one of its own elements while we convert, so the elements are taken
  // into a tuple that owns them (a tuple itself is already immutable).
  PyObject* seq = PySequence_Tuple(o);
  if (seq == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet();
    PyErr_Clear();
    cannot_convert(o, "Sequence");
  }
  return Ref::steal(seq);
}

void rethrow_for_argument(const ConvError& e, const char* name) {
  throw ConvError(e.type, std::string("argument '") + name + "': " + e.message);
}

void parse_args(const Params& p, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t n = p.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    raise(PyExc_TypeError, std::string(p.fname) + "() takes " + std::to_string(n) + " positional argument" +
                               (n == 1 ? "" : "s") + " but " + std::to_string(nargs) + " were given");
  }
  for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (kname == nullptr) throw PyErrSet();
      std::size_t i = 0;
      while (i < n && std::strcmp(p.names[i], kname) != 0) ++i;
      if (i == n) {
        raise(PyExc_TypeError, std::string(p.fname) + "() got an unexpected keyword argument '" + kname + "'");
      }
      if (out[i] != nullptr) {
        raise(PyExc_TypeError, std::string(p.fname) + "() got multiple values for argument '" + kname + "'");
      }
      out[i] = args[nargs + static_cast<std::size_t>(k)];
    }
  }
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) {
      raise(PyExc_TypeError, std::string(p.fname) + "() missing required argument '" + p.names[i] + "' (pos " +
                                 std::to_string(i + 1) + ")");
    }
  }
}

PyTypeObject* create_type(const char* name, const std::string& doc, std::size_t basicsize, bool instantiable,
                          std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({0, nullptr});
  // The class is named as a built-in one: __module__ reads "builtins" and the
  // default representation shows builtins.Name, while __name__ and the text
  // signature use the bare name.
  static std::deque<std::string> qualified;
  qualified.push_back(std::string("builtins.") + name);
  PyType_Spec spec{};
  spec.name = qualified.back().c_str();
  spec.basicsize = static_cast<int>(basicsize);
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | (instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  spec.slots = slots.data();
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace bind
