// Object-layer entry points whose bodies arrive with the object class, its
// construction and the record operations. Until then each module function
// and initialiser body raises the internal error "not built yet", no class
// is a SymObject subclass, and the fast read finds no stored field.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::symbolic::object {

// Whether `type` is SymObject or one of its subclasses.
bool is_sym_object_class(PyTypeObject* type) noexcept;

// The fast field read of a SymObject: a stored field's value (inferential
// values resolved), no stored field of that name, an error, or a conflict
// with an exclusive holder of the object.
enum class FastRead { Found, NotStored, Error, Conflict };
FastRead fast_field_read(PyObject* self, PyObject* name, Ref& out);

// The initialiser bodies of a SymObject subclass and of a record class.
int object_init_body(PyObject* self, PyObject* args, PyObject* kwargs);
int record_init_body(PyObject* self, PyObject* args, PyObject* kwargs);

namespace pending {

// The object functions after `_install_object_bridge`, in their fixed order.
inline constexpr int kObjectFunctionCount = 25;
void fill_object_functions(PyMethodDef* out) noexcept;

}  // namespace pending

}  // namespace vn::symbolic::object
