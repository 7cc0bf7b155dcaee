// Classes made at run time from a description: a name, a base and a number
// of pointer cells the class adds after its base's instance, all known only
// when the program runs (record types), with the factory's dealloc,
// traverse and clear.
#pragma once
#include <Python.h>

#include <span>

namespace vn {

struct RuntimeClassDesc {
  const char* name;           // dotted: module, then class name (copied)
  const char* doc = nullptr;  // copied
  // object when null; else object, a built-in class, a factory class or a
  // run-time class (not a Python subclass of one).
  PyTypeObject* base = nullptr;
  // The pointer cells the class lays after the base's basic size. Each holds
  // a strong reference or is null; a fresh instance has them all null.
  Py_ssize_t cells = 0;
  // The index of the cell that heads the weak-reference list, or -1 for
  // none. That cell is the interpreter's: never reported nor released.
  Py_ssize_t weaklist_cell = -1;
  bool subclassable = true;
  // Collected by the garbage collector (always, over a collected base).
  bool gc = true;
  // Further slots, ending with {0, nullptr}; not dealloc, traverse, clear,
  // doc, members nor token. Tables they point to must outlive the class
  // (get-set and method tables are read for as long as it lives).
  const PyType_Slot* slots = nullptr;
};

// A new class made from `desc` (new reference), or nullptr with the error
// set. Its instances free their cells, then their base's parts (the
// factory layers under it, then the built-in base). Construction is the
// base's: `object` gives instances with every cell null.
PyObject* make_runtime_class(const RuntimeClassDesc& desc) noexcept;

// The cells of `self`, an instance of a run-time class or a subclass: the
// cells of every run-time class in its chain of bases, lowest first
// (including a weak-reference cell).
std::span<PyObject*> runtime_cells(PyObject* self) noexcept;

}  // namespace vn
