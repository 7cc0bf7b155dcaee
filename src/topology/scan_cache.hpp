// The scanned texts cache: path texts repeat (the same literal paths are
// parsed again and again), and copying known keys is cheaper than scanning
// and allocating every segment again.
#pragma once
#include <Python.h>

namespace vn::topology::scan_cache {

// Whether `text` may be cached: an exact str (its hash and equality run no
// Python code) of modest length.
bool cacheable(PyObject* text) noexcept;

// The path scanned from a text equal to `text` (new reference), or null when
// none is cached. Never sets an error.
PyObject* find(PyObject* text, Py_hash_t hash) noexcept;

// Whether a missed text should be added: always while there is room. A full
// cache takes no new texts, so a stream of distinct texts pays only the
// lookup; after many misses it is emptied and refilled with the texts in use
// by then.
bool admit() noexcept;

// Keeps `path`, the keys scanned from `text`. False with MemoryError.
bool add(PyObject* text, Py_hash_t hash, PyObject* path) noexcept;

}  // namespace vn::topology::scan_cache
