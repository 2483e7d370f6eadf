#include "python/bind/progress.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "python/bind/errors.h"

namespace bind {
namespace {

// Keeps the exception being raised (if any) across calls that may set their own.
class KeepError {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  KeepError() : pending_(PyErr_GetRaisedException()) {}
  ~KeepError() { PyErr_SetRaisedException(pending_); }

 private:
  PyObject* pending_;
#else
  KeepError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~KeepError() { PyErr_Restore(type_, value_, tb_); }

 private:
  PyObject *type_, *value_, *tb_;
#endif
};

// A tqdm bar of a known total on sys.stderr (tqdm's default look).
class TqdmBar {
 public:
  void open(std::uint64_t total) {
    close();
    Ref sys = checked(PyImport_ImportModule("sys"));
    Ref err = checked(PyObject_GetAttrString(sys.get(), "stderr"));
    if (err.get() == Py_None) return;  // nowhere to draw (sys.stderr is None, as under pythonw)
    Ref tqdm = checked(PyImport_ImportModule("tqdm"));
    Ref cls = checked(PyObject_GetAttrString(tqdm.get(), "tqdm"));
    Ref args = checked(PyTuple_New(0));
    Ref kwargs =
        checked(Py_BuildValue("{s:K,s:O}", "total", static_cast<unsigned long long>(total), "file", err.get()));
    bar_ = checked(PyObject_Call(cls.get(), args.get(), kwargs.get()));
    total_ = total;
    shown_ = 0;
    done_ = 0;
    advanced_ = std::chrono::steady_clock::now();
  }
  // The bar is advanced to done at most once per kAdvanceEvery, and always
  // at its total: a phase of millions of cheap steps (the prover's classes)
  // does not pay a Python call for each. tqdm redraws less often than that
  // anyway, so the bar looks the same.
  // Whether it called into Python.
  bool show(std::uint64_t done) {
    if (!bar_ || done <= done_) return false;
    done_ = done;
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now - advanced_ < kAdvanceEvery) return false;
    advanced_ = now;
    advance();
    return true;
  }
  // Advances to the last step shown first, so a bar closed early (an
  // interrupted phase) stands where the work stopped.
  void close() noexcept {
    if (!bar_) return;
    const KeepError keep;
    if (done_ > shown_) {
      Ref r =
          Ref::steal(PyObject_CallMethod(bar_.get(), "update", "K", static_cast<unsigned long long>(done_ - shown_)));
      if (!r) PyErr_Clear();
    }
    Ref bar = std::move(bar_);
    Ref r = Ref::steal(PyObject_CallMethod(bar.get(), "close", nullptr));
    if (!r) PyErr_Clear();
  }

 private:
  static constexpr std::chrono::milliseconds kAdvanceEvery{20};
  void advance() {
    checked(PyObject_CallMethod(bar_.get(), "update", "K", static_cast<unsigned long long>(done_ - shown_)));
    shown_ = done_;
  }
  Ref bar_;
  std::uint64_t total_ = 0;
  std::uint64_t shown_ = 0;  // the step the bar stands at
  std::uint64_t done_ = 0;   // the last step reported
  std::chrono::steady_clock::time_point advanced_;
};

// The event classes of the package, built with positional fields.
template <class... Fields>
Ref make_event(const char* cls_name, const char* format, Fields... fields) {
  Ref module = checked(PyImport_ImportModule("velmor_kadit._progress"));
  Ref cls = checked(PyObject_GetAttrString(module.get(), cls_name));
  Ref args = checked(Py_BuildValue(format, fields...));
  return checked(PyObject_Call(cls.get(), args.get(), nullptr));
}

PyObject* text_arg(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

unsigned long long u64(std::uint64_t v) { return static_cast<unsigned long long>(v); }

class PythonProgress final : public vk::ProgressSink {
 public:
  void on(const vk::SearchProgress& e) override {
    t_bar_phase.active = false;  // Python may run below
    Ref consumer;
    switch (route(consumer)) {
      case Route::drop: return;
      case Route::text: return text_.on(e);
      case Route::callback: {
        Ref circuit = Ref::steal(text_arg(e.circuit));
        deliver(consumer, make_event("SearchProgress", "(KKKKKO)", u64(e.explored), u64(e.queued), u64(e.classes),
                                     u64(e.circs), u64(e.circs_perm), circuit.get()));
      }
    }
  }
  void on(const vk::SimplifyProgress& e) override {
    t_bar_phase.active = false;  // Python may run below
    Ref consumer;
    if (route(consumer) == Route::callback) {
      deliver(consumer, make_event("SimplifyProgress", "(KK)", u64(e.done), u64(e.total)));
    }
  }
  void on(const vk::SubsetCheckProgress& e) override {
    t_bar_phase.active = false;  // Python may run below
    Ref consumer;
    if (route(consumer) == Route::callback) {
      deliver(consumer, make_event("SubsetCheckProgress", "(KK)", u64(e.done), u64(e.total)));
    }
  }
  void on(const vk::ProverBuildProgress& e) override {
    // A phase of a million steps (the prover's classes) on a bar: the route
    // is looked up at the phase's start, and again after every call into
    // Python (only those could change it), not for each step.
    BarPhase& phase = t_bar_phase;
    if (phase.active && e.done > phase.done && e.phase == phase.phase && e.total == phase.total && in_python_call()) {
      show_step(e, phase);
      return;
    }
    phase.active = false;
    Ref consumer;
    switch (route(consumer)) {
      case Route::drop: return;
      case Route::text:
        // The phase's line, then its bar, closed when the phase is done.
        if (e.done == 0) {
          bar_.close();
          text_.on(e);
          bar_.open(e.total);
        }
        phase = {true, e.phase, e.total, e.done};
        show_step(e, phase);
        return;
      case Route::callback:
        deliver(consumer,
                make_event("ProverBuildProgress", "(sKK)",
                           e.phase == vk::ProverPhase::classes ? "classes" : "identities", u64(e.done), u64(e.total)));
    }
  }
  void on(const vk::ProofSearchProgress& e) override {
    t_bar_phase.active = false;  // Python may run below
    Ref consumer;
    switch (route(consumer)) {
      case Route::drop: return;
      case Route::text: return text_.on(e);
      case Route::callback: {
        Ref identity = Ref::steal(text_arg(e.identity));
        deliver(consumer,
                make_event("ProofSearchProgress", "(KKOK)", u64(e.key), u64(e.length), identity.get(), u64(e.queued)));
      }
    }
  }
  void on(const vk::ProofSearchLimit& e) override {
    t_bar_phase.active = false;  // Python may run below
    Ref consumer;
    switch (route(consumer)) {
      case Route::drop: return;
      case Route::text: return text_.on(e);
      case Route::callback: deliver(consumer, make_event("ProofSearchLimit", "(K)", u64(e.count_limit)));
    }
  }

  void close_bars() noexcept {
    t_bar_phase.active = false;
    bar_.close();
  }

 private:
  enum class Route { drop, text, callback };

  // The phase of the prover's build that this thread's events show on the
  // bar without looking the route up again.
  struct BarPhase {
    bool active = false;
    vk::ProverPhase phase = vk::ProverPhase::classes;
    std::uint64_t total = 0, done = 0;
  };
  static thread_local BarPhase t_bar_phase;

  // A step of a phase routed to its bar.
  void show_step(const vk::ProverBuildProgress& e, BarPhase& phase) {
    phase.done = e.done;
    phase.active = false;  // until the bar is shown without a call into Python
    const bool called_python = bar_.show(e.done);
    if (e.done == e.total) {
      bar_.close();
      return;
    }
    phase.active = !called_python;
  }

  // Where events go in the calling context: the package's context variable
  // holds None (drop) or a callback; unset, they go to the text lines.
  static Route route(Ref& consumer) {
    if (!in_python_call()) return Route::drop;  // never from a thread without the GIL
    PyObject* var = consumer_var();
    if (var == nullptr) return Route::text;
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, nullptr, &value) < 0) throw PyErrSet();
    if (value == nullptr) return Route::text;
    consumer = Ref::steal(value);
    return value == Py_None ? Route::drop : Route::callback;
  }

  // velmor_kadit._progress._consumer, looked up once. Without the package
  // (the extension loaded on its own) every event goes to the text lines.
  static PyObject* consumer_var() {
    static PyObject* var = [] {
      PyObject* module = PyImport_ImportModule("velmor_kadit._progress");
      PyObject* v = module != nullptr ? PyObject_GetAttrString(module, "_consumer") : nullptr;
      Py_XDECREF(module);
      if (v == nullptr) PyErr_Clear();
      return v;  // kept for the life of the process
    }();
    return var;
  }

  static void deliver(const Ref& consumer, const Ref& event) {
    checked(PyObject_CallOneArg(consumer.get(), event.get()));
  }

  vk::TextProgress text_;
  TqdmBar bar_;
};

thread_local PythonProgress::BarPhase PythonProgress::t_bar_phase;

PythonProgress g_progress;

}  // namespace

vk::ProgressSink& python_progress_sink() { return g_progress; }

void close_progress_bars() noexcept { g_progress.close_bars(); }

}  // namespace bind
