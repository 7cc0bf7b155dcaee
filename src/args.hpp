// Argument parsing for METH_FASTCALL | METH_KEYWORDS entry points, with the
// interpreter's wording for Python-level functions, plus the typed
// conversions whose errors read "argument '{}': {}".
#pragma once
#include <Python.h>

#include <atomic>

#include "ref.hpp"

// Casts a METH_FASTCALL(|METH_KEYWORDS) function for a PyMethodDef entry.
#define VN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace vn {

struct Param {
  const char* name;
  bool required;
  // The default shown in the text signature; "..." when an optional
  // parameter has none (its default is computed).
  const char* default_text = nullptr;
  // An explicit None binds as absent (null).
  bool none_is_absent = false;
};

struct Signature {
  const char* fname;     // as shown in messages, e.g. "KeyPath.parse"
  const Param* params;   // positional-or-keyword parameters first, then keyword-only
  int nparams;
  int npositional;       // how many of params may be passed by position
  bool varargs = false;  // extra positionals collected into a tuple
  bool varkw = false;    // unknown keywords collected into a dict
  // Distance between consecutive parameters: a Param may lead a larger
  // record (see entry.hpp).
  size_t stride = sizeof(Param);
  // Interned parameter names, made on first use: keywords from a call site
  // are interned too, so matching is mostly a pointer comparison.
  mutable std::atomic<PyObject**> interned_names{nullptr};

  const Param& param(int i) const noexcept {
    return *reinterpret_cast<const Param*>(reinterpret_cast<const char*>(params) + stride * static_cast<size_t>(i));
  }
};

struct ParsedExtras {
  Ref args;    // tuple of extra positionals (only with varargs)
  Ref kwargs;  // dict of unknown keywords (only with varkw; null when none)
};

// Fills out[0..nparams) with borrowed pointers, nullptr for an absent argument.
// Returns false with the TypeError set. `extras` may be null even for a
// signature with *args / **kwargs: the extras are then dropped.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, ParsedExtras* extras = nullptr) noexcept;

// The same for tp_new / tp_init style (args tuple, kwargs dict or null).
bool parse_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
                      ParsedExtras* extras = nullptr) noexcept;

// A parameter declared as a bool: True, False, or a NumPy bool scalar.
// Returns 0 / 1, or -1 with "argument '{name}': '{T}' object is not an instance of 'bool'".
int strict_bool_arg(const char* name, PyObject* value) noexcept;

// The same test without an argument name in the message.
int strict_bool(PyObject* value) noexcept;

// A bool parameter that may be absent (null): `*out` keeps its value then.
bool opt_bool_arg(const char* name, PyObject* value, bool* out) noexcept;

// A parameter declared as a non-negative int (a count, an index): false
// with TypeError for another type, OverflowError for a negative value or
// one beyond Py_ssize_t, each naming the argument.
bool non_negative_arg(const char* name, PyObject* value, Py_ssize_t& out) noexcept;

// A parameter declared as a signed 64-bit int: false with TypeError for
// another type, or OverflowError naming the argument for a value beyond it.
bool int64_arg(const char* name, PyObject* value, long long& out) noexcept;

// The argument, or null when it is None (for parameters whose None means absent).
inline PyObject* absent_if_none(PyObject* obj) noexcept { return obj == Py_None ? nullptr : obj; }

// Whether the value is a NumPy bool scalar (tested by its type's name). False
// with the error left set only for an error that is not an Exception.
bool is_numpy_bool(PyObject* value) noexcept;

}  // namespace vn
