// Property setters of the native symbolic nodes' state: a reference that
// takes any value (None empties it) and a flag that takes a bool (or a
// NumPy bool scalar). `Place(self)` finds the stored field; each setter
// runs under the property's write hold (entry.hpp, property_set).
#pragma once
#include <Python.h>

#include <utility>

#include "../args.hpp"
#include "../ref.hpp"

namespace vn::symbolic {

template <Ref& (*Place)(PyObject*) noexcept>
struct SetAnyRef {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    out = Ref::borrow(v == Py_None ? nullptr : v);
    return true;
  }
  static void store(PyObject* self, Ref& v) noexcept { std::swap(Place(self), v); }
  static int after(PyObject*) noexcept { return 0; }
};

template <bool& (*Place)(PyObject*) noexcept>
struct SetBoolFlag {
  using Value = bool;
  static bool prepare(PyObject* v, bool& out) noexcept {
    int b = strict_bool_arg("v", v);
    out = b > 0;
    return b >= 0;
  }
  static void store(PyObject* self, bool& v) noexcept { Place(self) = v; }
  static int after(PyObject*) noexcept { return 0; }
};

}  // namespace vn::symbolic
