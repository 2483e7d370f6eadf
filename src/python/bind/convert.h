// Conversions between Python objects and C++ values, one Convert<T> per type.
// from() throws ConvError (TypeError/OverflowError text without the argument
// prefix, which the caller adds); to() returns a new reference or throws.
//
// Types without a specialisation are the C++ values of our Python classes:
// they convert to and from instances of the class registered for them.
#pragma once

#include "python/bind/errors.h"

#include <complex>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace bind {

// The Python object that holds a value of type T.
template <class T>
struct Obj {
  // The header comes first so that a PyObject* can be reinterpreted as Obj<T>*. tp_alloc runs no
  // C++ constructor, so value exists only after a placement new, and dealloc has to destroy it
  // explicitly.
  PyObject_HEAD int borrow;  // 0 free, > 0 shared borrows, -1 borrowed mutably
  T value;
};

// The Python class registered for T (set when the class is created).
template <class T>
struct ClassSlot {
  // Null until Class<T>::type() succeeds; until then Convert<T>::is() is false for every object
  // and Convert<T>::type() raises SystemError.
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = "?";
};

std::string type_name(PyObject* o);
[[noreturn]] void cannot_convert(PyObject* o, const char* expected);
[[noreturn]] void type_error(std::string message);

// Borrow flags of mutable objects.
void borrow_shared(int& flag);    // "Already mutably borrowed" when held mutably
void borrow_mut(int& flag);       // "Already borrowed" when held at all

// Holds one shared borrow for a scope, so nested readers take the flag 0, 1, 2 and back to 0. If
// borrow_shared throws, the destructor does not run and the count is not lowered. It keeps only a
// pointer to the flag, so the Python object must outlive it.
struct SharedBorrow {
  int* flag;
  explicit SharedBorrow(int& f) : flag(&f) { borrow_shared(f); }
  // A copy would decrement twice for a single increment.
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow() { --*flag; }
};
struct MutBorrow {
  int* flag;
  explicit MutBorrow(int& f) : flag(&f) { borrow_mut(f); }
  MutBorrow(const MutBorrow&) = delete;
  // Plain 0 is right because an exclusive borrow has no other holders to account for.
  ~MutBorrow() { *flag = 0; }
};

// Raw bytes returned to Python as `bytes`.
struct Bytes {
  std::string data;
};

// The second parameter is there for enable_if, which lets one specialisation below cover all the
// integer types.
template <class T, class = void>
struct Convert {
  // is_wrapped_v detects a class type by this member, so a specialisation for a plain value must
  // not define it.
  static constexpr bool wrapped = true;

  static PyTypeObject* type() {
    PyTypeObject* t = ClassSlot<T>::type;
    if (t == nullptr) raise(PyExc_SystemError, "class used before the module registered it");
    return t;
  }
  // The null test has to come first, since PyObject_TypeCheck reads the type it is given.
  // Instances of Python subclasses are accepted too.
  static bool is(PyObject* o) { return ClassSlot<T>::type != nullptr && PyObject_TypeCheck(o, ClassSlot<T>::type); }
  static Obj<T>* obj(PyObject* o) {
    if (!is(o)) cannot_convert(o, ClassSlot<T>::name);
    return reinterpret_cast<Obj<T>*>(o);
  }
  // Returns a copy, made while the shared borrow is held; an object that is mutably borrowed at
  // that moment raises instead.
  static T from(PyObject* o) {
    Obj<T>* p = obj(o);
    SharedBorrow b(p->borrow);
    return p->value;
  }
  // Forwarding moves from an rvalue and copies an lvalue into the new object.
  template <class U>
  static PyObject* to(U&& v) {
    PyTypeObject* t = type();
    PyObject* o = t->tp_alloc(t, 0);
    if (o == nullptr) throw PyErrSet();
    auto* p = reinterpret_cast<Obj<T>*>(o);
    p->borrow = 0;
    try {
      new (&p->value) T(std::forward<U>(v));
    } catch (...) {
      // The value was never built: free the raw object without running ~T.
      Py_TYPE(o)->tp_free(o);
      // tp_alloc took a reference to the heap type for this instance and tp_free does not give it
      // back; dealloc in class.h does the same.
      Py_DECREF(t);
      throw;
    }
    return o;
  }
};

template <class T>
inline constexpr bool is_wrapped_v = requires { Convert<T>::wrapped; };

// decay_t strips references and const, so lvalues and temporaries reach the same Convert
// specialisation.
template <class T>
Ref to_py(T&& v) {
  return Ref::steal(check(Convert<std::decay_t<T>>::to(std::forward<T>(v))));
}

// ---- integers -------------------------------------------------------------

template <class T>
struct Convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T from(PyObject* o) {
    // Objects with __index__ (NumPy integers, for example) count as integers.
    Ref index;
    if (!PyLong_Check(o)) {
      // A float has no __index__, so 1.5 is a TypeError here rather than being truncated. A bool
      // is a Python int subclass and skips this branch: True converts to 1.
      if (PyUnicode_Check(o) || !PyIndex_Check(o))
        type_error("'" + type_name(o) + "' object cannot be interpreted as an integer");
      index = checked(PyNumber_Index(o));
      // From here o only borrows the new int; index keeps it alive until the function returns.
      o = index.get();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a legitimate value, so only a pending exception marks failure. A value too large
    // for long long sets overflow to 1 or -1 without raising.
    if (v == -1 && PyErr_Occurred()) throw PyErrSet();
    if (overflow == 0) {
      if constexpr (std::is_signed_v<T>) {
        // The comparison is done in long long, before narrowing: 200 for an 8-bit signed T exceeds
        // 127 and falls through to the OverflowError.
        if (v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
            v <= static_cast<long long>(std::numeric_limits<T>::max()))
          return static_cast<T>(v);
      } else {
        // The sign test must precede the cast: -1 would become 2^64-1 and pass the limit of a
        // 64-bit type.
        if (v >= 0 && static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
      }
    } else if (overflow > 0 && std::is_unsigned_v<T> && sizeof(T) == 8) {
      // Covers 2^63 to 2^64-1, which fit uint64_t but not long long. 2^64-1 equals the error
      // value, so it is accepted only because no exception is pending; 2^64 does raise, and that
      // error is cleared in favour of the common message below.
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<T>(u);
      PyErr_Clear();
    }
    throw ConvError(PyExc_OverflowError, std::string("out of range integral type conversion attempted") +
                                             (std::is_signed_v<T> ? ""
                                                                  : (overflow < 0 || (overflow == 0 && v < 0)
                                                                         ? " (negative value for an unsigned type)"
                                                                         : "")));
  }
  static PyObject* to(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
    else return PyLong_FromUnsignedLongLong(v);
  }
};

template <>
struct Convert<bool> {
  // No truthiness: 0, 1 and None are refused, and only the two bool singletons pass.
  static bool from(PyObject* o) {
    if (!PyBool_Check(o)) cannot_convert(o, "PyBool");
    return o == Py_True;
  }
  static PyObject* to(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};

template <>
struct Convert<double> {
  static double from(PyObject* o) {
    // Anything with __float__ or __index__ (NumPy scalars included), but not str.
    if (PyUnicode_Check(o)) cannot_convert(o, "PyFloat");
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      // Only a TypeError is reworded. Others, such as the OverflowError for an int like 10**400,
      // reach the caller unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet();
      PyErr_Clear();
      cannot_convert(o, "PyFloat");
    }
    return v;
  }
  static PyObject* to(double v) { return PyFloat_FromDouble(v); }
};

template <>
struct Convert<std::complex<double>> {
  static std::complex<double> from(PyObject* o) {
    // Narrower than the double conversion: an object that merely defines __complex__ or __float__
    // is refused.
    if (!PyComplex_Check(o) && !PyFloat_Check(o) && !PyLong_Check(o)) cannot_convert(o, "PyComplex");
    Py_complex c = PyComplex_AsCComplex(o);
    if (c.real == -1.0 && PyErr_Occurred()) throw PyErrSet();
    return {c.real, c.imag};
  }
  static PyObject* to(std::complex<double> v) { return PyComplex_FromDoubles(v.real(), v.imag()); }
};

template <>
struct Convert<std::string> {
  static std::string from(PyObject* o) {
    if (!PyUnicode_Check(o)) cannot_convert(o, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) throw PyErrSet();
    // The UTF-8 buffer belongs to the str object, so it is copied; passing the length preserves
    // embedded NUL characters.
    return std::string(s, static_cast<std::size_t>(n));
  }
  static PyObject* to(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};

// A file path: a `str`, or an os.PathLike whose __fspath__ gives a `str`.
// Anything else (bytes paths included) is refused with the message a `str`
// parameter gives.
struct Path {
  std::string value;
};

template <>
struct Convert<Path> {
  static Path from(PyObject* o) {
    if (PyUnicode_Check(o)) return {Convert<std::string>::from(o)};
    // PyOS_FSPath returns bytes unchanged, so they are turned away before the call.
    if (PyBytes_Check(o) || PyByteArray_Check(o)) cannot_convert(o, "PyString");
    Ref fs = Ref::steal(PyOS_FSPath(o));
    if (!fs) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet();
      PyErr_Clear();
      cannot_convert(o, "PyString");
    }
    // __fspath__ may legally return bytes. The message names the original object, not that result.
    if (!PyUnicode_Check(fs.get())) cannot_convert(o, "PyString");
    return {Convert<std::string>::from(fs.get())};
  }
};

template <>
struct Convert<Bytes> {
  // Any object with a contiguous buffer (bytes, bytearray, memoryview).
  static Bytes from(PyObject* o) {
    if (PyUnicode_Check(o) || !PyObject_CheckBuffer(o)) cannot_convert(o, "bytes");
    Py_buffer view;
    // PyBUF_SIMPLE requires contiguous memory, so a stepped view such as memoryview(b"abcd")[::2]
    // fails with Python's own error.
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw PyErrSet();
    // The bytes must be copied before the release, after which view.buf may no longer be used.
    Bytes out{std::string(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len))};
    PyBuffer_Release(&view);
    return out;
  }
  static PyObject* to(const Bytes& v) {
    return PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
  }
};

template <>
struct Convert<Ref> {
  static Ref from(PyObject* o) { return Ref::borrow(o); }
  static PyObject* to(Ref v) { return v.release(); }
};

// ---- containers -----------------------------------------------------------

// Elements of a Python sequence as a tuple that owns them; a str is refused
// rather than split.
Ref sequence_items(PyObject* o);

template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from(PyObject* o) {
    // Converting an element can run Python code that changes the original sequence; the tuple
    // keeps the elements alive and the length fixed.
    Ref seq = sequence_items(o);
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Convert<T>::from(PyTuple_GET_ITEM(seq.get(), i)));
    return out;
  }
  static PyObject* to(const std::vector<T>& v) {
    // PyList_SET_ITEM steals each reference, hence release(). If an element throws, Ref frees the
    // partly filled list, whose remaining null slots are harmless.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(v[i]).release());
    return list.release();
  }
  // Moves the elements out, sparing a copy of each when the vector is a temporary.
  static PyObject* to(std::vector<T>&& v) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(std::move(v[i])).release());
    return list.release();
  }
};

template <class T>
struct Convert<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    // Null is how parse_args marks an omitted argument, so it must be tested before the inner
    // conversion sees the pointer.
    if (o == nullptr || o == Py_None) return std::nullopt;
    return Convert<T>::from(o);
  }
  template <class U>
  static PyObject* to(U&& v) {
    // Tests presence, not the content: an optional holding 0 gives 0, not None.
    if (!v) Py_RETURN_NONE;
    return to_py(*std::forward<U>(v)).release();
  }
};

template <class... T>
struct Convert<std::tuple<T...>> {
  template <class U>
  static PyObject* to(U&& v) {
    Ref t = checked(PyTuple_New(sizeof...(T)));
    // v is forwarded once per element, but each std::get moves out only its own element, so no
    // element is used after being moved.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (PyTuple_SET_ITEM(t.get(), I, to_py(std::get<I>(std::forward<U>(v))).release()), ...);
    }(std::index_sequence_for<T...>{});
    return t.release();
  }
  static std::tuple<T...> from(PyObject* o) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != static_cast<Py_ssize_t>(sizeof...(T))) {
      cannot_convert(o, "PyTuple");
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braces guarantee left-to-right conversion, so the first bad element is the one reported.
      return std::tuple<T...>{Convert<T>::from(PyTuple_GET_ITEM(o, I))...};
    }(std::index_sequence_for<T...>{});
  }
};

template <class A, class B>
struct Convert<std::pair<A, B>> {
  template <class U>
  static PyObject* to(U&& v) {
    Ref a = to_py(std::forward<U>(v).first);
    Ref b = to_py(std::forward<U>(v).second);
    // PyTuple_Pack takes its own references; a and b drop theirs on return.
    return PyTuple_Pack(2, a.get(), b.get());
  }
  static std::pair<A, B> from(PyObject* o) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) cannot_convert(o, "PyTuple");
    return {Convert<A>::from(PyTuple_GET_ITEM(o, 0)), Convert<B>::from(PyTuple_GET_ITEM(o, 1))};
  }
};

// ---- names of accepted forms (for messages) --------------------------------

template <class T>
std::string form_name() {
  // bool has to be tested before is_integral_v, which is also true for it and would name it "int".
  if constexpr (std::is_same_v<T, std::string>) return "str";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_same_v<T, double>) return "float";
  else if constexpr (is_wrapped_v<T>) return ClassSlot<T>::name;
  else return "object";
}

// A struct because function templates cannot be partially specialised. The forms nest: a vector of
// pair<string, double> reads "sequence of (str, float)".
template <class T>
struct FormName {
  static std::string get() { return form_name<T>(); }
};
template <class A, class B>
struct FormName<std::pair<A, B>> {
  static std::string get() { return "(" + FormName<A>::get() + ", " + FormName<B>::get() + ")"; }
};
template <class T>
struct FormName<std::vector<T>> {
  static std::string get() { return "sequence of " + FormName<T>::get(); }
};

// One of two accepted forms, tried in order; when both fail the TypeError
// names both.
template <class A, class B>
struct Convert<std::variant<A, B>> {
  // Order matters: with variant<double, int64_t>, 3 becomes a double and the integer form is never
  // tried. Only a ConvError leads on to the second form; any other exception ends the conversion.
  static std::variant<A, B> from(PyObject* o) {
    std::string first;
    try {
      return Convert<A>::from(o);
    } catch (const ConvError& e) {
      first = e.message;
    }
    try {
      return Convert<B>::from(o);
    } catch (const ConvError& e) {
      // Always a TypeError, even when one of the forms failed with an OverflowError; the original
      // texts stay in the parentheses.
      throw ConvError(PyExc_TypeError, "expected " + FormName<A>::get() + " or " + FormName<B>::get() + ", got '" +
                                           type_name(o) + "' (" + first + "; " + e.message + ")");
    }
  }
};

}  // namespace bind
