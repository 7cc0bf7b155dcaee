// The object-layer entries the kernel's type slots call: the class test,
// the fast field read and the initialiser bodies of both layouts, which
// kernel_slots.cpp offers to the kernel.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::symbolic::object {

// Whether `type` is SymObject or one of its subclasses.
bool is_sym_object_class(PyTypeObject* type) noexcept;

// The fast field read of a SymObject: a stored field's value (inferential
// values resolved), no stored field of that name, an error, or a conflict
// with an exclusive holder of the object. `self` must be known to be a
// SymObject (`fast_field_read_checked` tests it first).
enum class FastRead { Found, NotStored, Error, Conflict };
FastRead fast_field_read(PyObject* self, PyObject* name, Ref& out);
FastRead fast_field_read_checked(PyObject* self, PyObject* name, Ref& out);
// The part of the fast read after the lookup of `name` in the field dict:
// `r` and `v` are the lookup's result and value (a new reference when r is
// 1). The slot runs the lookup itself and comes here for anything but a
// primitive value.
FastRead fast_field_result(PyObject* self, PyObject* name, int r, PyObject* v, Ref& out);

// The initialiser bodies of a SymObject subclass and of a record class.
int object_init_body(PyObject* self, PyObject* args, PyObject* kwargs);
int record_init_body(PyObject* self, PyObject* args, PyObject* kwargs);

// Offers the kernel the slot functions over these bodies and the record
// field read's inferential refusal (the object's registration).
void offer_kernel_slots() noexcept;

}  // namespace vn::symbolic::object
