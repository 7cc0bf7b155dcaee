// Small routines shared by the engine's operations: child paths, optional
// comparisons and texts, the annotation fallback, readers of objects that
// may be native specs, and the path-suffixed re-raise of a transform error.
// Conventions as in ../base.hpp.
#pragma once
#include <Python.h>

#include "../../../hold.hpp"
#include "../../../ref.hpp"
#include "../base.hpp"

namespace vn::typing::value_spec {

// KeyPath(index, parent) or KeyPath(index) when parent is nullptr / None.
PyObject* child_path(Py_ssize_t index, PyObject* parent) noexcept;
// The given key path, or a new empty KeyPath when root_path is nullptr / None.
PyObject* ensure_keypath(PyObject* root_path) noexcept;
// a absent: b is None; b None: false; else bool(a == b).
int opt_eq_obj(PyObject* a, PyObject* b) noexcept;
// Both absent: true; one absent: false; else bool(a == b).
int regex_eq(PyObject* a, PyObject* b) noexcept;
// `out` empty for an absent regex, else its `pattern` (must be a str).
int regex_pattern_str(PyObject* regex, Ref& out) noexcept;
// "None" for an absent object, else str(object) (must encode as UTF-8).
PyObject* opt_str(PyObject* obj) noexcept;
// spec.is_compatible(other), which must return a bool.
int spec_is_compatible(PyObject* spec, PyObject* other) noexcept;
// typing.Any for a missing annotation, else the annotation (new reference).
PyObject* any_if_no_annotation(PyObject* annotation) noexcept;
// Replaces the pending error (raised by a user transform) with a new error of
// the same type whose message is "{str(error)} (path={path_text})". Always
// returns nullptr with the new error set.
PyObject* wrap_transform_error(PyObject* path_text) noexcept;

// "{message} (path={path_text})" as a new str (message consumed; nullptr
// passes its pending error on).
PyObject* text_on_path(PyObject* message, PyObject* path_text) noexcept;
// Raises exc_type with "{message} (path={path_text})" (message: a str,
// consumed; nullptr passes its pending error on). Always returns nullptr.
PyObject* raise_on_path(PyObject* exc_type, PyObject* message, PyObject* path_text) noexcept;

// A Union candidate's value type as the Union's passes ask for it: a native
// spec's resolved value type, else the object's `value_type`; `out` is left
// empty for none. 0, or -1 with the error set.
int candidate_value_type(PyObject* candidate, Ref& out) noexcept;

// Readers of an object that may be a native spec.
enum class NativeAnswer : int8_t { Error = -1, False = 0, True = 1, NotNative = 2 };

// Runs reader(engine) under a shared hold of a native spec (a conflict is the
// internal error); NotNative without calling it for any other object.
template <class Reader>
NativeAnswer with_native_base(PyObject* obj, Reader&& reader) noexcept {
  if (!is_native_spec(obj)) return NativeAnswer::NotNative;
  SpecObject* s = as_spec(obj);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return NativeAnswer::Error;
  return reader(s->engine);
}

NativeAnswer strict_is_true(PyObject* obj) noexcept;
NativeAnswer is_tuple_kind(PyObject* obj) noexcept;
NativeAnswer plain_noneable(PyObject* obj) noexcept;
NativeAnswer plain_any(PyObject* obj) noexcept;
// True with `out` set to the value type of an Object spec that is neither
// frozen nor transformed; False (out empty) for other native specs.
NativeAnswer plain_object_type(PyObject* obj, Ref& out) noexcept;

}  // namespace vn::typing::value_spec
