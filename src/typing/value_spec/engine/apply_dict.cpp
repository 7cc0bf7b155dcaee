// Per-kind application of Dict specs: a schema-less dict passes, a dict of
// one open string key runs its entries through that key's value spec, and
// anything else is the schema's to apply.
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../../topology/keypath.hpp"
#include "../../../write_back.hpp"
#include "../../field.hpp"
#include "../../root.hpp"
#include "../leaf_probes.hpp"
#include "../schema_link.hpp"
#include "helpers.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// schema.apply(value, allow_partial=..., child_transform=..., root_path=root, inplace=...);
// a native schema's own apply is entered directly.
PyObject* schema_apply(PyObject* schema, PyObject* value, const ApplyOptions& opts, PyObject* root) noexcept {
  if (!schema::is_exact_schema(schema)) {
    ChildCall kw;
    return apply_child(kw, ApplyForm::Candidate, opts, schema, value, root);
  }
  schema::ApplyRequest req;
  req.allow_partial = opts.allow_partial;
  req.child_transform = opts.child_transform;
  req.root_path = root;
  req.inplace = opts.inplace;
  return schema::apply_exact_schema(schema, value, req);
}

// Whether the open-string spec is an Any spec that is neither frozen nor
// transformed: read from a native Any's engine, else from its attributes.
int open_spec_is_plain_any(PyObject* spec) noexcept {
  if (is_spec_instance(spec, SpecClassId::Any)) {
    SpecObject* s = as_spec(spec);
    SharedHold hold(s->hold, HoldPolicy::Internal);
    if (!hold) return -1;
    return !s->engine.frozen && !s->engine.transform;
  }
  int any = attr_truth(spec, Name::_is_any_type);
  if (any <= 0) return any;
  Ref transform = Ref::steal(get_attr(spec, Name::_transform));
  if (!transform) return -1;
  if (transform.get() != Py_None) return 0;
  int frozen = attr_truth(spec, Name::_frozen);
  return frozen < 0 ? -1 : !frozen;
}

// Whether an entry's value needs the open-string spec: 1 / 0, or -1.
int needs_apply(PyObject* v, PyObject* leaf, bool any_fast) noexcept {
  if (leaf && reinterpret_cast<PyObject*>(Py_TYPE(v)) == leaf) return 0;
  if (!any_fast) return 1;
  if (is_any_fast_type(v, true)) return 0;
  int custom = is_custom_typing(v);
  return custom != 0 ? custom : is_missing(v);
}

// The working dict's (key, value) pairs as they stand before any entry is applied.
PyObject* items_snapshot(PyObject* working) noexcept {
  Ref view = Ref::steal(call_method(working, Name::items));
  return view ? PySequence_List(view.get()) : nullptr;
}

// Which entries the open-string loop passes over: those of exactly the
// spec's leaf type, and the fast values of a plain Any spec. A field with a
// validator passes none over. 0, or -1.
int entry_skip(PyObject* spec, bool validates, Ref& leaf, int& any_fast) noexcept {
  any_fast = 0;
  if (validates) return 0;
  if (spec_exact_leaf_type(spec, leaf) < 0) return -1;
  any_fast = open_spec_is_plain_any(spec);
  return any_fast < 0 ? -1 : 0;
}

PyObject* open_string_loop(const kind::Dict& d, PyObject* value, const ApplyOptions& opts,
                           PyObject* root) noexcept {
  PyObject* spec = d.open_str_value_spec.get();
  Ref field = Ref::borrow(d.open_str_field.get());
  // An entry whose field has a validator (asked as the loop runs) goes
  // through the field's apply; any other through its value spec alone,
  // which leaves the validator owed to a symbolic dict's own write.
  int validates = field::element_has_validator(field.get());
  if (validates < 0) return nullptr;
  PyObject* callee = validates ? field.get() : spec;
  ApplyForm form = validates ? ApplyForm::Field : ApplyForm::Spec;
  write_back::Made made{
      .field = field.get(), .spec = spec, .allow_partial = opts.allow_partial, .spec_alone = !validates};
  Ref leaf;
  int any_fast = 0;
  if (entry_skip(spec, validates, leaf, any_fast) < 0) return nullptr;
  Ref working = Ref::borrow(value);
  if (!opts.inplace && PyDict_CheckExact(value) && !(working = Ref::steal(PyDict_Copy(value)))) return nullptr;
  Ref pairs = Ref::steal(items_snapshot(working.get()));
  if (!pairs) return nullptr;
  ChildCall child;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {  // the snapshot is private
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    Ref k = Ref::steal(PySequence_GetItem(pair, 0));
    Ref v = Ref::steal(k ? PySequence_GetItem(pair, 1) : nullptr);
    if (!v) return nullptr;
    if (!PyUnicode_Check(k.get())) {
      ApplyOptions whole = opts;
      whole.child_transform = nullptr;
      return schema_apply(d.schema.get(), working.get(), whole, root);
    }
    int apply = needs_apply(v.get(), leaf.get(), any_fast);
    if (apply < 0) return nullptr;
    if (!apply) continue;
    made_check::KeptEntry kept(working.get(), k.get(), 0, v.get());
    if (kept.passed_over()) continue;
    Ref path = Ref::steal(topology::child_key_path(k.get(), root));
    Ref result = Ref::steal(path ? apply_child(child, form, opts, callee, v.get(), path.get()) : nullptr);
    if (!result) return nullptr;
    // A symbolic dict whose own field made the result stores it without
    // running that field again (after its validator when the value spec
    // alone ran).
    if (result.get() == v.get()) continue;
    made.given = v.get();
    if (write_back::set_item(working.get(), k.get(), result.get(), made) < 0) return nullptr;
  }
  return working.release();
}

}  // namespace

PyObject* apply_dict(const kind::Dict& d, PyObject* value, const ApplyOptions& opts) noexcept {
  if (!d.has_schema()) return Py_NewRef(value);
  Ref root = Ref::steal(ensure_keypath(opts.root_path));
  if (!root) return nullptr;
  if (opts.child_transform || !d.open_str_value_spec) return schema_apply(d.schema.get(), value, opts, root.get());
  return open_string_loop(d, value, opts, root.get());
}

}  // namespace vn::typing::value_spec
