// The native registry of the record types the kernel made: what each one's
// layout is, known without reading any attribute Python code can write.
#pragma once
#include <Python.h>

namespace vn::kernel::record {

struct RecordInfo {
  // Reserved cells of the region right after the `object` header (the root
  // record's), which the node-state roles address.
  Py_ssize_t region_reserved;
  // Reserved cells of the whole chain (the type's `__slot_reserved__`).
  Py_ssize_t total_reserved;
  Py_ssize_t basicsize;
  // A private dict: every field name of the chain -> its cell's byte offset.
  PyObject* offsets;
};

// Records `type` as a kernel record type; `info.offsets` is taken over, and
// so is `names`, the type's own field names, which its descriptors' closures
// point to: they are kept while the type lives. False with the error set.
bool remember(PyTypeObject* type, const RecordInfo& info, PyObject* names) noexcept;

// The record of `type` when the kernel made exactly that type, else null.
const RecordInfo* own_info(PyTypeObject* type) noexcept;

// The record of the nearest kernel record type among `type` and its bases
// (a Python subclass of a record finds its record), else null. Never fails.
const RecordInfo* info_of(PyTypeObject* type) noexcept;

}  // namespace vn::kernel::record
