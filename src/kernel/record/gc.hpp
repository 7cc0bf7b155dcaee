// The garbage-collection probes of record types. Traverse, clear and
// dealloc over the cells are the type factory's run-time class slots: they
// cover the cells of the kernel record types of an instance's chain up to
// the nearest one's basic size (a Python subclass's own slots are its
// own), skip the weak-reference list head, and free through the
// interpreter's trashcan.
#pragma once
#include <Python.h>

namespace vn::kernel::record::gc {

// `_kernel_probe_short_circuit` and `_kernel_probe_traverse_visits`.
PyMethodDef probe_short_circuit_def() noexcept;
PyMethodDef probe_traverse_visits_def() noexcept;

}  // namespace vn::kernel::record::gc
