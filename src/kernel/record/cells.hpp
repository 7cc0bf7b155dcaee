// Record cells by number and by name: the node-state roles of the reserved
// region, and the field cells through the record type's own layout. Every
// access first checks that the instance is of a kernel record type whose
// layout holds the cell; anything else is refused with TypeError.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::kernel::record::cells {

// Role access; `role` must be below node_state::kCount (RuntimeError) and
// inside the reserved region of the instance's record (TypeError).
// 0, or -1 with the error set.
int node_get(PyObject* inst, Py_ssize_t role, Ref& out) noexcept;  // `out` empty when unset
int set_node_slot(PyObject* inst, Py_ssize_t role, PyObject* value) noexcept;  // null unsets
// Stores `value` only when the cell is unset; the occupant afterwards (new
// reference), or nullptr with the error set.
PyObject* set_node_slot_if_absent(PyObject* inst, Py_ssize_t role, PyObject* value) noexcept;
// The view cell (role 6), set when unset.
PyObject* set_view_if_absent(PyObject* inst, PyObject* view) noexcept;

// The record's layout, name -> cell offset (borrowed, private to the kernel),
// or nullptr with TypeError for an instance that is no record.
PyObject* record_field_offsets(PyObject* inst) noexcept;
// The offset of `name`'s cell; -1 with RuntimeError for a name outside the layout.
Py_ssize_t field_slot_offset(PyObject* offsets, PyObject* name) noexcept;

// The raw cell occupants (None when unset; no view, no inference).
PyObject* read_record_slot(PyObject* inst, PyObject* name) noexcept;
// A new dict name -> occupant, in the order of `names` (a list).
PyObject* read_record_slots(PyObject* inst, PyObject* names) noexcept;
// Stores values[name] into each named cell that has an entry; 0 or -1.
int write_record_slots(PyObject* inst, PyObject* names, PyObject* values) noexcept;
// 1 when the named cell is set, 0 when unset, -1 with the error set.
int record_field_written(PyObject* inst, PyObject* name) noexcept;

// The module functions `_slot_node_get`, `_slot_node_set` and
// `_slot_node_set_if_absent`, in that order.
PyMethodDef node_get_def() noexcept;
PyMethodDef node_set_def() noexcept;
PyMethodDef node_set_if_absent_def() noexcept;

}  // namespace vn::kernel::record::cells
