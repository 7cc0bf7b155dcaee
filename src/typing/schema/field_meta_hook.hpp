// The schema's link to the per-field classification that native fields
// cache for the funnel.
#pragma once
#include <Python.h>

namespace vn::typing::schema {

// Drops the cached classification of every native field among the values
// of `fields` (a snapshot, in order), each under a short shared hold of the
// field. Other objects are skipped. 0, or -1 with the error set.
int drop_field_classifications(PyObject* fields) noexcept;

}  // namespace vn::typing::schema
