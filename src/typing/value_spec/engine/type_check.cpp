// The type check of the pipeline and the coercion of a value that fails it.
#include "../../../errors.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../root.hpp"
#include "../list_walk.hpp"
#include "../messages.hpp"
#include "../util.hpp"
#include "helpers.hpp"

namespace vn::typing::value_spec {

namespace {

// Whether the strict bool rule spares this value type: bool itself, the
// builtin object, or a tuple holding bool (identity tests).
bool strict_admits_bool(PyObject* vt) noexcept {
  PyObject* b = reinterpret_cast<PyObject*>(&PyBool_Type);
  if (vt == b || vt == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return true;
  if (!PyTuple_Check(vt)) return false;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(vt); i < n; ++i) {
    if (PyTuple_GET_ITEM(vt, i) == b) return true;
  }
  return false;
}

// 1 when the value passes the check, 0 when it fails (`checked_type` is then
// the type to coerce to), -1 on error. `checked_type` stays empty when the
// check does not apply.
int passes(const SpecEngine& e, PyObject* value, Ref& checked_type) noexcept {
  PyObject* vt = e.value_type.get();
  if (is_plain_value_type(vt)) {
    checked_type = Ref::borrow(vt);
    if (e.is_strict() && Py_IS_TYPE(value, &PyBool_Type) && !strict_admits_bool(vt)) return 0;
    return PyObject_IsInstance(value, vt);
  }
  int resolved = e.type_resolved();
  if (resolved <= 0) return resolved < 0 ? -1 : 1;
  if (e.value_type_obj(checked_type) < 0) return -1;
  if (!checked_type) return 1;
  return call_is_instance(value, checked_type.get());
}

PyObject* raise_mismatch(PyObject* value, PyObject* value_type, PyObject* path_text) noexcept {
  PyObject* message = PyUnicode_FromFormat(msg::kTypeMismatch, value_type,
                                           reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  return raise_on_path(PyExc_TypeError, message, path_text);
}

// candidate.apply(value, root_path=...): 1 with `out` set, 0 when the
// candidate refused with TypeError, ValueError or KeyError, -1 otherwise.
int try_candidate(PyObject* candidate, PyObject* value, PyObject* root_path, Ref& out) noexcept {
  PyObject* method = interned(Name::apply);
  PyObject* kw = interned(Name::root_path);
  Ref kwnames = Ref::steal(method && kw ? PyTuple_Pack(1, kw) : nullptr);
  if (!kwnames) return -1;
  PyObject* args[] = {candidate, value, root_path ? root_path : Py_None};
  made_check::Child child(candidate);
  out = Ref::steal(
      PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_KeyError))
    return -1;
  PyErr_Clear();
  return 0;
}

// One conversion target: float from an int, else the target's __vn_accept__.
// `out` stays empty when the target declines.
int convert_to(PyObject* target, PyObject* value, Ref& out) noexcept {
  if (target == reinterpret_cast<PyObject*>(&PyFloat_Type) && PyLong_Check(value)) {
    out = Ref::steal(PyNumber_Float(value));
    return out ? 0 : -1;
  }
  PyObject* accept_name = interned(Name::dunder_vn_accept);
  if (!accept_name) return -1;
  PyObject* accept = nullptr;
  int found = PyObject_GetOptionalAttr(target, accept_name, &accept);
  Ref accept_ref = Ref::steal(accept);
  if (found <= 0) return found;
  Ref r = Ref::steal(PyObject_CallOneArg(accept, value));
  if (!r) return -1;
  if (r.get() != Py_NotImplemented) out = std::move(r);
  return 0;
}

}  // namespace

PyObject* SpecEngine::type_check(PyObject* value, const ApplyOptions& opts,
                                 PyObject* path_text) const noexcept {
  if (!value_type) return Py_NewRef(value);
  Ref checked_type;
  int ok = passes(*this, value, checked_type);
  if (ok < 0) return nullptr;
  if (ok) return Py_NewRef(value);
  return coerce_or_raise(value, checked_type.get(), opts.root_path, path_text);
}

PyObject* SpecEngine::coerce_or_raise(PyObject* value, PyObject* vt, PyObject* root_path,
                                      PyObject* path_text) const noexcept {
  if (const auto* u = kind.get_if<kind::Union>()) {
    Ref out;
    int rc = for_each_list_item(u->candidates.get(), [&](PyObject* c) noexcept {
      return try_candidate(c, value, root_path, out);
    });
    if (rc != 0) return rc < 0 ? nullptr : out.release();
    return raise_mismatch(value, vt, path_text);
  }
  if (is_strict()) return raise_mismatch(value, vt, path_text);
  bool is_tuple = PyTuple_Check(vt);
  Ref targets = Ref::borrow(vt);  // keeps the tuple alive while targets run Python code
  for (Py_ssize_t i = 0, n = is_tuple ? PyTuple_GET_SIZE(vt) : 1; i < n; ++i) {
    Ref out;
    if (convert_to(is_tuple ? PyTuple_GET_ITEM(vt, i) : vt, value, out) < 0) return nullptr;
    if (out) return out.release();
  }
  return raise_mismatch(value, vt, path_text);
}

}  // namespace vn::typing::value_spec
