// The type factory: every native class is declared once, as a ClassDef, and
// made into a heap type on first use. The description covers the object's
// size, its owned references (released on free, reported to the collector
// of a collected class, optionally shown as read-only properties), whether
// Python code may subclass it, its base, its class attributes and its
// remaining slots. Construction honours subtypes: instances are allocated
// from the class being instantiated.
#pragma once
#include <Python.h>

#include <cstddef>
#include <span>

#include "set_once.hpp"

namespace vn {

// One owned reference of an object: a vn::Ref at `offset`.
struct OwnedRef {
  Py_ssize_t offset;
  // A read-only property returning the reference (None while it is empty),
  // or nullptr for none.
  const char* property = nullptr;
  const char* doc = nullptr;
};

// Offset of a Ref member, for an OwnedRef table.
#define VN_OWNED(Type, member) static_cast<Py_ssize_t>(offsetof(Type, member))

struct ClassDef {
  const char* name;  // dotted: module, then class name
  const char* doc;   // may begin with a text signature ("Name(params)\n--\n\n")
  Py_ssize_t basicsize;
  Py_ssize_t itemsize = 0;
  bool subclassable = false;
  // Collected by the garbage collector: traverse and clear cover `owned`.
  bool gc = false;
  std::span<const OwnedRef> owned = {};
  // Releases what the object holds besides `owned` (C++ state, inline
  // items); runs before the owned references are released.
  void (*destroy)(PyObject* self) = nullptr;
  const PyType_Slot* slots = nullptr;  // further slots, ending with {0, nullptr}
  PyTypeObject* (*base)() = nullptr;   // the base class, or nullptr for object
  int (*init_class)(PyTypeObject* type) = nullptr;  // class attributes
  // A collected class's references beyond `owned` (C++ state): reported to
  // the collector after `owned`, and dropped on clear before `owned`.
  int (*traverse_extra)(PyObject* self, visitproc visit, void* arg) = nullptr;
  void (*clear_extra)(PyObject* self) = nullptr;
  // Whether freeing this instance can free nothing that frees further
  // objects (it holds only plain values such as strs and ints). Such a free
  // skips the nested-free accounting below. Null: every free is accounted.
  bool (*frees_no_chain)(PyObject* self) = nullptr;
};

namespace detail {
// Freeing an untracked object may free the next one from inside its own
// dealloc; the interpreter's trashcan bounds that only for collected types.
// Past a fixed depth of nested frees on the thread, an untracked object's
// free is queued and the outermost free on the thread runs the queue, so a
// long chain of objects frees in bounded stack. Returns true when `self`
// was queued.
bool defer_free(PyObject* self, destructor free_now) noexcept;
// Ends a free begun when defer_free returned false.
void end_free() noexcept;

PyTypeObject* make_class(const ClassDef& def, destructor dealloc, traverseproc traverse,
                         inquiry clear) noexcept;
void release_owned(const ClassDef& def, PyObject* self) noexcept;
int visit_owned(const ClassDef& def, PyObject* self, visitproc visit, void* arg) noexcept;
}  // namespace detail

// The class described by `Def`, made once per process on first use.
template <const ClassDef& Def>
struct NativeClass {
  static PyTypeObject* type() noexcept {
    if (PyObject* t = cell_.get()) return reinterpret_cast<PyTypeObject*>(t);
    PyTypeObject* t = detail::make_class(Def, dealloc, Def.gc ? traverse : nullptr,
                                         Def.gc ? clear : nullptr);
    if (!t) return nullptr;
    return reinterpret_cast<PyTypeObject*>(cell_.offer(Ref::steal(reinterpret_cast<PyObject*>(t))));
  }
  // Exact class, or also a subclass.
  static bool exact(PyObject* o) noexcept { return Py_IS_TYPE(o, cell_type()); }
  static bool check(PyObject* o) noexcept {
    PyTypeObject* t = cell_type();
    return t && PyObject_TypeCheck(o, t);
  }
  // A zero-filled instance of `type` (the class or a subclass), or nullptr
  // with MemoryError.
  static PyObject* alloc(PyTypeObject* type, Py_ssize_t nitems = 0) noexcept {
    return type->tp_alloc(type, nitems);
  }
  static PyObject* alloc(Py_ssize_t nitems = 0) noexcept {
    PyTypeObject* t = type();
    return t ? alloc(t, nitems) : nullptr;
  }
  static int add_to(PyObject* module) noexcept {
    PyTypeObject* t = type();
    return t ? PyModule_AddType(module, t) : -1;
  }

 private:
  static PyTypeObject* cell_type() noexcept { return reinterpret_cast<PyTypeObject*>(cell_.get()); }
  static void dealloc(PyObject* self) {
    // Collected instances (of collected classes or their Python subclasses)
    // go through the interpreter's own trashcan.
    if (PyType_IS_GC(Py_TYPE(self))) return free_now(self);
    if (Def.frees_no_chain && Def.frees_no_chain(self)) return free_now(self);
    if (detail::defer_free(self, free_now)) return;
    free_now(self);
    detail::end_free();
  }
  static void free_now(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    if (Def.destroy) Def.destroy(self);
    detail::release_owned(Def, self);
    tp->tp_free(self);
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (int r = detail::visit_owned(Def, self, visit, arg)) return r;
    return Def.traverse_extra ? Def.traverse_extra(self, visit, arg) : 0;
  }
  static int clear(PyObject* self) {
    if (Def.clear_extra) Def.clear_extra(self);
    detail::release_owned(Def, self);
    return 0;
  }
  static inline SetOnceObj cell_;
};

// Sets a class attribute even on an immutable type (used while building it).
int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept;

}  // namespace vn
