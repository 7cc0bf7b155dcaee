// Record adoption, materialization and re-pathing: the record's symbolic
// children adopted in two passes (paths, then parents), the per-thread
// stack of records under their second pass, the `_sym_attributes` view
// built once into the view cell, and the re-path of the children over the
// cells.
#pragma once
#include <Python.h>

#include <vector>

#include "../../ref.hpp"

namespace vn::symbolic::object::record_adopt {

// Adopts the children of `field_names` (a list of str). `clones` (may be
// null) holds the clones the construct made of given values before their
// fields ran: such a value is adopted with no policy. 0, or -1.
int adopt_children(PyObject* inst, PyObject* field_names, const std::vector<Ref>* clones = nullptr) noexcept;
// The view, built and installed when absent (new reference), or nullptr.
PyObject* materialize(PyObject* inst, PyObject* field_names) noexcept;
// Whether the record has a view installed.
bool is_materialized(PyObject* inst) noexcept;
// The (name, value) pairs of the symbolic fields, read from the cells: a
// new list of tuples, or nullptr.
PyObject* symbolic_children(PyObject* inst) noexcept;
// After a re-path of `inst` from `old` (null for none) to `path` refused for
// a loop: the view or the children that the re-path of its children moved
// go back (repath::put_child_back). 0, or -1.
int put_children_back(PyObject* inst, PyObject* old, PyObject* path) noexcept;

// The module functions: `_slot_record_materialize`, `_slot_record_is_materialized`,
// `_slot_record_adopt_children`, `_slot_record_repath_children`.
PyMethodDef materialize_def() noexcept;
PyMethodDef is_materialized_def() noexcept;
PyMethodDef adopt_children_def() noexcept;
PyMethodDef repath_children_def() noexcept;

}  // namespace vn::symbolic::object::record_adopt
