// Small shared routines of the typing side: bridge accessors, type
// predicates, deepcopy memo helpers and the storage-declaration probe.
#pragma once
#include <Python.h>

#include <string>
#include <string_view>

namespace vn::typing {

// Predicates return 1 / 0, or -1 with the error set.

// Instance of the host's missing type (needs the bridge).
int is_missing(PyObject* value) noexcept;
// A new missing value: the host's missing type called with no arguments.
PyObject* fresh_missing() noexcept;

// Host handles whose result must be a bool.
int callable_eq(PyObject* a, PyObject* b) noexcept;
int call_is_generic(PyObject* t) noexcept;
int call_is_instance(PyObject* value, PyObject* t) noexcept;
int call_is_subclass(PyObject* a, PyObject* b) noexcept;
// The host's JSON writer with the value and optional keywords (new reference).
PyObject* call_to_json(PyObject* value, PyObject* kwargs) noexcept;

// "{message} (path={path})". Throws std::bad_alloc: callers run it inside
// vn::guarded (nomem.hpp).
std::string message_on_path(std::string_view message, std::string_view path);

// None, an exact fast scalar type, or (when containers count) an exact dict or list.
bool is_any_fast_type(PyObject* value, bool containers) noexcept;
// Marker attributes looked up on the value's type (presence only).
int is_custom_typing(PyObject* value) noexcept;
int is_maybe_partial(PyObject* value) noexcept;
int is_copy_if_default(PyObject* value) noexcept;
// The probe's answer, else bool(object.sym_partial).
int read_sym_partial(PyObject* obj) noexcept;
bool is_plain_value_type(PyObject* t) noexcept;
// The nine fast scalar types: int, str, float, bool, NoneType, bytes, tuple, set, frozenset.
PyTypeObject* const* any_fast_scalar_types() noexcept;
inline constexpr int kAnyFastScalarCount = 9;
bool is_primitive_value_type(PyObject* t) noexcept;
// repr(object) as UTF-8; false with the error set.
bool py_repr(PyObject* obj, std::string& out) noexcept;

// Deepcopy memo protocol: lookup by id(obj) (new reference or nullptr;
// check PyErr_Occurred) and registration with the keep-alive list.
PyObject* deepcopy_memo_hit(PyObject* memo, PyObject* obj) noexcept;
int deepcopy_memo_register(PyObject* memo, PyObject* obj, PyObject* copy) noexcept;

// The spec's `symbolic` bool, or `fallback` when unreadable or not a bool.
// Returns -1 only for an error that must not be swallowed (see swallow_error).
int spec_storage(PyObject* value_spec, bool fallback) noexcept;

}  // namespace vn::typing
