// Declarative Python classes over C++ values. A *.py.cc file describes a class
// in a few lines; this header turns typed C++ functions into the CPython slots
// and FASTCALL methods, converting arguments and results and translating
// errors in one place.
//
//   static Gate adjoint(const Gate& g);
//   PyTypeObject* gate_type() {
//     static bind::Class<Gate> cls("Gate", "(name, params, matrix)", "doc");
//     return cls.init<&make_gate>({"name", "params", "matrix"})
//               .method<&adjoint>("adjoint", {}, "($self)", "Returns ...")
//               .type();
//   }
//
// Function shapes: a method's first parameter is the object's value (`const T&`
// for reading, `T&` for mutation, which takes the object's borrow flag
// exclusively); the others are converted from the Python arguments by
// Convert<>. A parameter `std::optional<X>` may be omitted (or None), a
// `const X&` of a class type reads the argument object in place, and a
// `PyObject*` receives the borrowed object unconverted.
#pragma once

#include "python/bind/convert.h"

#include <array>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/siphash13.h"

namespace bind {

// ---- argument parsing ------------------------------------------------------

struct Params {
  const char* fname = "";
  std::vector<const char*> names;
  std::size_t required = 0;
};

// Matches positional and keyword arguments against the parameter names;
// out[i] is the borrowed argument for parameter i or null when omitted.
void parse_args(const Params& p, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** out);

// Adds the "argument 'NAME': " prefix to a conversion failure.
[[noreturn]] void rethrow_for_argument(const ConvError& e, const char* name);

template <class F>
struct FnSig;
template <class R, class... A>
struct FnSig<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class P>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

// How one parameter is held between conversion and the call.
template <class P>
struct Arg {
  using V = std::remove_cvref_t<P>;
  V value;
  explicit Arg(PyObject* o) : value(Convert<V>::from(o)) {}
  decltype(auto) get() {
    if constexpr (std::is_reference_v<P>) return static_cast<P>(value);
    else return std::move(value);
  }
};
template <>
struct Arg<PyObject*> {
  PyObject* value;
  explicit Arg(PyObject* o) : value(o) {}
  PyObject* get() { return value; }
};
template <class V>
  requires is_wrapped_v<V>
struct Arg<const V&> {
  Obj<V>* obj;
  SharedBorrow borrow;
  explicit Arg(PyObject* o) : obj(Convert<V>::obj(o)), borrow(obj->borrow) {}
  const V& get() { return obj->value; }
};

template <class P>
constexpr bool param_optional() {
  return is_optional<std::remove_cvref_t<P>>::value;
}

template <class P>
Arg<P> make_arg(PyObject* o, const char* name) {
  try {
    return Arg<P>(o);
  } catch (const ConvError& e) {
    rethrow_for_argument(e, name);
  }
}

// Converts the arguments one by one, left to right, keeping each alive until
// the call returns, then calls call(args...).
template <class ArgsTuple, std::size_t Skip, std::size_t I, std::size_t N, class Call, class... Done>
decltype(auto) call_rec(const Params& p, PyObject** slots, Call& call, Done&&... done) {
  if constexpr (I == N) {
    return call(std::forward<Done>(done)...);
  } else {
    using P = std::tuple_element_t<I + Skip, ArgsTuple>;
    Arg<P> a = make_arg<P>(slots[I], p.names[I]);
    return call_rec<ArgsTuple, Skip, I + 1, N>(p, slots, call, std::forward<Done>(done)..., a.get());
  }
}

template <class ArgsTuple, std::size_t Skip, class Call, std::size_t... I>
decltype(auto) call_converted(const Params& p, PyObject** slots, Call&& call, std::index_sequence<I...>) {
  return call_rec<ArgsTuple, Skip, 0, sizeof...(I)>(p, slots, call);
}

template <class R, class Call>
PyObject* result_to_py(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_py(call()).release();
  }
}

// The self parameter: shared or exclusive borrow of the object's value.
template <class T, class S>
struct SelfArg;
template <class T>
struct SelfArg<T, const T&> {
  Obj<T>* obj;
  SharedBorrow borrow;
  explicit SelfArg(PyObject* o) : obj(reinterpret_cast<Obj<T>*>(o)), borrow(obj->borrow) {}
  const T& get() { return obj->value; }
};
template <class T>
struct SelfArg<T, T&> {
  Obj<T>* obj;
  MutBorrow borrow;
  explicit SelfArg(PyObject* o) : obj(reinterpret_cast<Obj<T>*>(o)), borrow(obj->borrow) {}
  T& get() { return obj->value; }
};

template <auto F>
struct Meta {
  static inline Params params;
};

template <class T, auto F, bool HasSelf>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate<PyObject*>(nullptr, [&]() -> PyObject* {
    PythonCallScope scope;
    using Sig = FnSig<decltype(F)>;
    using Args = typename Sig::Args;
    constexpr std::size_t skip = HasSelf ? 1 : 0;
    constexpr std::size_t n = Sig::arity - skip;
    const Params& p = Meta<F>::params;
    std::array<PyObject*, n + 1> slots{};
    parse_args(p, args, static_cast<std::size_t>(nargs), kwnames, slots.data());
    if constexpr (HasSelf) {
      SelfArg<T, std::tuple_element_t<0, Args>> s(self);
      return result_to_py<typename Sig::Ret>([&]() -> decltype(auto) {
        return call_converted<Args, 1>(
            p, slots.data(), [&](auto&&... a) -> decltype(auto) { return F(s.get(), std::forward<decltype(a)>(a)...); },
            std::make_index_sequence<n>{});
      });
    } else {
      return result_to_py<typename Sig::Ret>([&]() -> decltype(auto) {
        return call_converted<Args, 0>(
            p, slots.data(), [&](auto&&... a) -> decltype(auto) { return F(std::forward<decltype(a)>(a)...); },
            std::make_index_sequence<n>{});
      });
    }
  });
}

template <class F>
constexpr std::size_t required_count(std::size_t skip) {
  using Args = typename FnSig<F>::Args;
  std::size_t req = 0;
  bool seen_optional = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I >= skip ? (param_optional<std::tuple_element_t<I, Args>>() ? (seen_optional = true)
                                                                   : (seen_optional ? false : (++req, true)))
                : true),
     ...);
  }(std::make_index_sequence<FnSig<F>::arity>{});
  return req;
}

// ---- the class builder -----------------------------------------------------

PyTypeObject* create_type(const char* name, const std::string& doc, std::size_t basicsize, bool instantiable,
                          std::vector<PyType_Slot>& slots);

template <class T>
class Class {
 public:
  // signature: "(a, b)" or null for a class without a Python constructor.
  Class(const char* name, const char* signature, const char* doc) : name_(name) {
    doc_ = signature != nullptr ? std::string(name) + signature + "\n--\n\n" + doc : std::string(doc);
    instantiable_ = signature != nullptr;
    ClassSlot<T>::name = name;
  }

  template <auto Ctor>
  Class& init(std::initializer_list<const char*> names) {
    set_params<Ctor>(name_, names, 0);
    slot(Py_tp_new, reinterpret_cast<void*>(&tp_new<Ctor>));
    return *this;
  }

  // sig: "($self, a, b)"; the method's docstring gets the interpreter's form.
  template <auto F>
  Class& method(const char* name, std::initializer_list<const char*> names, const char* sig, const char* doc) {
    set_params<F>(name, names, 1);
    add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<T, F, true>)),
               METH_FASTCALL | METH_KEYWORDS, sig, doc);
    return *this;
  }

  template <auto F>
  Class& static_method(const char* name, std::initializer_list<const char*> names, const char* sig, const char* doc) {
    set_params<F>(name, names, 0);
    add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<T, F, false>)),
               METH_FASTCALL | METH_KEYWORDS | METH_STATIC, sig, doc);
    return *this;
  }

  template <auto Get>
  Class& property(const char* name, const char* doc = nullptr) {
    getset_.push_back({name, &getter<Get>, nullptr, doc, nullptr});
    return *this;
  }

  template <auto Get, auto Set>
  Class& property(const char* name, const char* doc = nullptr) {
    getset_.push_back({name, &getter<Get>, &setter<Set>, doc, const_cast<char*>(name)});
    return *this;
  }

  template <auto F>
  Class& str() {
    slot(Py_tp_str, reinterpret_cast<void*>(&text_slot<F>));
    return *this;
  }
  template <auto F>
  Class& repr() {
    slot(Py_tp_repr, reinterpret_cast<void*>(&text_slot<F>));
    return *this;
  }
  // F returns the 64-bit stable hash; -1 is reported as -2.
  template <auto F>
  Class& hash() {
    slot(Py_tp_hash, reinterpret_cast<void*>(&hash_slot<F>));
    return *this;
  }
  // == and != from T's operator==; ordering operators give NotImplemented.
  Class& eq() {
    slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcmp<false>));
    return *this;
  }
  // All six comparisons from T's operator<=>.
  Class& ordered() {
    slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcmp<true>));
    return *this;
  }
  template <auto F>
  Class& len() {
    slot(Py_mp_length, reinterpret_cast<void*>(&len_slot<F>));
    return *this;
  }
  // key: the name conversion errors give the index argument. With a
  // docstring, the slot is also listed as a method carrying it (as for call).
  template <auto F>
  Class& getitem(const char* key = "idx", const char* doc = nullptr) {
    Meta<F>::params.names = {key};
    slot(Py_mp_subscript, reinterpret_cast<void*>(&getitem_slot<F>));
    if (doc != nullptr) {
      add_method("__getitem__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&getitem_slot<F>)),
                 METH_O | METH_COEXIST, (std::string("($self, ") + key + ", /)").c_str(), doc);
    }
    return *this;
  }
  // iter(x) through the sequence protocol: x[0], x[1], ... until F raises
  // IndexError. F is the getitem function; only iteration uses these slots
  // (an explicit __iter__, so that static typing sees an iterable too).
  template <auto F>
  Class& iterable() {
    slot(Py_sq_item, reinterpret_cast<void*>(&sq_item_slot<F>));
    slot(Py_tp_iter, reinterpret_cast<void*>(&PySeqIter_New));
    return *this;
  }
  template <auto F>
  Class& setitem(const char* key = "idx", const char* doc = nullptr) {
    Meta<F>::params.names = {key};
    slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&setitem_slot<F>));
    if (doc != nullptr) {
      add_method("__setitem__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&setitem_method<F>)),
                 METH_VARARGS | METH_COEXIST, (std::string("($self, ") + key + ", value, /)").c_str(), doc);
    }
    return *this;
  }
  // a + b with both operands of this class; NotImplemented otherwise.
  template <auto F>
  Class& add() {
    slot(Py_nb_add, reinterpret_cast<void*>(&add_slot<F>));
    return *this;
  }
  template <auto F>
  Class& imul(const char* doc = nullptr) {
    slot(Py_nb_inplace_multiply, reinterpret_cast<void*>(&imul_slot<F>));
    if (doc != nullptr) {
      add_method("__imul__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&imul_slot<F>)),
                 METH_O | METH_COEXIST, "($self, value, /)", doc);
    }
    return *this;
  }
  // F(const T&, PyObject* args_tuple) -> PyObject* (new reference); keywords refused.
  // With a docstring, __call__ is also listed as a method so that it shows the
  // text signature and the docstring; calls still go through the slot.
  template <auto F>
  Class& call(const char* sig = nullptr, const char* doc = nullptr) {
    slot(Py_tp_call, reinterpret_cast<void*>(&call_slot<F>));
    if (doc != nullptr) {
      add_method("__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_slot<F>)),
                 METH_VARARGS | METH_KEYWORDS | METH_COEXIST, sig, doc);
    }
    return *this;
  }

  PyTypeObject* type() {
    if (ClassSlot<T>::type != nullptr) return ClassSlot<T>::type;
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
    slots.push_back({Py_tp_methods, methods_.data()});
    slots.push_back({Py_tp_getset, getset_.data()});
    PyTypeObject* t = create_type(name_, doc_, sizeof(Obj<T>), instantiable_, slots);
    methods_.pop_back();
    getset_.pop_back();
    if (t == nullptr) throw PyErrSet();  // reported now, retried on the next request
    ClassSlot<T>::type = t;
    return t;
  }

 private:
  template <auto F>
  void set_params(const char* fname, std::initializer_list<const char*> names, std::size_t skip) {
    Params& p = Meta<F>::params;
    p.fname = fname;
    p.names.assign(names.begin(), names.end());
    p.required = required_count<decltype(F)>(skip);
  }

  void add_method(const char* name, PyCFunction f, int flags, const char* sig, const char* doc) {
    docs_.push_back(std::string(name) + sig + "\n--\n\n" + doc);
    methods_.push_back({name, f, flags, docs_.back().c_str()});
  }

  void slot(int id, void* f) { slots_.push_back({id, f}); }

  static Obj<T>* self_obj(PyObject* o) { return reinterpret_cast<Obj<T>*>(o); }

  template <auto Ctor>
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      using Sig = FnSig<decltype(Ctor)>;
      const Params& p = Meta<Ctor>::params;
      // Lay the arguments out as in a vectorcall.
      std::vector<PyObject*> flat;
      const Py_ssize_t npos = PyTuple_GET_SIZE(args);
      for (Py_ssize_t i = 0; i < npos; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
      Ref kwnames;
      std::vector<Ref> kwvalues;
      if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        // The values are held here: converting one runs Python code that
        // could otherwise change the dict under the borrowed pointers.
        kwvalues.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
        while (PyDict_Next(kwargs, &pos, &k, &v)) {
          PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(k));
          kwvalues.push_back(Ref::borrow(v));
          flat.push_back(v);
        }
      }
      std::array<PyObject*, Sig::arity + 1> slots{};
      parse_args(p, flat.data(), static_cast<std::size_t>(npos), kwnames.get(), slots.data());
      T value = call_converted<typename Sig::Args, 0>(
          p, slots.data(), [&](auto&&... a) { return Ctor(std::forward<decltype(a)>(a)...); },
          std::make_index_sequence<Sig::arity>{});
      PyObject* o = type->tp_alloc(type, 0);
      if (o == nullptr) throw PyErrSet();
      self_obj(o)->borrow = 0;
      new (&self_obj(o)->value) T(std::move(value));
      return o;
    });
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    self_obj(self)->value.~T();
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  template <auto Get>
  static PyObject* getter(PyObject* self, void*) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      SharedBorrow b(self_obj(self)->borrow);
      return result_to_py<typename FnSig<decltype(Get)>::Ret>(
          [&]() -> decltype(auto) { return Get(self_obj(self)->value); });
    });
  }

  template <auto Set>
  static int setter(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    return translate<int>(-1, [&]() -> int {
      PythonCallScope scope;
      using V = std::tuple_element_t<1, typename FnSig<decltype(Set)>::Args>;
      auto arg = make_arg<V>(value, static_cast<const char*>(closure));
      MutBorrow b(self_obj(self)->borrow);
      Set(self_obj(self)->value, arg.get());
      return 0;
    });
  }

  template <auto F>
  static PyObject* text_slot(PyObject* self) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      SharedBorrow b(self_obj(self)->borrow);
      return to_py(F(self_obj(self)->value)).release();
    });
  }

  template <auto F>
  static Py_hash_t hash_slot(PyObject* self) {
    return translate<Py_hash_t>(-1, [&]() -> Py_hash_t {
      PythonCallScope scope;
      SharedBorrow b(self_obj(self)->borrow);
      return static_cast<Py_hash_t>(vk::python_hash(F(self_obj(self)->value)));
    });
  }

  template <bool Ordered>
  static PyObject* richcmp(PyObject* a, PyObject* b, int op) {
    if (!Convert<T>::is(a) || !Convert<T>::is(b)) Py_RETURN_NOTIMPLEMENTED;
    if (!Ordered && op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      SharedBorrow ba(self_obj(a)->borrow);
      SharedBorrow bb(self_obj(b)->borrow);
      const T& x = self_obj(a)->value;
      const T& y = self_obj(b)->value;
      bool r = false;
      if constexpr (Ordered) {
        auto c = x <=> y;
        switch (op) {
          case Py_LT: r = c < 0; break;
          case Py_LE: r = c <= 0; break;
          case Py_EQ: r = c == 0; break;
          case Py_NE: r = c != 0; break;
          case Py_GT: r = c > 0; break;
          default: r = c >= 0; break;
        }
      } else {
        r = (op == Py_EQ) == (x == y);
      }
      return PyBool_FromLong(r ? 1 : 0);
    });
  }

  template <auto F>
  static Py_ssize_t len_slot(PyObject* self) {
    return translate<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
      PythonCallScope scope;
      SharedBorrow b(self_obj(self)->borrow);
      return static_cast<Py_ssize_t>(F(self_obj(self)->value));
    });
  }

  template <auto F>
  static PyObject* getitem_slot(PyObject* self, PyObject* key) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      using K = std::tuple_element_t<1, typename FnSig<decltype(F)>::Args>;
      auto k = make_arg<K>(key, Meta<F>::params.names.empty() ? "idx" : Meta<F>::params.names[0]);
      SharedBorrow b(self_obj(self)->borrow);
      return result_to_py<typename FnSig<decltype(F)>::Ret>(
          [&]() -> decltype(auto) { return F(self_obj(self)->value, k.get()); });
    });
  }

  template <auto F>
  static PyObject* sq_item_slot(PyObject* self, Py_ssize_t i) {
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return getitem_slot<F>(self, key.get());
  }

  template <auto F>
  static int setitem_slot(PyObject* self, PyObject* key, PyObject* value) {
    if (value == nullptr) {
      PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
      return -1;
    }
    return translate<int>(-1, [&]() -> int {
      PythonCallScope scope;
      using Args = typename FnSig<decltype(F)>::Args;
      auto k = make_arg<std::tuple_element_t<1, Args>>(
          key, Meta<F>::params.names.empty() ? "idx" : Meta<F>::params.names[0]);
      auto v = make_arg<std::tuple_element_t<2, Args>>(value, "value");
      MutBorrow b(self_obj(self)->borrow);
      F(self_obj(self)->value, k.get(), v.get());
      return 0;
    });
  }

  // __setitem__ called as a method: (key, value).
  template <auto F>
  static PyObject* setitem_method(PyObject* self, PyObject* args) {
    PyObject *key, *value;
    if (!PyArg_UnpackTuple(args, "__setitem__", 2, 2, &key, &value)) return nullptr;
    if (setitem_slot<F>(self, key, value) < 0) return nullptr;
    Py_RETURN_NONE;
  }

  template <auto F>
  static PyObject* add_slot(PyObject* a, PyObject* b) {
    if (!Convert<T>::is(a) || !Convert<T>::is(b)) Py_RETURN_NOTIMPLEMENTED;
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      SharedBorrow ba(self_obj(a)->borrow);
      SharedBorrow bb(self_obj(b)->borrow);
      return to_py(F(self_obj(a)->value, self_obj(b)->value)).release();
    });
  }

  template <auto F>
  static PyObject* imul_slot(PyObject* self, PyObject* other) {
    if (!Convert<T>::is(self)) Py_RETURN_NOTIMPLEMENTED;
    // An operand of another class is not ours to handle: Python then raises
    // its usual unsupported-operand TypeError.
    using Operand = std::remove_cvref_t<std::tuple_element_t<1, typename FnSig<decltype(F)>::Args>>;
    if constexpr (is_wrapped_v<Operand>) {
      if (!Convert<Operand>::is(other)) Py_RETURN_NOTIMPLEMENTED;
    }
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      using V = std::tuple_element_t<1, typename FnSig<decltype(F)>::Args>;
      auto v = make_arg<V>(other, "other");
      MutBorrow b(self_obj(self)->borrow);
      F(self_obj(self)->value, v.get());
      return Py_NewRef(self);
    });
  }

  template <auto F>
  static PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
      PythonCallScope scope;
      if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)
        raise(PyExc_TypeError, std::string(ClassSlot<T>::name) + "() takes no keyword arguments");
      SharedBorrow b(self_obj(self)->borrow);
      return F(self_obj(self)->value, args);
    });
  }

  const char* name_;
  std::string doc_;
  bool instantiable_ = false;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::deque<std::string> docs_;
};

}  // namespace bind
