// Field writes of a SymObject: the attribute-write slot, the write
// classification, the gated symbolic store (also the method
// `store_symbolic_field`) and the write core shared with the no-check write.
#pragma once
#include <Python.h>

#include <span>

#include "../../ref.hpp"

namespace vn::symbolic::object::field_write {

// Which attribute writes are symbolic field writes.
struct WriteClass {
  Ref field;   // empty for none
  Ref schema;  // the class schema from the construct metadata
  bool symbolic = false;
  bool topo = false;
};
int classify_write(PyObject* cls, PyObject* name, PyObject* text, WriteClass& out) noexcept;

// What one write reads of the object; `blank` when it has no fields yet.
struct WriteCtx {
  Ref path;    // empty for none
  Ref fields;  // the inline field dict
  PyObject* schema = nullptr;
  bool allow_partial = false;
  bool topo = false;
  bool blank = true;
};
int write_ctx(PyObject* obj, bool enable_topo, PyObject* schema, WriteCtx& out) noexcept;

// The write core without gates and notification: 0 with `update` set (empty
// when nothing changed), or -1.
int inline_write_field(PyObject* obj, PyObject* name, PyObject* value, PyObject* field, const WriteCtx& ctx,
                       Ref& update) noexcept;

// The gated symbolic store with its notification. 0, or -1.
int store_symbolic_field(PyObject* obj, PyObject* cls, PyObject* name, PyObject* value, PyObject* field,
                         bool enable_topo, PyObject* schema) noexcept;

// The attribute-write slot.
int setattro(PyObject* obj, PyObject* name, PyObject* value);

// SymObject's method `store_symbolic_field`.
std::span<const PyMethodDef> object_methods() noexcept;

}  // namespace vn::symbolic::object::field_write
