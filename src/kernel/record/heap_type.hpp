// Record heap types made at run time: a reserved region of node-state
// cells, then one cell per field, each field an attribute through a native
// descriptor; plus the module functions that build them and bake per-class
// facts into their descriptors.
#pragma once
#include <Python.h>

namespace vn::kernel::record::heap_type {

struct Layout {
  Py_ssize_t start;     // where the new cells begin (bytes)
  Py_ssize_t reserved;  // reserved cells the type adds
  Py_ssize_t fields;    // field cells the type adds
};

// A new record type (new reference), or nullptr with the error set.
// `field_names`: a list of exact, interned strs; `base`: null for a root
// over `object`, else a kernel record type.
PyObject* make(PyObject* name, PyObject* field_names, const Layout& layout, PyTypeObject* base,
               bool enable_topo) noexcept;

// The module functions, in registration order:
// `_kernel_make_record`, `_kernel_make_record_subtype`,
// `_kernel_set_record_enable_topo`, `_kernel_set_record_field_kinds`,
// `_kernel_record_layout`, and `_kernel_topology_reserved`.
PyMethodDef make_record_def() noexcept;
PyMethodDef make_record_subtype_def() noexcept;
PyMethodDef set_enable_topo_def() noexcept;
PyMethodDef set_field_kinds_def() noexcept;
PyMethodDef record_layout_def() noexcept;
PyMethodDef topology_reserved_def() noexcept;

}  // namespace vn::kernel::record::heap_type
