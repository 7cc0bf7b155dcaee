// Internal units of the per-kind application (apply_kind.cpp dispatches to
// them). Conventions as in ../base.hpp; `path_text` is the call's root path
// text.
#pragma once
#include <Python.h>

#include "../../../child_call.hpp"
#include "../base.hpp"

namespace vn::typing::value_spec {

// The keyword forms of the children's `apply` calls of one apply call: one
// ChildCall is laid out once in its form, and only `root_path` changes per child.
enum class ApplyForm : uint8_t {
  Spec,       // allow_partial, inplace, root_path
  Field,      // allow_partial, inplace, transform_fn, root_path
  Candidate,  // allow_partial, child_transform, root_path, inplace (Union candidates, the schema)
};
// receiver.apply(value, <keywords>) with `root_path` set to `path` (None
// when nullptr); `kw` is laid out from `opts` by its first call. A new
// reference, or nullptr with the error.
PyObject* apply_child(ChildCall& kw, ApplyForm form, const ApplyOptions& opts, PyObject* receiver, PyObject* value,
                      PyObject* path) noexcept;

// Whether a payload object is present; the internal error names it otherwise.
bool payload_present(const Ref& field, const char* what, const char* kind_name) noexcept;

PyObject* apply_list(const kind::List& k, PyObject* value, const ApplyOptions& opts) noexcept;
PyObject* apply_tuple(const SpecEngine& e, const kind::Tuple& k, PyObject* value, const ApplyOptions& opts,
                      PyObject* path_text) noexcept;
PyObject* apply_union(const SpecEngine& e, const kind::Union& k, PyObject* value,
                      const ApplyOptions& opts) noexcept;
PyObject* apply_dict(const kind::Dict& k, PyObject* value, const ApplyOptions& opts) noexcept;

// One entry of a symbolic container as the walk of `apply_list` or
// `apply_dict` over the whole container meets it: the element at `index`,
// or the entry at `key` (a native schema's, or the open string key's), is
// applied and its result written back. 0, or -1. `out`, when given, gets
// what the walk leaves for a list element (its result, or the element).
int apply_list_entry(const kind::List& k, PyObject* value, Py_ssize_t index, const ApplyOptions& opts,
                     Ref* out = nullptr) noexcept;
int apply_dict_entry(const kind::Dict& k, PyObject* value, PyObject* key, const ApplyOptions& opts) noexcept;
// The same for the engine of a List or Dict spec, after its apply's first
// step (a container that does not wrap automatically hands no transform
// down); `key` is the list index as an int. The internal error for another kind.
int apply_kind_entry(const SpecEngine& e, PyObject* value, PyObject* key, ApplyOptions opts,
                     Ref* out = nullptr) noexcept;

}  // namespace vn::typing::value_spec
