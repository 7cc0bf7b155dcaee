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
#include "../inline_elements.hpp"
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

// What the walk settles without its callee's apply: nothing with a child
// transform other than the marked scalar identity (whose apply calls it);
// else the answers of the spec the callee applies: the element field's own
// when the walk runs the field (nothing for a field that is not the
// module's own, whose apply is Python code). 0, or -1.
int inline_answers(const kind::List& k, PyObject* spec, const ApplyOptions& opts, bool by_field,
                   containers::InlineElements& out) noexcept {
  if (opts.child_transform) {
    int identity = is_scalar_identity_transform(opts.child_transform);
    if (identity <= 0) return identity;
  }
  containers::InlineOptions options{.allow_containers = !opts.child_transform, .inplace = opts.inplace};
  if (by_field) return out.follow(k.element_field.get(), options);
  return out.derive(spec, options);
}

// The child path of item `index` under `root` (an IndexPath), for an error.
struct IndexPath {
  Py_ssize_t index;
  PyObject* root;
};
PyObject* build_index_path(const void* arg) noexcept {
  const IndexPath* p = static_cast<const IndexPath*>(arg);
  return child_path(p->index, p->root);
}

// The element field's validator on a value the walk settled inline: the
// field's apply would run it last. 0, or -1.
int validate_settled(PyObject* field, PyObject* value, Py_ssize_t index, PyObject* root) noexcept {
  IndexPath where{index, root};
  return field::run_element_validator(field, value, field::LazyPath{build_index_path, &where});
}

// The working list's item i: through sym_getattr when the list has it.
[[gnu::always_inline]] inline PyObject* list_item(PyObject* working, PyObject* sym_getattr, Py_ssize_t i) noexcept {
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

// The inline answers of a tuple walk, followed per element field: a
// variable-length tuple's one field, or the field of each position of a
// fixed one, derived when the walk meets it. Every item meets its spec's
// apply, so only the apply of one of the module's own specs is passed over.
class TupleAnswers {
 public:
  TupleAnswers(bool on, const ApplyOptions& opts) noexcept
      : on_(on), options_{.allow_containers = !opts.child_transform, .inplace = opts.inplace, .native_only = true} {}

  // As InlineElements::settle, for the answers of `field` (held by the caller).
  int settle(PyObject* field, PyObject* item, Ref& out) noexcept {
    if (!on_) return 0;
    if (field != field_.get()) {
      field_ = Ref::borrow(field);
      if (answers_.follow(field, options_) < 0) return -1;
    }
    return answers_.settle(item, out);
  }

 private:
  bool on_;
  containers::InlineOptions options_;
  Ref field_;
  containers::InlineElements answers_;
};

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

// The walk of a List spec's apply over a list's elements: what it reads
// once (the callee, the inline answers, the write-back), then each element
// in turn.
class ListWalk {
 public:
  ListWalk() noexcept = default;
  [[gnu::always_inline]] inline ~ListWalk() = default;
  ListWalk(const ListWalk&) = delete;
  ListWalk& operator=(const ListWalk&) = delete;

  // Reads what the walk needs; `working` is the list it writes to (a copy
  // of an exact list that the apply may not change in place). 0, or -1.
  [[gnu::always_inline]] int begin(const kind::List& k, PyObject* value, const ApplyOptions& opts) noexcept {
    opts_ = &opts;
    if (!payload_present(k.element_spec, "element spec", "List")) return -1;
    // An element goes through its field's apply with a child transform, and
    // when the field has a validator; else through its value spec alone.
    checked_ = field::element_has_validator(k.element_field.get());
    bool by_field = checked_ || opts.child_transform;
    if (checked_ < 0 || (by_field && !payload_present(k.element_field, "element field", "List"))) return -1;
    working_ = Ref::borrow(value);
    if (!opts.inplace && PyList_CheckExact(value) &&
        !(working_ = Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX))))
      return -1;
    if (!PyList_CheckExact(working_.get()) &&
        (optional_method(working_.get(), Name::_set_item_without_permission_check, set_item_) < 0 ||
         optional_method(working_.get(), Name::sym_getattr, sym_getattr_) < 0))
      return -1;
    // The spec the field applies now, which user code may have replaced
    // since the List was made.
    spec_ = Ref::borrow(field::applied_value_spec(k.element_field.get(), k.element_spec.get()));
    size_ = PyObject_Size(working_.get());
    if (size_ < 0 || inline_answers(k, spec_.get(), opts, by_field, inline_answers_of_) < 0) return -1;
    field_ = Ref::borrow(k.element_field.get());
    callee_ = by_field ? field_.get() : spec_.get();
    // Through the field, its apply ran with the child transform (if any);
    // else its value spec alone, which leaves the field's validator owed.
    made_ = vn::write_back::Made{.field = field_.get(),
                                 .spec = spec_.get(),
                                 .transform = opts.child_transform,
                                 .allow_partial = opts.allow_partial,
                                 .spec_alone = !by_field};
    form_ = by_field ? ApplyForm::Field : ApplyForm::Spec;
    return 0;
  }

  // The element at `i`: applied, and its result written back. 0, or -1.
  [[gnu::always_inline]] int element(Py_ssize_t i) noexcept {
    Ref item = Ref::steal(list_item(working_.get(), sym_getattr_.get(), i));
    if (!item) return -1;
    // An element settled inline pays for its field's validator alone; only
    // one the callee must apply builds its child path.
    Ref result;
    int settled = inline_answers_of_.settle(item.get(), result);
    if (settled < 0) return -1;
    if (settled && !checked_ && result.get() == item.get()) return 0;
    vn::made_check::KeptEntry kept(working_.get(), nullptr, i, item.get());
    if (kept.passed_over()) return 0;
    if (settled) {
      if (checked_ && validate_settled(field_.get(), result.get(), i, opts_->root_path) < 0) return -1;
    } else {
      Ref path = Ref::steal(child_path(i, opts_->root_path));
      result = Ref::steal(path ? apply_child(child_, form_, *opts_, callee_, item.get(), path.get()) : nullptr);
      if (!result) return -1;
    }
    if (result.get() == item.get()) return 0;
    made_.given = item.get();
    return write_back(working_.get(), set_item_.get(), i, result.get(), made_);
  }

  Py_ssize_t size() const noexcept { return size_; }
  PyObject* release() noexcept { return working_.release(); }

 private:
  const ApplyOptions* opts_ = nullptr;
  int checked_ = 0;
  Ref working_, set_item_, sym_getattr_, field_, spec_;
  Py_ssize_t size_ = 0;
  containers::InlineElements inline_answers_of_;
  PyObject* callee_ = nullptr;
  vn::write_back::Made made_;
  ApplyForm form_ = ApplyForm::Spec;
  ChildCall child_;
};

}  // namespace

PyObject* apply_list(const kind::List& k, PyObject* value, const ApplyOptions& opts) noexcept {
  ListWalk walk;
  if (walk.begin(k, value, opts) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < walk.size(); ++i) {
    if (walk.element(i) < 0) return nullptr;
  }
  return walk.release();
}

int apply_list_entry(const kind::List& k, PyObject* value, Py_ssize_t index, const ApplyOptions& opts) noexcept {
  ListWalk walk;
  if (walk.begin(k, value, opts) < 0) return -1;
  return index < walk.size() ? walk.element(index) : 0;
}

PyObject* apply_tuple(const SpecEngine& e, const kind::Tuple& k, PyObject* value, const ApplyOptions& opts,
                      PyObject* path_text) noexcept {
  if (!payload_present(k.elements, "elements", "Tuple")) return nullptr;
  Py_ssize_t n = PyObject_Size(value);
  if (n < 0 || check_tuple_length(e, k, value, n, path_text) < 0) return nullptr;
  // Items are settled inline by their native fields' answers without a
  // child transform, or with the marked scalar identity.
  int answers = opts.child_transform ? is_scalar_identity_transform(opts.child_transform) : 1;
  if (answers < 0) return nullptr;
  Ref elements = Ref::borrow(k.elements.get());
  ChildCall by_spec, by_field;
  TupleAnswers inline_answers_of(answers == 1, opts);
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
    Ref result;
    int settled = inline_answers_of.settle(field.get(), item.get(), result);
    if (settled < 0) return nullptr;
    if (settled) {
      // Only the validator of a settled item runs; its path is built for an error.
      if (whole && validate_settled(field.get(), result.get(), i, opts.root_path) < 0) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, result.release());
      continue;
    }
    Ref callee = whole ? std::move(field) : Ref::steal(get_attr(field.get(), Name::value));
    Ref path = Ref::steal(callee ? child_path(i, opts.root_path) : nullptr);
    PyObject* applied = path ? apply_child(whole ? by_field : by_spec, whole ? ApplyForm::Field : ApplyForm::Spec,
                                           opts, callee.get(), item.get(), path.get())
                             : nullptr;
    if (!applied) return nullptr;
    PyTuple_SET_ITEM(out.get(), i, applied);
  }
  return out.release();
}

}  // namespace vn::typing::value_spec
