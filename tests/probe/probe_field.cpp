// Field routines without a Python surface of their own: the missing-value
// walk over defaults and the validator probe.
#include <Python.h>

#include "typing/field.hpp"

namespace probe_field {

namespace {

PyObject* from_int(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject* default_carries_missing(PyObject*, PyObject* v) {
  return from_int(vn::typing::field::default_carries_missing(v));
}

PyObject* field_has_validator(PyObject*, PyObject* v) {
  return from_int(vn::typing::field::field_has_validator(v));
}

PyMethodDef kMethods[] = {
    {"default_carries_missing", default_carries_missing, METH_O, nullptr},
    {"field_has_validator", field_has_validator, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_field(PyObject* module) { return PyModule_AddFunctions(module, kMethods); }

}  // namespace probe_field
