// The keyword forms of the children's apply calls of the per-kind application.
#include "../../../errors.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../class_messages.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// The keyword names of a form (borrowed), made once per process.
PyObject* kwnames_of(ApplyForm form) noexcept {
  switch (form) {
    case ApplyForm::Spec: return names_tuple<Name::allow_partial, Name::inplace, Name::root_path>();
    case ApplyForm::Field:
      return names_tuple<Name::allow_partial, Name::inplace, Name::transform_fn, Name::root_path>();
    case ApplyForm::Candidate:
      return names_tuple<Name::allow_partial, Name::child_transform, Name::root_path, Name::inplace>();
  }
  return nullptr;
}

// The position of `root_path` among a form's keywords.
Py_ssize_t path_slot(ApplyForm form) noexcept { return form == ApplyForm::Field ? 3 : 2; }

int lay_out(ChildCall& kw, ApplyForm form, const ApplyOptions& opts) noexcept {
  PyObject* names = kwnames_of(form);
  if (!names) return -1;
  PyObject* ap = opts.allow_partial ? Py_True : Py_False;
  PyObject* ip = opts.inplace ? Py_True : Py_False;
  PyObject* ct = opts.child_transform ? opts.child_transform : Py_None;
  PyObject* spec[] = {ap, ip, Py_None};
  PyObject* field[] = {ap, ip, ct, Py_None};
  PyObject* candidate[] = {ap, ct, Py_None, ip};
  switch (form) {
    case ApplyForm::Spec: return kw.init(names, spec);
    case ApplyForm::Field: return kw.init(names, field);
    case ApplyForm::Candidate: return kw.init(names, candidate);
  }
  return -1;
}

}  // namespace

bool payload_present(const Ref& field, const char* what, const char* kind_name) noexcept {
  if (field) return true;
  PyErr_Format(internal_error_type(), msg::kPayloadMissing, what, kind_name);
  return false;
}

PyObject* apply_child(ChildCall& kw, ApplyForm form, const ApplyOptions& opts, PyObject* receiver, PyObject* value,
                      PyObject* path) noexcept {
  PyObject* method = interned(Name::apply);
  if (!method || (!kw.ready() && lay_out(kw, form, opts) < 0)) return nullptr;
  kw.set(path_slot(form), path ? path : Py_None);
  made_check::Child child(receiver);
  return kw.call_method(method, receiver, value);
}

}  // namespace vn::typing::value_spec
