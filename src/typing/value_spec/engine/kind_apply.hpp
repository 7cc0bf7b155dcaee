// Internal units of the per-kind application (apply_kind.cpp dispatches to
// them). Conventions as in ../base.hpp; `path_text` is the call's root path
// text.
#pragma once
#include <Python.h>

#include "../base.hpp"

namespace vn::typing::value_spec {

// The `apply` call of the children of one apply call, with one keyword form
// built once and reused: only the `root_path` value changes per child.
class ChildCall {
 public:
  enum class Form : uint8_t {
    Spec,       // allow_partial, inplace, root_path
    Field,      // allow_partial, inplace, transform_fn, root_path
    Candidate,  // allow_partial, child_transform, root_path, inplace (Union candidates, the schema)
  };
  ChildCall(Form form, const ApplyOptions& opts) noexcept;
  // receiver.apply(value, <keywords>) with `root_path` set to `path`
  // (None when nullptr); a new reference, or nullptr with the error.
  PyObject* call(PyObject* receiver, PyObject* value, PyObject* path) const noexcept;

 private:
  Form form_;
  PyObject* values_[4] = {};
  int path_slot_ = 0;
  int nkw_ = 0;
};

// Whether a payload object is present; the internal error names it otherwise.
bool payload_present(const Ref& field, const char* what, const char* kind_name) noexcept;

PyObject* apply_list(const kind::List& k, PyObject* value, const ApplyOptions& opts) noexcept;
PyObject* apply_tuple(const SpecEngine& e, const kind::Tuple& k, PyObject* value, const ApplyOptions& opts,
                      PyObject* path_text) noexcept;
PyObject* apply_union(const SpecEngine& e, const kind::Union& k, PyObject* value,
                      const ApplyOptions& opts) noexcept;
PyObject* apply_dict(const kind::Dict& k, PyObject* value, const ApplyOptions& opts) noexcept;

}  // namespace vn::typing::value_spec
