// Field reads of a SymObject: the read with its inferential resolution,
// the slot form of it, the native getter class SymFieldGetter and the
// transient `_sym_attributes` view.
#pragma once
#include <Python.h>

#include <span>

#include "../../ref.hpp"

namespace vn::symbolic::object::field_read {

// `obj._topo_field(name)`: the resolved value, or nullptr with the error set.
PyObject* topo_field(PyObject* obj, PyObject* name) noexcept;
// A fresh attributes view of the fields, parented to `obj`.
PyObject* sym_attributes(PyObject* obj) noexcept;

// SymObject's method `_topo_field`.
std::span<const PyMethodDef> object_methods() noexcept;

PyTypeObject* getter_type() noexcept;
int add_getter_to(PyObject* module) noexcept;

}  // namespace vn::symbolic::object::field_read
