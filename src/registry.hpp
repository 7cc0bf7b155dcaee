// The registration step of each subsystem, called by the module's exec step
// in a fixed order. Each returns 0, or -1 with the error set.
#pragma once
#include <Python.h>

namespace vn {

namespace topology {
int register_keypath(PyObject* module) noexcept;
int register_keypath_set(PyObject* module) noexcept;
}  // namespace topology

namespace formatting {
int register_format(PyObject* module) noexcept;
int register_kvlist(PyObject* module) noexcept;
int register_isolation(PyObject* module) noexcept;
// Reads the module's own `format` and `kvlist_str` into the native cells.
int init_format_fn(PyObject* module) noexcept;
}  // namespace formatting

// The key specs (typing/key_specs/mod.cpp).
int register_key_specs(PyObject* module) noexcept;

// The value-spec classes (typing/value_spec/register.cpp).
int register_typing_classes(PyObject* module) noexcept;

// The symbolic side, in this order: the SymDict class
// (symbolic/dict/sym_dict.cpp); the container bridge's installer and the
// to-JSON walk's two functions (symbolic/mod.cpp); the SymList class and the
// list bridge's installer (symbolic/list/sym_list.cpp); the symbolic
// object's classes and functions (symbolic/object/mod.cpp). Each class
// offers the layers below it what they call of it before it adds itself.
namespace symbolic {
namespace sym_dict {
int add_to(PyObject* module) noexcept;
}
int register_functions(PyObject* module) noexcept;
namespace sym_list {
int add_to(PyObject* module) noexcept;
}
namespace object {
int register_module(PyObject* module) noexcept;
}
}  // namespace symbolic

// The record kernel's functions (kernel/register.cpp).
int register_kernel(PyObject* module) noexcept;

}  // namespace vn
