// Root indents, thresholds and length limits: read as machine integers
// first, with Python arithmetic and comparison only for other objects.
#pragma once
#include <Python.h>

#include <cstdint>

namespace vn::formatting {

// Reads an int, or an object with __index__, as a signed 64-bit integer.
// 1: read into *out; 0: cannot be read that way (the reading's error, an
// Exception, is dropped); -1: an error that must not be dropped is pending.
int read_i64(PyObject* obj, int64_t* out) noexcept;

// The indentation text for a level object: two spaces per level above 0,
// else `"  " * level` (which must give a str). New reference.
PyObject* indent_from(PyObject* level) noexcept;

// root_indent plus one as a Python object (new reference).
PyObject* ri_plus_one(PyObject* root_indent) noexcept;

// Whether a length exceeds the limit object: 1, 0, or -1 on error.
int over_max_len(Py_ssize_t length, PyObject* limit) noexcept;

// Whether a one-line form of `count` characters stays on one line under the
// threshold object: 1, 0, or -1 on error.
int fits_threshold(Py_ssize_t count, PyObject* threshold) noexcept;

// The int 0 and the int 80 (borrowed, immortal small ints).
PyObject* int_zero() noexcept;
PyObject* int_eighty() noexcept;

}  // namespace vn::formatting
