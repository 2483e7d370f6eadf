/*
 * Carries failures, interrupts and text output between the core and Python. A thread-local depth,
 * raised by PythonCallScope, tells the interrupt hook and the line sinks whether the current
 * thread may use the Python API. C++ exceptions travel up to translate(), where
 * set_python_error_from_current picks the matching Python error. install_core_hooks connects the
 * hook and the sinks to the core.
 */
#include "python/bind/errors.h"

#include <mutex>
#include <new>
#include <string>

#include "core/abort.h"
#include "core/hooks.h"
#include "python/bind/progress.h"

namespace bind {
namespace {

thread_local int t_call_depth = 0;

bool python_interrupt_hook() {
  // Only the thread that runs a Python call (and so holds the GIL) may look at
  // signals; pool threads never stop on their own.
  if (t_call_depth == 0) return false;
  // Non-zero means a Python signal handler raised; its exception stays set, so the vk::Interrupted
  // branch below keeps it instead of setting KeyboardInterrupt.
  return PyErr_CheckSignals() != 0;
}

class PyStreamSink final : public vk::LineSink {
 public:
  explicit PyStreamSink(const char* name) : name_(name) {}
  void write_line(std::string_view line) override {
    if (t_call_depth == 0) return;  // never from a thread without the GIL
    // The stream is looked up again for each line, so text follows a sys.stdout or sys.stderr
    // replaced at run time.
    Ref sys = checked(PyImport_ImportModule("sys"));
    Ref stream = checked(PyObject_GetAttrString(sys.get(), name_));
    if (stream.get() == Py_None) return;
    std::string text(line);
    text.push_back('\n');
    Ref s = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref r = checked(PyObject_CallMethod(stream.get(), "write", "O", s.get()));
    Ref f = Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    if (!f) PyErr_Clear();  // a stream without flush still got the text
  }

 private:
  const char* name_;
};

PyStreamSink g_out{"stdout"};
PyStreamSink g_err{"stderr"};

}  // namespace

PythonCallScope::PythonCallScope() { ++t_call_depth; }
PythonCallScope::~PythonCallScope() {
  // Closing before the decrement matters: if the bar's Python code calls back into the extension,
  // that scope nests at depth 2 and does not close bars again.
  if (t_call_depth == 1) close_progress_bars();
  --t_call_depth;
}

bool in_python_call() { return t_call_depth > 0; }

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrSet();
}

PyObject* abort_error_type() {
  static PyObject* type = nullptr;
  // After a failed creation the pointer is still null, so the next call tries again.
  if (type == nullptr) {
    // Created once per process and never added to the module.
    type = PyErr_NewExceptionWithDoc("velmor_kadit.AbortError",
                                     "An operation stopped on an invariant violation or a rejected input.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void set_python_error_from_current() {
  try {
    // Rethrows the exception in flight to sort it by type. PyErrSet and ConvError derive from
    // std::exception, so their handlers must stay ahead of that one.
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const ConvError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const vk::Interrupted&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const vk::Abort& e) {
    PyObject* type = abort_error_type();
    if (type == nullptr) return;  // creating the class failed; its error is set
    PyErr_SetString(type, e.what());
  } catch (const vk::IoError& e) {
    PyErr_SetString(PyExc_OSError, e.message().c_str());
  } catch (const vk::ValueFailure& e) {
    PyErr_SetString(PyExc_ValueError, e.message().c_str());
  } catch (const vk::MemoryLimit& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

void install_core_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    vk::set_interrupt_hook(&python_interrupt_hook);
    vk::set_line_sinks(&g_out, &g_err);
    vk::set_progress_sink(&python_progress_sink());
  });
}

}  // namespace bind
