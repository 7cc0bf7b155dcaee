// The per-class metadata cache that the object and record units share: a
// native box class that holds one shared, immutable metadata record and
// cannot be made from Python, and the read of a class's record from the
// class's own dict (never from a base class), built and stored there on
// first use.
#pragma once
#include <Python.h>

#include <memory>
#include <utility>

#include "../../names.hpp"
#include "../../ref.hpp"
#include "../../types.hpp"
#include "messages.hpp"

namespace vn::symbolic::object {

// `Traits` gives `Meta` (the record), `kName` (the box class's dotted name)
// and `kDoc`.
template <class Traits>
class MetaCache {
 public:
  using Ptr = std::shared_ptr<const typename Traits::Meta>;

  static PyTypeObject* type() noexcept { return Class::type(); }
  static int add_to(PyObject* module) noexcept { return Class::add_to(module); }

  // The record kept on `cls` under `key`: read from the class's own dict,
  // or made by `build(cls, out)` (1 with `out` set, 0 when the class has
  // none, -1 with the error set) and stored there. 1 with `out` set, 0 when
  // `build` found none, -1 with the error set.
  template <class Build>
  static int of(PyTypeObject* cls, Name key, Ptr& out, Build&& build) noexcept {
    PyObject* name = interned(key);
    Ref dict = Ref::steal(name ? PyType_GetDict(cls) : nullptr);
    if (!dict) return -1;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.get(), name, &found) < 0) return -1;
    Ref entry = Ref::steal(found);
    if (entry && Class::check(entry.get())) {
      out = box(entry.get())->meta;
      return 1;
    }
    auto* pcls = reinterpret_cast<PyObject*>(cls);
    Ptr meta;
    int built = build(pcls, meta);
    if (built <= 0) return built;
    Ref wrapper = Ref::steal(Class::alloc());
    if (!wrapper) return -1;
    box(wrapper.get())->meta = meta;
    if (PyObject_SetAttr(pcls, name, wrapper.get()) < 0) return -1;
    out = std::move(meta);
    return 1;
  }

 private:
  struct Box {
    PyObject_HEAD
    Ptr meta;
  };
  static Box* box(PyObject* o) noexcept { return reinterpret_cast<Box*>(o); }

  static PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, msg::kNoConstructor, type->tp_name);
    return nullptr;
  }

  static inline PyType_Slot slots_[] = {{Py_tp_new, reinterpret_cast<void*>(refuse_new)}, {0, nullptr}};
  static inline const ClassDef def_{
      .name = Traits::kName,
      .doc = Traits::kDoc,
      .basicsize = sizeof(Box),
      .slots = slots_,
  };
  using Class = NativeClass<def_, &Box::meta>;
};

}  // namespace vn::symbolic::object
