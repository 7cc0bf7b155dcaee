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

}  // namespace vn::typing::value_spec
