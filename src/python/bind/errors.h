// Failures crossing the boundary. The core throws vk::Abort (and a few typed
// errors); every entry point of the extension runs inside translate(), which
// turns them into Python exceptions.
#pragma once

#include "python/bind/ref.h"

#include <exception>
#include <string>

namespace bind {

// A Python exception is already set; unwind to the entry point.
struct PyErrSet : std::exception {
  const char* what() const noexcept override { return "Python error set"; }
};

// An argument conversion failure: TypeError or OverflowError with a message.
struct ConvError : std::exception {
  PyObject* type;
  std::string message;
  ConvError(PyObject* t, std::string m) : type(t), message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Throws PyErrSet when o is null (a failed C API call).
inline PyObject* check(PyObject* o) {
  if (o == nullptr) throw PyErrSet();
  return o;
}
inline Ref checked(PyObject* o) { return Ref::steal(check(o)); }

[[noreturn]] void raise(PyObject* type, const std::string& message);

// The process-wide AbortError class (a BaseException subclass), created on
// first use.
PyObject* abort_error_type();

// Sets the Python exception for the exception currently being handled.
// Call only inside a catch block.
void set_python_error_from_current();

// Runs f (which returns a new reference or null) and converts any C++
// exception into a Python exception, returning `fail` then.
template <class R, class F>
R translate(R fail, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_python_error_from_current();
    return fail;
  }
}

// Installs the interrupt hook, the Python line sinks and the progress channel
// (called once at import).
void install_core_hooks();

// Marks a call from Python running on this thread (the thread holds the GIL).
// When the outermost one ends, a progress bar it left open is closed.
struct PythonCallScope {
  PythonCallScope();
  ~PythonCallScope();
};

// True inside a PythonCallScope on this thread.
bool in_python_call();

}  // namespace bind
