// Declarative entry points. One declaration per entry point names its
// parameters and binds them into a named struct of borrowed pointers; the
// same declaration yields the docstring's text signature, and the entry's
// wrapper takes the receiver's hold and calls the implementation behind the
// C++ exception boundary (nomem.hpp). The same boundary covers properties,
// constructors and type slots (`slot_def`).
//
//   struct ParseArgs { PyObject* path_str; PyObject* parent; };
//   constexpr Arg<ParseArgs> kParseArgs[] = {{{"path_str", true}, &ParseArgs::path_str},
//                                            {{"parent", false, "None"}, &ParseArgs::parent}};
//   const Entry<ParseArgs> kParse{"KeyPath.parse", kParseArgs, 2};
//   PyObject* parse(PyObject* cls, ParseArgs& a);
//   ... method<kParse, parse>("parse", METH_CLASS, "$type", "Parse a path.") ...
#pragma once
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "args.hpp"
#include "hold.hpp"
#include "messages.hpp"
#include "nomem.hpp"

namespace vn {

// One parameter: its declaration and the field of the named struct it binds.
template <class A>
struct Arg {
  Param param;  // first, so that a table of Args is read as Params (Signature::stride)
  PyObject* A::*field;
};

// The most parameters one entry declares (each has a bit in the binding plan).
inline constexpr int kMaxParams = 56;

template <class A>
struct Entry {
  template <size_t N>
  constexpr Entry(const char* fname, const Arg<A> (&args)[N], int npositional, bool varargs = false,
        bool varkw = false) noexcept
      : sig{fname, &args[0].param, static_cast<int>(N), npositional, varargs, varkw, sizeof(Arg<A>)},
        args_(args) {
    static_assert(N <= kMaxParams, "too many parameters for one entry");
    static_assert(std::is_standard_layout_v<Arg<A>>, "a table of Args is read as Params");
  }
  // An entry without parameters (extras only, when varargs / varkw).
  constexpr Entry(const char* fname, bool varargs = false, bool varkw = false) noexcept
      : sig{fname, nullptr, 0, 0, varargs, varkw, sizeof(Arg<A>)}, args_(nullptr) {}

  // Binds a vectorcall; absent arguments are null. False with TypeError set.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, A& out,
            ParsedExtras* extras = nullptr) const noexcept {
    if constexpr (!std::is_empty_v<A>) {
      uint64_t plan = plan_of();
      if (plan & kDirect) {
        PyObject** fields = reinterpret_cast<PyObject**>(&out);
        if (!kwnames && positional_only_call_fits(plan, nargs)) {
          // Positional arguments alone, covering every required parameter:
          // nothing to match by name and nothing to report.
          for (int i = 0; i < sig.nparams; ++i) fields[i] = i < nargs ? args[i] : nullptr;
          drop_nones(fields, plan);
          return true;
        }
        if (!parse_args(sig, args, nargs, kwnames, fields, extras)) return false;
        drop_nones(fields, plan);
        return true;
      }
    }
    PyObject* raw[kMaxParams];
    if (!parse_args(sig, args, nargs, kwnames, raw, extras)) return false;
    scatter(raw, out);
    return true;
  }
  // Binds a tp_new / tp_init style call.
  bool bind_tuple(PyObject* args, PyObject* kwargs, A& out, ParsedExtras* extras = nullptr) const noexcept {
    PyObject* raw[kMaxParams];
    if (!parse_args_tuple(sig, args, kwargs, raw, extras)) return false;
    scatter(raw, out);
    return true;
  }

  Signature sig;

 private:
  // The binding plan, worked out on first use: whether the struct lists the
  // parameters' fields first and in parameter order (then the parser writes
  // straight into it), which parameters bind None as absent (a bit each),
  // and how many leading arguments a call by position alone must supply (up
  // to the last required parameter).
  static constexpr uint64_t kKnown = 1ull << 63, kDirect = 1ull << 62, kNoneMask = (1ull << kMaxParams) - 1;
  static constexpr int kRequiredShift = kMaxParams;
  static_assert(kRequiredShift + 6 <= 62 && kMaxParams < 64, "the plan's fields fit below its flags");
  bool positional_only_call_fits(uint64_t plan, Py_ssize_t nargs) const noexcept {
    Py_ssize_t required = static_cast<Py_ssize_t>((plan >> kRequiredShift) & 63);
    return !sig.varargs && nargs >= required && nargs <= sig.npositional;
  }
  uint64_t plan_of() const noexcept {
    uint64_t plan = plan_.load(std::memory_order_relaxed);
    if (plan & kKnown) return plan;
    plan = kKnown;
    if constexpr (std::is_standard_layout_v<A>) {
      A probe{};
      const char* base = reinterpret_cast<const char*>(&probe);
      bool direct = true;
      for (int i = 0; i < sig.nparams; ++i) {
        const char* at = reinterpret_cast<const char*>(&(probe.*(args_[i].field)));
        direct = direct && at - base == static_cast<ptrdiff_t>(i * sizeof(PyObject*));
      }
      if (direct) plan |= kDirect;
    }
    uint64_t required = 0;
    for (int i = 0; i < sig.nparams; ++i) {
      if (args_[i].param.none_is_absent) plan |= 1ull << i;
      if (args_[i].param.required) required = static_cast<uint64_t>(i) + 1;
    }
    plan |= required << kRequiredShift;
    plan_.store(plan, std::memory_order_relaxed);
    return plan;
  }
  static void drop_nones(PyObject** fields, uint64_t plan) noexcept {
    for (uint64_t mask = plan & kNoneMask; mask; mask &= mask - 1) {
      PyObject*& f = fields[__builtin_ctzll(mask)];
      if (f == Py_None) f = nullptr;
    }
  }
  void scatter(PyObject* const* raw, A& out) const noexcept {
    if constexpr (std::is_empty_v<A>) return;
    for (int i = 0; i < sig.nparams; ++i) {
      const Arg<A>& arg = args_[i];
      out.*(arg.field) = arg.param.none_is_absent && raw[i] == Py_None ? nullptr : raw[i];
    }
  }
  const Arg<A>* args_;
  mutable std::atomic<uint64_t> plan_{0};
};

// The named struct of an entry without parameters.
struct NoArgs {};

// "{name}({receiver}, params)\n--\n\n{summary}": the docstring from which the
// interpreter derives the text signature. Made once per entry and kept for
// the process; on allocation failure the summary alone.
const char* signature_doc(const Signature& sig, const char* name, const char* receiver,
                          const char* summary) noexcept;

// The receiver's hold for an entry: none, or a mode and conflict policy
// over the counter that `Of` finds in the receiver.
struct NoHold {
  struct Guard {
    explicit operator bool() const noexcept { return true; }
  };
  static Guard take(PyObject*) noexcept { return {}; }
};

template <HoldMode M, HoldPolicy P, HoldCounter& (*Of)(PyObject*)>
struct HoldOn {
  static Hold take(PyObject* self) noexcept { return Hold(Of(self), M, P); }
};

namespace detail {
template <class A, auto Impl>
PyObject* call_impl(PyObject* self, A& a, ParsedExtras& extras) {
  if constexpr (std::is_invocable_v<decltype(Impl), PyObject*, A&, ParsedExtras&>) {
    return Impl(self, a, extras);
  } else {
    return Impl(self, a);
  }
}
}  // namespace detail

// The METH_FASTCALL | METH_KEYWORDS function of an entry. `Impl` is
// `PyObject* (PyObject* self, A& args)`, or with `ParsedExtras&` last when
// the entry collects *args / **kwargs.
template <class A, const Entry<A>& E, auto Impl, class H = NoHold>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  A a{};
  ParsedExtras extras;
  if (!E.bind(args, nargs, kwnames, a, &extras)) return nullptr;
  auto hold = H::take(self);
  if (!hold) return nullptr;
  return guarded<PyObject*>(nullptr, msg::kPanicInMethod,
                            [&] { return detail::call_impl<A, Impl>(self, a, extras); });
}

// A method-table row for an entry. `flags` adds METH_CLASS / METH_STATIC;
// `receiver` is the text-signature receiver ("$self", "$cls", "$module, /"...) or null.
template <class A, const Entry<A>& E, auto Impl, class H = NoHold>
PyMethodDef method_def(const char* name, int flags, const char* receiver, const char* summary) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall<A, E, Impl, H>)),
          METH_FASTCALL | METH_KEYWORDS | flags, signature_doc(E.sig, name, receiver, summary)};
}

// A module-function row named after its entry.
template <class A, const Entry<A>& E, auto Impl>
PyMethodDef module_def(const char* summary) noexcept {
  return method_def<A, E, Impl>(E.sig.fname, 0, "$module, /", summary);
}

// A read-only property: `Impl(self)` runs under the receiver's hold `H`.
template <auto Impl, class H = NoHold>
PyObject* property_get(PyObject* self, void*) {
  // Attribute reads do not count against the recursion limit by themselves,
  // and a getter may read the same property of a child.
  if (Py_EnterRecursiveCall(" while reading a property")) return nullptr;
  PyObject* r = nullptr;
  {
    auto hold = H::take(self);
    if (hold) r = guarded<PyObject*>(nullptr, msg::kPanicInProperty, [&] { return Impl(self); });
  }
  Py_LeaveRecursiveCall();
  return r;
}

template <auto Impl, class H = NoHold>
constexpr PyGetSetDef property_def(const char* name, const char* doc) noexcept {
  return {name, property_get<Impl, H>, nullptr, doc, nullptr};
}

// A property setter, declared by `S`:
//   using Value = ...;                                   the converted value
//   static bool prepare(PyObject* v, Value& out);        before any hold: false with the error set
//   static void store(PyObject* self, Value& v);         under the hold `H`: swaps `v` in
//   static int after(PyObject* self);                    once the hold is given up: 0 / -1
// What `store` leaves in `v` (the old value) is released after the hold,
// since freeing it may run Python code. The attribute cannot be deleted.
template <class S, class H>
int property_set(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, msg::kNoDeleter);
    return -1;
  }
  return guarded(-1, msg::kPanicInProperty, [&] {
    typename S::Value v{};
    if (!S::prepare(value, v)) return -1;
    {
      auto hold = H::take(self);
      if (!hold) return -1;
      S::store(self, v);
    }
    return S::after(self);
  });
}

// A read-write property: the getter `Get` under `GetHold`, the setter `S` under `SetHold`.
template <auto Get, class GetHold, class S, class SetHold>
constexpr PyGetSetDef property_def(const char* name, const char* doc) noexcept {
  return {name, property_get<Get, GetHold>, property_set<S, SetHold>, doc, nullptr};
}

// The tp_new and vectorcall entries of a class whose instances are made by
// `Construct(type, args)` for the class being instantiated (a subclass too).
template <class A, const Entry<A>& E, PyObject* (*Construct)(PyTypeObject* type, A& args)>
struct Constructor {
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    A a{};
    if (!E.bind_tuple(args, kwargs, a)) return nullptr;
    return guarded<PyObject*>(nullptr, msg::kPanicInConstructor, [&] { return Construct(type, a); });
  }
  // Called for the class itself only: subclasses go through tp_new.
  static PyObject* vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    A a{};
    if (!E.bind(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    return guarded<PyObject*>(nullptr, msg::kPanicInConstructor,
                              [&] { return Construct(reinterpret_cast<PyTypeObject*>(type), a); });
  }
};

// A METH_NOARGS method row for `Fn(self, unused)`, behind the boundary.
template <PyCFunction Fn>
PyMethodDef noargs_def(const char* name, const char* doc) noexcept {
  return {name, bounded<msg::kPanicInMethod, Fn>, METH_NOARGS, doc};
}

// A read-only property row for the getter `Fn(self, closure)` (closure
// null), behind the boundary; unlike property_def it takes no hold and no
// recursion check.
template <getter Fn>
constexpr PyGetSetDef getter_def(const char* name, const char* doc) noexcept {
  return {name, bounded<msg::kPanicInProperty, Fn>, nullptr, doc, nullptr};
}

// A type-slot row: `Fn` (the function the slot `Id` takes) behind the
// boundary, a panic reading "panic in native slot".
template <int Id, auto Fn>
PyType_Slot slot_def() noexcept {
  return {Id, reinterpret_cast<void*>(bounded<msg::kPanicInSlot, Fn>)};
}

}  // namespace vn
