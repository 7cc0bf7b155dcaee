// The write-back of an applied value. A container's apply (a schema over a
// symbolic dict, a List spec over a symbolic list) runs each value through
// its field and writes a changed result back through the container's own
// item write. That write would formalize the result, and so run the same
// field a second time. The apply writes through `set_item` or `call_setter`
// instead, which mark the write on the calling thread while it runs: the
// formalization of exactly that value, for that key of that container,
// takes the mark and stores the value as the field already made it (still
// wrapped and adopted; gates, field update and notification are the
// write's own). Any other write, on this thread or another, formalizes as
// always.
#pragma once
#include <Python.h>

#include <atomic>

namespace vn::write_back {

// How many writes are marked on all threads: while there are none, `take`
// answers without reading the thread's mark.
inline std::atomic<int> g_marked{0};

// `container[key] = value` through the item protocol, marked (an exact dict
// is written directly). 0, or -1.
int set_item(PyObject* container, PyObject* key, PyObject* value) noexcept;

// `setter(index, value)`, the bound core write of `container` (its
// `_set_item_without_permission_check`), marked. 0, or -1.
int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value) noexcept;

// Whether the calling thread's mark is the write of `value` under `key` into
// `container`; a match uses the mark up.
bool take_marked(PyObject* container, PyObject* key, PyObject* value) noexcept;

// Whether formalizing `value` under `key` (a dict key, matched by identity,
// or an int list position) for `container` is a marked write-back; a match
// uses the mark up. No Python code runs and no error is set.
inline bool take(PyObject* container, PyObject* key, PyObject* value) noexcept {
  return g_marked.load(std::memory_order_relaxed) != 0 && take_marked(container, key, value);
}

}  // namespace vn::write_back
