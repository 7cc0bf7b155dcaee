// The screening of a construction's keywords against the class (unexpected
// keywords, `__extra_ignore__`, reserved alias keywords) and the three
// argument TypeErrors construction raises, shared by both layouts.
#pragma once
#include <Python.h>

#include "ctor_meta.hpp"

namespace vn::symbolic::object::screening {

// Which set decided the keywords: the class's init-field names (const) or
// its schema (open).
enum class Road { Const, Open };

// Whether `key` is a str of a subclass, which may compare and hash other
// than its text.
inline bool is_str_subclass(PyObject* key) noexcept { return !PyUnicode_CheckExact(key) && PyUnicode_Check(key); }

// Whether `key` is a str whose text is one of `names` (a set of exact
// str), compared as text: 1 / 0, or -1. Runs no method of the key's class.
int str_in(PyObject* names, PyObject* key) noexcept;
// Screens `kwargs` (a dict) in place for `cls`: 0 with `road` set and
// `text_keyed` as `text_keyed` below leaves it, or -1.
int classify_kwargs(PyObject* cls, const CtorMeta& meta, PyObject* kwargs, Road& road, Ref& text_keyed) noexcept;
// A keyword names its field by its text alone. When a key of `kwargs` is a
// str subclass, `out` becomes a new dict of the same values under each str
// key's text as an exact str (other keys unchanged), so that no method of a
// keyword's class decides which field its value fills; two keys of one text
// raise the multiple-values TypeError. Otherwise `out` is left as it is and
// `kwargs` serves itself. 0, or -1.
int text_keyed(PyObject* cls, PyObject* kwargs, Ref& out) noexcept;
// `keys` is a non-empty list: raises, or deletes each key from `kwargs`
// under the class's `__extra_ignore__`. 0, or -1.
int screen_unexpected_kwargs(PyObject* cls, PyObject* kwargs, PyObject* keys) noexcept;
// Sets the reserved-alias TypeError (or the error of building it); nullptr.
PyObject* reserved_alias_error(PyObject* cls, PyObject* keyword, PyObject* field) noexcept;
// Sets the missing-arguments TypeError for the non-empty list `names` (or
// the error of building it); nullptr.
PyObject* missing_args_error(PyObject* cls, PyObject* names) noexcept;
// Raises the missing-arguments error for `cls` when `schema` (which must be
// a native Schema) finds required keys absent from `kwargs`. 0, or -1.
int check_missing(PyObject* cls, PyObject* schema, PyObject* kwargs, bool topo) noexcept;

}  // namespace vn::symbolic::object::screening
