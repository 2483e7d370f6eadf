#include "python/bind/progress.h"

#include "python/bind/errors.h"

namespace bind {
namespace {

class TqdmProgress final : public vk::Progress {
 public:
  explicit TqdmProgress(Ref bar) : bar_(std::move(bar)) {}
  ~TqdmProgress() override {
    // Closing runs while an error may be propagating: keep that error.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    Ref r = Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, tb);
#endif
  }
  void advance(std::uint64_t n) override {
    checked(PyObject_CallMethod(bar_.get(), "update", "K", static_cast<unsigned long long>(n)));
  }

 private:
  Ref bar_;
};

// Progress with nowhere to go (sys.stderr is None, as under pythonw).
class NoProgress final : public vk::Progress {
 public:
  void advance(std::uint64_t) override {}
};

}  // namespace

std::unique_ptr<vk::Progress> tqdm_progress(std::uint64_t total) {
  Ref sys = checked(PyImport_ImportModule("sys"));
  Ref err = checked(PyObject_GetAttrString(sys.get(), "stderr"));
  if (err.get() == Py_None) return std::make_unique<NoProgress>();
  Ref tqdm = checked(PyImport_ImportModule("tqdm"));
  Ref cls = checked(PyObject_GetAttrString(tqdm.get(), "tqdm"));
  Ref args = checked(PyTuple_New(0));
  Ref kwargs = checked(Py_BuildValue("{s:K,s:O}", "total", static_cast<unsigned long long>(total), "file", err.get()));
  Ref bar = checked(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  return std::make_unique<TqdmProgress>(std::move(bar));
}

}  // namespace bind
