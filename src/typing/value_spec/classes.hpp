// The type getters of the concrete native value-spec classes. SpecBase and
// Callable, which other classes derive from, are declared in class_common.hpp.
#pragma once
#include <Python.h>

#include "class_common.hpp"

namespace vn::typing::value_spec {

PyTypeObject* bool_type() noexcept;     // primitive_classes.cpp
PyTypeObject* str_type() noexcept;      // primitive_classes.cpp
PyTypeObject* int_type() noexcept;      // primitive_classes.cpp
PyTypeObject* float_type() noexcept;    // primitive_classes.cpp
PyTypeObject* enum_type() noexcept;     // enum_class.cpp
PyTypeObject* any_type() noexcept;      // any_class.cpp
PyTypeObject* list_type() noexcept;     // containers.cpp
PyTypeObject* tuple_type() noexcept;    // containers.cpp
PyTypeObject* dict_type() noexcept;     // dict_spec.cpp
PyTypeObject* union_type() noexcept;    // union.cpp
PyTypeObject* object_type() noexcept;   // object_type.cpp
PyTypeObject* type_type() noexcept;     // object_type.cpp
PyTypeObject* functor_type() noexcept;  // functor.cpp

}  // namespace vn::typing::value_spec
