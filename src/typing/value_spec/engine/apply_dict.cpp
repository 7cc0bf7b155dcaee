// Per-kind application of Dict specs: a schema-less dict passes, a dict of
// one open string key runs its entries through that key's value spec, and
// anything else is the schema's to apply.
#include "../../../errors.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../../topology/keypath.hpp"
#include "../../../write_back.hpp"
#include "../../field.hpp"
#include "../../root.hpp"
#include "../inline_elements.hpp"
#include "../leaf_probes.hpp"
#include "../class_messages.hpp"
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

// The working dict's (key, value) pairs as they stand before any entry is
// applied: for an exact dict its keys and values read at once (its own
// `items()` gives the same pairs), else its `items()` read as pairs.
class EntrySnapshot {
 public:
  int take(PyObject* working) noexcept {
    if (PyDict_CheckExact(working)) {
      // One lock over both reads: the two lists pair up.
      Py_BEGIN_CRITICAL_SECTION(working);
      keys_ = Ref::steal(PyDict_Keys(working));
      values_ = Ref::steal(keys_ ? PyDict_Values(working) : nullptr);
      Py_END_CRITICAL_SECTION();
      return values_ ? 0 : -1;
    }
    Ref view = Ref::steal(call_method(working, Name::items));
    pairs_ = Ref::steal(view ? PySequence_List(view.get()) : nullptr);
    return pairs_ ? 0 : -1;
  }
  Py_ssize_t size() const noexcept { return PyList_GET_SIZE(pairs_ ? pairs_.get() : keys_.get()); }
  // Entry i's key and value (new references): 0, or -1.
  int entry(Py_ssize_t i, Ref& k, Ref& v) const noexcept {
    if (!pairs_) {  // the lists are private
      k = Ref::borrow(PyList_GET_ITEM(keys_.get(), i));
      v = Ref::borrow(PyList_GET_ITEM(values_.get(), i));
      return 0;
    }
    PyObject* pair = PyList_GET_ITEM(pairs_.get(), i);
    k = Ref::steal(PySequence_GetItem(pair, 0));
    v = Ref::steal(k ? PySequence_GetItem(pair, 1) : nullptr);
    return v ? 0 : -1;
  }

 private:
  Ref keys_, values_, pairs_;
};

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

// The child path of an entry's key under the dict's root (a KeyAt), for an error.
struct KeyAt {
  PyObject* key;
  PyObject* root;
};
PyObject* build_key_path(const void* arg) noexcept {
  const KeyAt* at = static_cast<const KeyAt*>(arg);
  return topology::child_key_path(at->key, at->root);
}

// What the loop settles for an entry's value without the callee's apply
// (see InlineElements): 1 with `out` set, 0, or -1. The validator of a
// field that has one runs on the settled value, and builds its path only
// for an error.
int settle_entry(containers::InlineElements& answers, PyObject* field, bool validates, PyObject* k, PyObject* v,
                 PyObject* root, Ref& out) noexcept {
  int settled = answers.settle(v, out);
  if (settled <= 0 || !validates) return settled;
  KeyAt at{k, root};
  return field::run_element_validator(field, out.get(), field::LazyPath{build_key_path, &at}) < 0 ? -1 : 1;
}

// The loop of a Dict spec's apply over a dict of one open string key: what
// it reads once (the field, the callee, the inline answers), then each
// entry in turn.
class OpenStringLoop {
 public:
  [[gnu::always_inline]] int begin(const kind::Dict& d, const ApplyOptions& opts, PyObject* root) noexcept {
    d_ = &d;
    opts_ = &opts;
    root_ = root;
    field_ = Ref::borrow(d.open_str_field.get());
    // The spec the field applies now, which user code may have replaced
    // since the Dict was made.
    spec_ = Ref::borrow(field::applied_value_spec(field_.get(), d.open_str_value_spec.get()));
    // An entry whose field has a validator (asked as the loop runs) goes
    // through the field's apply; any other through its value spec alone,
    // which leaves the validator owed to a symbolic dict's own write.
    validates_ = field::element_has_validator(field_.get());
    if (validates_ < 0) return -1;
    callee_ = validates_ ? field_.get() : spec_.get();
    form_ = validates_ ? ApplyForm::Field : ApplyForm::Spec;
    made_ = write_back::Made{
        .field = field_.get(), .spec = spec_.get(), .allow_partial = opts.allow_partial, .spec_alone = !validates_};
    if (entry_skip(spec_.get(), validates_, leaf_, any_fast_) < 0) return -1;
    // Entries settled inline: by the answers of the spec the callee applies
    // (the field's own when it validates, as a native field only).
    containers::InlineOptions options{.allow_containers = true, .inplace = opts.inplace};
    return (validates_ ? answers_.follow(field_.get(), options) : answers_.derive(spec_.get(), options)) < 0 ? -1 : 0;
  }

  // The entry `k`, `v` of `working`: applied, and its result written back.
  // 1, 0 for a key that is no str (the schema applies the dict then), or -1.
  [[gnu::always_inline]] int entry(PyObject* working, PyObject* k, PyObject* v) noexcept {
    if (!PyUnicode_Check(k)) return 0;
    int apply = needs_apply(v, leaf_.get(), any_fast_);
    if (apply <= 0) return apply < 0 ? -1 : 1;
    made_check::KeptEntry kept(working, k, 0, v);
    if (kept.passed_over()) return 1;
    Ref result;
    int settled = settle_entry(answers_, field_.get(), validates_, k, v, root_, result);
    if (settled < 0) return -1;
    if (!settled) {
      Ref path = Ref::steal(topology::child_key_path(k, root_));
      result = Ref::steal(path ? apply_child(child_, form_, *opts_, callee_, v, path.get()) : nullptr);
      if (!result) return -1;
    }
    // A symbolic dict whose own field made the result stores it without
    // running that field again (after its validator when the value spec
    // alone ran).
    if (result.get() == v) return 1;
    made_.given = v;
    return write_back::set_item(working, k, result.get(), made_) < 0 ? -1 : 1;
  }

  // The schema applied over `working` without a child transform, as the
  // loop hands a dict that holds a key that is no str.
  PyObject* whole(PyObject* working) const noexcept {
    ApplyOptions whole = *opts_;
    whole.child_transform = nullptr;
    return schema_apply(d_->schema.get(), working, whole, root_);
  }

 private:
  const kind::Dict* d_ = nullptr;
  const ApplyOptions* opts_ = nullptr;
  PyObject* root_ = nullptr;
  Ref field_, spec_, leaf_;
  int validates_ = 0, any_fast_ = 0;
  PyObject* callee_ = nullptr;
  ApplyForm form_ = ApplyForm::Spec;
  write_back::Made made_;
  containers::InlineElements answers_;
  ChildCall child_;
};

PyObject* open_string_loop(const kind::Dict& d, PyObject* value, const ApplyOptions& opts,
                           PyObject* root) noexcept {
  OpenStringLoop loop;
  if (loop.begin(d, opts, root) < 0) return nullptr;
  Ref working = Ref::borrow(value);
  if (!opts.inplace && PyDict_CheckExact(value) && !(working = Ref::steal(PyDict_Copy(value)))) return nullptr;
  EntrySnapshot entries;
  if (entries.take(working.get()) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < entries.size(); ++i) {  // the snapshot is private
    Ref k, v;
    if (entries.entry(i, k, v) < 0) return nullptr;
    int done = loop.entry(working.get(), k.get(), v.get());
    if (done < 0) return nullptr;
    if (!done) return loop.whole(working.get());
  }
  return working.release();
}

// The schema's general road over the entry at `key` alone, for the
// native schema class. 0, or -1.
int schema_entry(PyObject* schema, PyObject* value, PyObject* key, const ApplyOptions& opts, PyObject* root) noexcept {
  if (!schema::is_exact_schema(schema)) return PyErr_Format(internal_error_type(), msg::kNoEntryWalk, "Dict"), -1;
  schema::ApplyRequest req;
  req.allow_partial = opts.allow_partial;
  req.child_transform = opts.child_transform;
  req.root_path = root;
  req.inplace = opts.inplace;
  return schema::apply_exact_schema_entry(schema, value, key, req);
}

// The value of `d`'s entry at `key`, read raw as the loop's snapshot reads
// it: 1 with `out` set, 0 when it holds none, -1.
int entry_value(PyObject* d, PyObject* key, Ref& out) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemRef(d, key, &raw);
  out = Ref::steal(raw);
  return found;
}

}  // namespace

PyObject* apply_dict(const kind::Dict& d, PyObject* value, const ApplyOptions& opts) noexcept {
  if (!d.has_schema()) return Py_NewRef(value);
  Ref root = Ref::steal(ensure_keypath(opts.root_path));
  if (!root) return nullptr;
  if (opts.child_transform || !d.open_str_value_spec) return schema_apply(d.schema.get(), value, opts, root.get());
  return open_string_loop(d, value, opts, root.get());
}

int apply_dict_entry(const kind::Dict& d, PyObject* value, PyObject* key, const ApplyOptions& opts) noexcept {
  if (!d.has_schema()) return 0;
  Ref root = Ref::steal(ensure_keypath(opts.root_path));
  if (!root) return -1;
  if (!opts.child_transform && d.open_str_value_spec) {
    OpenStringLoop loop;
    Ref v;
    int held = loop.begin(d, opts, root.get()) < 0 ? -1 : entry_value(value, key, v);
    int done = held > 0 ? loop.entry(value, key, v.get()) : held;
    if (done != 0) return done < 0 ? -1 : 0;
    ApplyOptions whole = opts;
    whole.child_transform = nullptr;
    return schema_entry(d.schema.get(), value, key, whole, root.get());
  }
  return schema_entry(d.schema.get(), value, key, opts, root.get());
}

}  // namespace vn::typing::value_spec
