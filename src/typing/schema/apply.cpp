// Schema::apply: the choice of road, the all-constant and general roads,
// and the reordered result of a copy.
#include "apply.hpp"

#include "../../errors.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../topology/keypath.hpp"
#include "../bridge.hpp"
#include "dict_walk.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

PyObject* shallow_copy(PyObject* obj) {
  Ref copy = Ref::steal(PyImport_ImportModule("copy"));
  PyObject* name = interned(Name::copy);
  if (!copy || !name) return nullptr;
  return PyObject_CallMethodOneArg(copy.get(), name, obj);
}

int const_road(const SchemaMeta& m, PyObject* d, const FieldApplyContext& ctx, bool inplace) {
  for (const Ref& field : m.const_fields) {
    if (apply_const_field_inplace(d, d, field.get(), ctx, inplace) < 0) return -1;
  }
  return raise_if_extra_keys(m.const_text_set.get(), d, ctx.root_path);
}

// dict_obj.sym_getattr when it can be read, else dict_obj.get.
PyObject* value_getter(PyObject* d) {
  PyObject* sym = interned(Name::sym_getattr);
  PyObject* get = interned(Name::get);
  if (!sym || !get) return nullptr;
  if (PyObject* g = PyObject_GetAttr(d, sym)) return g;
  if (!swallow_error()) return nullptr;
  return PyObject_GetAttr(d, get);
}

// Appends a present constant key spec's text to its group when missing.
int visit_every_constant(PyObject* key_spec, PyObject* group) {
  int c = attr_truth(key_spec, Name::is_const);
  if (c <= 0) return c;
  int in = PySequence_Contains(group, key_spec);
  if (in != 0) return in < 0 ? -1 : 0;
  Ref text = Ref::steal(get_attr(key_spec, Name::const_text));
  return text ? PyList_Append(group, text.get()) : -1;
}

// The transform a field of the general road gets, or null: 0 / -1.
[[gnu::always_inline]] inline int field_transform(const ApplyRequest& req, const FieldMeta& f, PyObject* key_spec, PyObject*& out) {
  out = f.validation ? req.child_transform : nullptr;
  if (!out || req.respect_raw_storage < 0 || symbolic_or(f, req.respect_raw_storage == 1)) return 0;
  int c = attr_truth(key_spec, Name::is_const);
  if (c < 0) return -1;
  if (c) out = nullptr;
  return 0;
}

struct GeneralRoad {
  Schema* s;
  const SchemaMeta& m;
  PyObject* d;
  const ApplyRequest& req;
  const FieldApplyContext& ctx;
  PyObject* getter = nullptr;
  PyObject* missing = nullptr;
  Ref get{};
  bool fill_constants = true;  // the absent constant fields are filled too

  [[gnu::always_inline]] int one_key(PyObject* field, const FieldMeta& f, PyObject* transform, PyObject* key) {
    PyObject* args[] = {key, missing};
    Ref value = Ref::steal(PyObject_Vectorcall(getter, args, 2, nullptr));
    if (!value) return -1;
    int absent = is_missing(value.get());
    if (absent < 0) return -1;
    // An entry a container kept from before, made by this field, is checked
    // as made; one it took in for this apply is passed over.
    made_check::KeptEntry kept(d, key, 0, value.get());
    if (kept.passed_over()) return 0;
    FieldValue out;
    if (absent) {
      out.value = Ref::steal(missing_fill(f, field, req.allow_partial, transform, key, req.root_path, req.inplace));
    } else if (!transform) {
      FunnelOptions opts{nullptr, false, req.inplace, true};
      if (funnel_field_value(field, f, key, value.get(), ctx, opts, out) < 0) return -1;
    } else {
      Ref path = Ref::steal(topology::child_key_path(key, req.root_path));
      if (!path) return -1;
      out.value = Ref::steal(
          drivers::call_field_apply(field, value.get(), req.allow_partial, transform, path.get(), req.inplace));
    }
    if (!out.value) return -1;
    return schema_set_if_changed(d, key, out.value.get(), field, f,
                                 {req.allow_partial, transform, absent ? nullptr : value.get()});
  }

  [[gnu::always_inline]] int one_group(PyObject* key_spec, PyObject* group) {
    Ref field = Ref::steal(PyObject_GetItem(s->fields.get(), key_spec));
    if (!field) return -1;
    if (fill_constants && m.has_nonconst_keys && visit_every_constant(key_spec, group) < 0) return -1;
    FieldMetaPtr f = field_meta_for(field.get());
    if (!f) return -1;
    PyObject* transform = nullptr;
    if (field_transform(req, *f, key_spec, transform) < 0) return -1;
    Py_ssize_t n0 = PyList_GET_SIZE(group);
    for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(group); ++i) {
      Ref key = Ref::steal(PyList_GetItemRef(group, i));
      if (!key || one_key(field.get(), *f, transform, key.get()) < 0) return -1;
    }
    return 0;
  }

  // The getter and the missing value the keys are read with. 0, or -1.
  int prepare() {
    get = Ref::steal(value_getter(d));
    if (!get) return -1;
    const TypingBridge* br = bridge();
    if (!br) return -1;
    getter = get.get();
    missing = br->missing_value();
    return 0;
  }

  // The keys' groups applied in schema order (`keys`: a list).
  [[gnu::always_inline]] int run_keys(PyObject* keys) {
    Ref groups, unmatched;
    if (s->resolve_inner(keys, groups, unmatched) < 0) return -1;
    if (PyList_GET_SIZE(unmatched.get()) > 0) return raise_keys_not_allowed(unmatched.get(), req.root_path);
    if (prepare() < 0) return -1;
    DictWalk walk(groups.get());
    Ref key_spec, group;
    int r;
    while ((r = walk.next(key_spec, group)) > 0) {
      if (!PyList_Check(group.get())) return raise_cast_error(group.get(), "list"), -1;
      if (one_group(key_spec.get(), group.get()) < 0) return -1;
    }
    return r;
  }

  int run() {
    Ref keys = Ref::steal(call_method(d, Name::keys));
    return keys ? run_keys(keys.get()) : -1;
  }

  // The entry at `key` alone.
  int run_entry(PyObject* key) {
    Ref keys = Ref::steal(PyList_New(1));
    if (!keys) return -1;
    PyList_SET_ITEM(keys.get(), 0, Py_NewRef(key));
    fill_constants = false;
    return run_keys(keys.get());
  }
};

// A copy of an exact dict, rebuilt with the constant keys first.
PyObject* reordered(PyObject* fields, PyObject* copy) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  DictWalk walk(fields);
  Ref spec, field;
  int r;
  while ((r = walk.next(spec, field)) > 0) {
    int c = attr_truth(spec.get(), Name::is_const);
    if (c <= 0) {
      if (c < 0) return nullptr;
      continue;
    }
    Ref text = Ref::steal(get_attr(spec.get(), Name::const_text));
    if (!text) return nullptr;
    PyObject* v = nullptr;
    int present = PyDict_GetItemRef(copy, text.get(), &v);
    Ref value = Ref::steal(v);
    if (present < 0 || (present && PyDict_SetItem(out.get(), text.get(), value.get()) < 0)) return nullptr;
  }
  if (r < 0) return nullptr;
  DictWalk rest(copy);
  Ref key, value;
  while ((r = rest.next(key, value)) > 0) {
    int c = PyDict_Contains(out.get(), key.get());
    if (c < 0 || (!c && PyDict_SetItem(out.get(), key.get(), value.get()) < 0)) return nullptr;
  }
  return r < 0 ? nullptr : out.release();
}

int run_road(Schema* s, const SchemaMeta& m, PyObject* d, const ApplyRequest& req) {
  FieldApplyContext ctx{.root_path = req.root_path, .allow_partial = req.allow_partial,
                        .inplace = req.inplace};
  if (!req.child_transform && PyDict_CheckExact(d)) {
    if (!m.has_nonconst_keys) return const_road(m, d, ctx, req.inplace);
    if (const OpenSchemaPlan* plan = open_plan::open_plan_for(m, d))
      return open_plan::apply_plan_road(*plan, d, ctx, req.inplace);
  }
  return GeneralRoad{s, m, d, req, ctx}.run();
}

}  // namespace

PyObject* apply_schema(PyObject* schema, PyObject* dict_obj, const ApplyRequest& req) noexcept {
  Schema* s = Schema::cast(schema);
  MetaPtr m = s->meta();
  if (!m) return internal_error(msg::kNoCaches);
  Ref d = req.inplace ? Ref::borrow(dict_obj) : Ref::steal(shallow_copy(dict_obj));
  if (!d) return nullptr;
  if (guarded(-1, [&] { return run_road(s, *m, d.get(), req); }) < 0) return nullptr;
  if (req.inplace || !PyDict_CheckExact(d.get())) return d.release();
  return reordered(s->fields.get(), d.get());
}

PyObject* apply_exact_schema(PyObject* schema, PyObject* dict_obj, const ApplyRequest& req) noexcept {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* out = nullptr;
  if (SharedHold hold(schema_hold(schema), HoldPolicy::Receiver); hold) out = apply_schema(schema, dict_obj, req);
  Py_LeaveRecursiveCall();
  return out;
}

int apply_exact_schema_entry(PyObject* schema, PyObject* dict_obj, PyObject* key, const ApplyRequest& req) noexcept {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return -1;
  int r = -1;
  if (SharedHold hold(schema_hold(schema), HoldPolicy::Receiver); hold) {
    Schema* s = Schema::cast(schema);
    MetaPtr m = s->meta();
    FieldApplyContext ctx{.root_path = req.root_path, .allow_partial = req.allow_partial, .inplace = req.inplace};
    r = m ? guarded(-1, [&] { return GeneralRoad{s, *m, dict_obj, req, ctx}.run_entry(key); })
          : (internal_error(msg::kNoCaches), -1);
  }
  Py_LeaveRecursiveCall();
  return r;
}

}  // namespace vn::typing::schema
