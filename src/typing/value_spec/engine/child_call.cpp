// The keyword forms of the children's apply calls of the per-kind application.
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../class_messages.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// The keyword names of a form (borrowed), made once per process.
PyObject* kwnames_of(ChildCall::Form form) noexcept {
  switch (form) {
    case ChildCall::Form::Spec: return names_tuple<Name::allow_partial, Name::inplace, Name::root_path>();
    case ChildCall::Form::Field:
      return names_tuple<Name::allow_partial, Name::inplace, Name::transform_fn, Name::root_path>();
    case ChildCall::Form::Candidate:
      return names_tuple<Name::allow_partial, Name::child_transform, Name::root_path, Name::inplace>();
  }
  return nullptr;
}

}  // namespace

ChildCall::ChildCall(Form form, const ApplyOptions& opts) noexcept : form_(form) {
  PyObject* ap = opts.allow_partial ? Py_True : Py_False;
  PyObject* ip = opts.inplace ? Py_True : Py_False;
  PyObject* ct = opts.child_transform ? opts.child_transform : Py_None;
  switch (form) {
    case Form::Spec: values_[0] = ap, values_[1] = ip, path_slot_ = 2, nkw_ = 3; break;
    case Form::Field: values_[0] = ap, values_[1] = ip, values_[2] = ct, path_slot_ = 3, nkw_ = 4; break;
    case Form::Candidate: values_[0] = ap, values_[1] = ct, path_slot_ = 2, values_[3] = ip, nkw_ = 4; break;
  }
}

bool payload_present(const Ref& field, const char* what, const char* kind_name) noexcept {
  if (field) return true;
  PyErr_Format(internal_error_type(), msg::kPayloadMissing, what, kind_name);
  return false;
}

PyObject* ChildCall::call(PyObject* receiver, PyObject* value, PyObject* path) const noexcept {
  PyObject* method = interned(Name::apply);
  PyObject* kwnames = method ? kwnames_of(form_) : nullptr;
  if (!kwnames) return nullptr;
  PyObject* args[6] = {receiver, value};
  for (int i = 0; i < nkw_; ++i) args[2 + i] = i == path_slot_ ? (path ? path : Py_None) : values_[i];
  return PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

}  // namespace vn::typing::value_spec
