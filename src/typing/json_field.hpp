// Entry readers of JSON forms shared by the rebuilds of value specs, fields
// and schemas. Entries are looked up in the dict's own storage (a dict
// subclass's __getitem__ is never called).
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::typing {

// The entry `name` of `json_dict`, rebuilt by the host's JSON reader
// (from_json(value, **kwargs); kwargs may be nullptr): 1 with `out` set,
// 0 when absent, -1 with the error set.
int json_field(PyObject* json_dict, const char* name, PyObject* kwargs, Ref& out) noexcept;

// The entry `name` converted strictly to a bool, not passed through the
// host's reader: 0 / 1 (`absent` when there is no entry), -1 with the
// error set (a non-bool, None included, is a TypeError).
int json_bool(PyObject* json_dict, const char* name, bool absent = false) noexcept;

}  // namespace vn::typing
