// Per-kind application of List and Tuple specs: every element that needs it
// goes through the element spec (or the element field, with a child
// transform) under its child key path.
#include "../../../errors.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../../write_back.hpp"
#include "../../field.hpp"
#include "../leaf_probes.hpp"
#include "../../root.hpp"
#include "../class_messages.hpp"
#include "../elem_rule.hpp"
#include "../messages.hpp"
#include "../util.hpp"
#include "helpers.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// obj.<name> when the lookup succeeds; a failed lookup counts as absent.
int optional_method(PyObject* obj, Name name, Ref& out) noexcept {
  if (!interned(name)) return -1;
  out = Ref::steal(get_attr(obj, name));
  return out || swallow_error() ? 0 : -1;
}

// Which elements are passed over without calling the element spec: those
// its element rule accepts, when that rule runs no Python code (so an
// element it refuses meets the spec exactly as if it had never looked). A
// field with a validator passes none over.
int list_skip_rule(const kind::List& k, const ApplyOptions& opts, bool validates,
                   containers::ElemRule& rule) noexcept {
  if (validates) return 0;
  if (opts.child_transform) {
    int identity = is_scalar_identity_transform(opts.child_transform);
    if (identity <= 0) return identity;
  }
  if (containers::elem_rule(k.element_spec.get(), !opts.child_transform, rule) < 0) return -1;
  if (rule.may_run_code()) rule = containers::ElemRule{};
  return 0;
}

// The working list's item i: through sym_getattr when the list has it.
PyObject* list_item(PyObject* working, PyObject* sym_getattr, Py_ssize_t i) noexcept {
  if (!sym_getattr) {
    return PyList_CheckExact(working) ? PyList_GetItemRef(working, i) : PySequence_GetItem(working, i);
  }
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  return index ? PyObject_CallOneArg(sym_getattr, index.get()) : nullptr;
}

// Writes an element's result back; a symbolic list whose own write would do
// nothing more to it (see `made`) stores it without running its field again.
int write_back(PyObject* working, PyObject* set_item, Py_ssize_t i, PyObject* result,
               const vn::write_back::Made& made) noexcept {
  if (!set_item) return PySequence_SetItem(working, i, result);
  return vn::write_back::call_setter(set_item, working, i, result, made);
}

// elements[i] of a Tuple spec; the list is handed out to callers, who may
// have emptied it: a missing field is the internal error.
PyObject* element_field_at(PyObject* elements, Py_ssize_t i) noexcept {
  if (!PyList_Check(elements)) {
    PyErr_Format(internal_error_type(), msg::kPayloadNotList, "elements", "Tuple");
    return nullptr;
  }
  if (i >= PyList_GET_SIZE(elements)) {
    PyErr_Format(internal_error_type(), msg::kTupleFieldMissing, i);
    return nullptr;
  }
  return PyList_GetItemRef(elements, i);
}

int check_tuple_length(const SpecEngine& e, const kind::Tuple& k, PyObject* value, Py_ssize_t n,
                       PyObject* path_text) noexcept {
  if (k.fixed_length) {
    if (!PyList_Check(k.elements.get())) {
      PyErr_Format(internal_error_type(), msg::kPayloadNotList, "elements", "Tuple");
      return -1;
    }
    Py_ssize_t m = PyList_GET_SIZE(k.elements.get());
    if (n == m) return 0;
    Ref spec_text = Ref::steal(e.repr());
    if (!spec_text) return -1;
    raise_on_path(PyExc_ValueError, PyUnicode_FromFormat(msg::kTupleLength, n, m, value, spec_text.get()),
                  path_text);
    return -1;
  }
  if (n < k.min_size) {
    raise_on_path(PyExc_ValueError, PyUnicode_FromFormat(msg::kTupleTooShort, value, k.min_size), path_text);
    return -1;
  }
  if (k.max_size && n > *k.max_size) {
    raise_on_path(PyExc_ValueError, PyUnicode_FromFormat(msg::kTupleTooLong, value, *k.max_size), path_text);
    return -1;
  }
  return 0;
}

}  // namespace

PyObject* apply_list(const kind::List& k, PyObject* value, const ApplyOptions& opts) noexcept {
  if (!payload_present(k.element_spec, "element spec", "List")) return nullptr;
  // An element goes through its field's apply with a child transform, and
  // when the field has a validator; else through its value spec alone.
  int checked = field::element_has_validator(k.element_field.get());
  bool by_field = checked || opts.child_transform;
  if (checked < 0 || (by_field && !payload_present(k.element_field, "element field", "List"))) return nullptr;
  Ref working = Ref::borrow(value);
  if (!opts.inplace && PyList_CheckExact(value) && !(working = Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX))))
    return nullptr;
  Ref set_item, sym_getattr;
  if (!PyList_CheckExact(working.get()) &&
      (optional_method(working.get(), Name::_set_item_without_permission_check, set_item) < 0 ||
       optional_method(working.get(), Name::sym_getattr, sym_getattr) < 0))
    return nullptr;
  Py_ssize_t n = PyObject_Size(working.get());
  containers::ElemRule rule;
  if (n < 0 || list_skip_rule(k, opts, checked, rule) < 0) return nullptr;
  bool skipping = rule.kind != containers::ElemRule::Kind::NoRule;
  Ref field = Ref::borrow(k.element_field.get());
  Ref spec = Ref::borrow(k.element_spec.get());
  PyObject* callee = by_field ? field.get() : spec.get();
  // Through the field, its apply ran with the child transform (if any);
  // else its value spec alone, which leaves the field's validator owed.
  vn::write_back::Made made{.field = field.get(),
                            .spec = spec.get(),
                            .transform = opts.child_transform,
                            .allow_partial = opts.allow_partial,
                            .spec_alone = !by_field};
  ApplyForm form = by_field ? ApplyForm::Field : ApplyForm::Spec;
  ChildCall child;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(list_item(working.get(), sym_getattr.get(), i));
    if (!item) return nullptr;
    if (skipping) {
      int skip = rule.matches(item.get());
      if (skip < 0) return nullptr;
      if (skip) continue;
    }
    vn::made_check::KeptEntry kept(working.get(), nullptr, i, item.get());
    if (kept.passed_over()) continue;
    Ref path = Ref::steal(child_path(i, opts.root_path));
    Ref result = Ref::steal(path ? apply_child(child, form, opts, callee, item.get(), path.get()) : nullptr);
    if (!result) return nullptr;
    if (result.get() == item.get()) continue;
    made.given = item.get();
    if (write_back(working.get(), set_item.get(), i, result.get(), made) < 0) return nullptr;
  }
  return working.release();
}

PyObject* apply_tuple(const SpecEngine& e, const kind::Tuple& k, PyObject* value, const ApplyOptions& opts,
                      PyObject* path_text) noexcept {
  if (!payload_present(k.elements, "elements", "Tuple")) return nullptr;
  Py_ssize_t n = PyObject_Size(value);
  if (n < 0 || check_tuple_length(e, k, value, n, path_text) < 0) return nullptr;
  Ref elements = Ref::borrow(k.elements.get());
  ChildCall by_spec, by_field;
  Ref out = Ref::steal(PyTuple_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    Ref field = Ref::steal(item ? element_field_at(elements.get(), k.fixed_length ? i : 0) : nullptr);
    if (!field) return nullptr;
    // The item goes through its field's apply with a child transform, and
    // when the field has a validator; else through its value spec alone.
    int whole = opts.child_transform ? 1 : field::element_has_validator(field.get());
    if (whole < 0) return nullptr;
    Ref callee = whole ? std::move(field) : Ref::steal(get_attr(field.get(), Name::value));
    Ref path = Ref::steal(callee ? child_path(i, opts.root_path) : nullptr);
    PyObject* result = path ? apply_child(whole ? by_field : by_spec, whole ? ApplyForm::Field : ApplyForm::Spec,
                                          opts, callee.get(), item.get(), path.get())
                            : nullptr;
    if (!result) return nullptr;
    PyTuple_SET_ITEM(out.get(), i, result);
  }
  return out.release();
}

}  // namespace vn::typing::value_spec
