// The two calls every notified write makes into the host: building the field
// update from the bridge's class, and handing updates to the node's
// `_notify_field_updates`. Each takes a direct road when the class or the
// node is of the plain kind whose generic call is known to reduce to it, and
// the generic call otherwise; both roads give the same result and run the
// same Python code.
#pragma once
#include <Python.h>

#include "../names.hpp"

namespace vn::symbolic::fast_calls {

// `cls(*args)`. A class whose metaclass is `type`, whose `__new__` is
// `object.__new__` and whose `__init__` is a Python function reached
// through the interpreter's own initialiser slot is built by allocating the
// instance and calling that function; any other class is called.
PyObject* new_instance(PyObject* cls, PyObject* const* args, size_t nargs) noexcept;

// `node.<name>(arg)`. When the node's attribute read is the generic one (or
// the symbolic dict's, which tries the generic read first) and the name
// resolves on its type to a Python function, that function is called with
// the node; an instance attribute of the name comes first, as in the
// generic read. Anything else is looked up and called by name.
PyObject* call_method(PyObject* node, Name name, PyObject* arg) noexcept;

}  // namespace vn::symbolic::fast_calls
