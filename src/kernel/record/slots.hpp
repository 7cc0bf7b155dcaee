// Record field descriptors: the per-field closure, the native get-set
// entries of a record type and their read and write rules, and the baking
// of per-class facts into a type's own descriptors.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vn::kernel::record::slots {

// Whether the record has reserved cells, and whether the view cell exists.
enum Mode : uint8_t { kNoReserved = 0, kNoView = 1, kWithView = 2 };

// The closure of one field's descriptor; made with its type and never freed.
struct FieldMeta {
  Py_ssize_t offset;  // byte offset of the field's cell
  PyObject* name;     // interned; held by the type's record and by the descriptor
  uint8_t mode;
  std::atomic<bool> enable_topo;
  std::atomic<bool> non_symbolic{false};
};

// The descriptor table of a new record type: one entry per field (names
// and offsets in order), then "__weakref__" when `weakref`, then the
// terminator. Kept for the process. Null with the error set.
PyGetSetDef* make_table(PyObject* const* names, const Py_ssize_t* offsets, Py_ssize_t n, Mode mode,
                        bool enable_topo, bool weakref) noexcept;

// The field read: the view (for a record with one), else the cell, then
// the inferential resolution. `inst` is an instance of the descriptor's
// type. A new reference, or nullptr with the error set.
PyObject* field_get_body(PyObject* inst, const FieldMeta& meta);

// The meta of `descr` when it is a field descriptor of a record type that
// `inst` is an instance of, else null.
const FieldMeta* meta_for(PyObject* descr, PyObject* inst) noexcept;

// AttributeError "'{}' object has no attribute '{}'"; returns nullptr.
PyObject* missing_attribute_error(PyObject* inst, PyObject* name) noexcept;

// The object layer's error for an inferential value in a field of a record
// whose class keeps no tree (`topo=False`): raises, returns nullptr. The
// object's registration offers it; the first offer stays.
using InferentialRefusal = PyObject* (*)(PyObject* inst, PyObject* name) noexcept;
void offer_inferential_refusal(InferentialRefusal fn) noexcept;

// Baking into the own descriptors of `type` (never inherited ones).
void set_enable_topo(PyTypeObject* type, bool enable_topo) noexcept;
// `names`: a list of strs; 0, or -1 with the error set.
int set_non_symbolic(PyTypeObject* type, PyObject* names) noexcept;

}  // namespace vn::kernel::record::slots
