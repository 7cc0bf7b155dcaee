// The internal-error exception and the common ways of raising errors.
#pragma once
#include <Python.h>

namespace vn {

// Broken invariants and bridges used before installation raise this class.
// It derives directly from BaseException, so `except Exception` never hides it.
PyObject* internal_error_type() noexcept;

// Sets the internal-error exception with `msg`; always returns nullptr.
PyObject* internal_error(const char* msg) noexcept;

// Whether the pending exception may be swallowed where a routine discards
// errors: only Exception subclasses qualify.
bool error_is_swallowable() noexcept;

// Clears the pending error when it is swallowable; returns false (leaving it
// set) for the internal error, KeyboardInterrupt, SystemExit and the like.
bool swallow_error() noexcept;

// After an operation failed with `failure` (taken over), a step that undid
// part of it may have raised in its turn (the error pending now, if any).
// That error takes the place of `failure`, which becomes its context, when
// it may not be swallowed (MemoryError included); any other is reported as
// unraisable for `obj` and `failure` stays. Always -1, with the error to
// report set.
int keep_failure(PyObject* failure, PyObject* obj) noexcept;

// "'{type qualname}' object is not an instance of '{expected}'", or the None form.
PyObject* cast_error_message(PyObject* value, const char* expected) noexcept;

// TypeError with the cast message (no argument prefix); returns nullptr.
PyObject* raise_cast_error(PyObject* value, const char* expected) noexcept;

// TypeError "argument '{name}': {cast message}"; returns nullptr.
PyObject* raise_arg_cast_error(const char* name, PyObject* value, const char* expected) noexcept;

// Raises `exc`, an object a host callable built to be raised: an exception
// instance is raised as it is, anything else is the interpreter's TypeError
// for raising a non-exception. Always returns nullptr.
PyObject* raise_built(PyObject* exc) noexcept;

// Re-raises the pending TypeError as "argument '{name}': {message}".
void prefix_pending_type_error(const char* name) noexcept;

}  // namespace vn
