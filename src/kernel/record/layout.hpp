// The record layout: pointer cells after the `object` header, a reserved
// region of node-state cells first, then one cell per field.
#pragma once
#include <Python.h>

namespace vn::kernel::layout {

inline constexpr Py_ssize_t kCell = static_cast<Py_ssize_t>(sizeof(PyObject*));

// The reserved cells of a production record: the eight node-state roles,
// then the weak-reference list head.
inline constexpr Py_ssize_t kTopologyReserved = 9;
inline constexpr Py_ssize_t kWeaklistCell = 8;

// Where the reserved region begins: the size of an `object` instance.
inline Py_ssize_t region_start() noexcept { return PyBaseObject_Type.tp_basicsize; }

// The cell at `offset` bytes from the instance start. Only for offsets the
// caller has checked against the instance's record layout.
inline PyObject*& cell_at(PyObject* inst, Py_ssize_t offset) noexcept {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(inst) + offset);
}

}  // namespace vn::kernel::layout

namespace vn::kernel::node_state {

// The roles of the reserved region.
enum Role : int { kParent, kPath, kSealed, kAllowPartial, kAccessorWritable, kOrigin, kView, kCaches, kCount };

}  // namespace vn::kernel::node_state
