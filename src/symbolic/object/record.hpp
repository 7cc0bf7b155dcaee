// Record construction: the record initialiser body, the node-state seeding,
// the keyword construct into the field cells, the finish step, and the
// blank-record test with the reads built on it.
#pragma once
#include <Python.h>

#include <vector>

#include "../../ref.hpp"

#include "record_meta.hpp"

namespace vn::symbolic::object::record {

// How the finish step fills the non-symbolic fields: seeded from their
// defaults, or cloned from `source`.
struct FinishMode {
  PyObject* source = nullptr;  // null: seeding
  bool deep = false;
  PyObject* memo = nullptr;
};

// Seeds roles 0-5 of a fresh root. `sealed`: -1 not given, else 0 / 1;
// `root_path` null when not given. 0, or -1.
int init_node_state(PyObject* inst, bool allow_partial, int sealed, PyObject* root_path) noexcept;
// Screens, validates and stores `kwargs` (a dict, or null) into the cells
// of `field_names` (a list of str). `meta` may be null. A given node held
// elsewhere is refused or cloned before the fields run; `clones` (may be
// null) gets the clones made so. 0, or -1.
int construct(PyObject* inst, const RecordMeta* meta, PyObject* field_names, PyObject* kwargs, bool allow_partial,
              PyObject* child_transform, PyObject* root_path, std::vector<Ref>* clones) noexcept;
// Non-symbolic fields, the post-init hook, the seal. 0, or -1.
int finish(PyObject* inst, PyObject* cls, bool sealed, const FinishMode& mode) noexcept;

// Whether the record went through construction: 1 / 0, or -1.
int is_initialized(PyObject* inst) noexcept;
// 0, or -1 with ValueError "{}.__init__ should call `super().__init__`.".
int require_initialized(PyObject* inst) noexcept;
// Whether the role-3 cell of a record is set (a region without it counts as unset).
bool allow_partial_cell_set(PyObject* inst) noexcept;

// The module functions, in registration order: `_slot_record_init_node_state`,
// `_slot_record_inline_fields`, `_slot_record_node_read`, `_slot_record_construct`.
PyMethodDef init_node_state_def() noexcept;
PyMethodDef inline_fields_def() noexcept;
PyMethodDef node_read_def() noexcept;
PyMethodDef construct_def() noexcept;

}  // namespace vn::symbolic::object::record
