// The write-back of an applied value. A container's apply (a schema over a
// symbolic dict, a List spec over a symbolic list) runs each value through
// its field and writes a changed result back through the container's own
// item write. That write would formalize the result, and so run the same
// field a second time. The apply writes through `set_item` or `call_setter`
// instead, which mark the write on the calling thread while it runs, naming
// the field that made the value: the formalization of exactly that value,
// for that key of that container, uses the mark up, and when the field it
// would run is that very field it stores the value as the field already
// made it (still wrapped and adopted; gates, field update and notification
// are the write's own). A value made by another field (another spec applied
// over a bound container, even an equal one) meets the container's own
// field as any write does. Any other write, on this thread or another,
// formalizes as always.
#pragma once
#include <Python.h>

#include <atomic>

namespace vn::write_back {

// How many writes are marked on all threads: while there are none, `take`
// answers without reading the thread's mark.
inline std::atomic<int> g_marked{0};

// `container[key] = value` through the item protocol, marked as made by
// `field` (an exact dict is written directly). 0, or -1.
int set_item(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept;

// `setter(index, value)`, the bound core write of `container` (its
// `_set_item_without_permission_check`), marked as made by `field`. 0, or -1.
int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value,
                PyObject* field) noexcept;

// Whether the calling thread's mark is the write of `value` under `key` into
// `container`, made by `field`; the write's formalization uses the mark up
// whichever field it runs.
bool take_marked(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept;

// Whether formalizing `value` under `key` (a dict key, matched by identity,
// or an int list position) for `container` through `field` (null: none) is a
// marked write-back of that field's own result. No Python code runs and no
// error is set.
inline bool take(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept {
  return g_marked.load(std::memory_order_relaxed) != 0 && take_marked(container, key, value, field);
}

}  // namespace vn::write_back
