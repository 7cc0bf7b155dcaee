// Counting the references that known holders keep on an object, for the
// give-back's test of whether anything else still holds a container a call
// built (its reference count beyond those, as CPython's "uniquely
// referenced" tests read it). A count errs low, never high: a reference it
// cannot attribute counts as held from elsewhere.
#pragma once
#include <Python.h>

#include <vector>

namespace vn::symbolic::adopt {

// How many of `nodes` (distinct) hold `parent` as their parent themselves
// (native state, a record's cell, or their instance dict's `_topo_parent`):
// one reference each. A parent that only code would give is not counted.
// Runs no Python code. -1 with an error that may not be swallowed.
Py_ssize_t parented_by(const std::vector<PyObject*>& nodes, PyObject* parent) noexcept;
// Whether `node` holds `parent` as its parent so: 1 / 0, or -1.
int parented_by(PyObject* node, PyObject* parent) noexcept;

// How many references the frames of the tracebacks of `exc` and of the
// errors it was raised while handling hold on `obj` themselves, each frame
// once: the locals of the code that a call which failed with `exc` ran.
// Runs no Python code.
Py_ssize_t traceback_refs(PyObject* exc, PyObject* obj) noexcept;

// Collects the youngest generation, where the cycles that user code just
// made are, when the collector is enabled: 1 when it ran, 0 when it is
// disabled, -1 with an error that may not be swallowed. A pending error is
// kept aside meanwhile.
int collect_young() noexcept;

}  // namespace vn::symbolic::adopt
