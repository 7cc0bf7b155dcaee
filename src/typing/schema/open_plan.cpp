// The open-schema plan in use: which dicts it serves, the constant-key test
// over UTF-8 bytes, the plan road of Schema.apply and the per-field filler
// of the native validation.
#include "../../errors.hpp"
#include "../../topology/keypath.hpp"
#include "apply.hpp"
#include "dict_walk.hpp"

namespace vn::typing::schema::open_plan {

const OpenSchemaPlan* open_plan_for(const SchemaMeta& meta, PyObject* dict_obj) noexcept {
  const OpenSchemaPlan* plan = meta.open_plan.get();
  if (!plan) return nullptr;
  // Only the keys' types are read: no Python code runs during the walk.
  bool all_str = true;
  // Keeps other threads from changing the dict while PyDict_Next hands out borrowed keys. The
  // macros open and close a block, so the result is carried out in `all_str` and returned after
  // the end; a return inside would skip the release.
  Py_BEGIN_CRITICAL_SECTION(dict_obj);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  while (all_str && PyDict_Next(dict_obj, &pos, &key, nullptr)) all_str = PyUnicode_Check(key);
  Py_END_CRITICAL_SECTION();
  // An empty dict gets the plan. One key that is not a str, as in {"a": 1, 2: 3}, rules it out,
  // and validate_fields_native then takes the general road.
  return all_str ? plan : nullptr;
}

int key_in_plan_consts(const OpenSchemaPlan& plan, PyObject* key) noexcept {
  if (!PyUnicode_Check(key) || plan.const_index.empty()) return 0;
  size_t pos = 0;
  return plan.const_index.find_str(key, &pos);
}

namespace {

int apply_consts(const OpenSchemaPlan& plan, size_t from, size_t to, PyObject* d, const FieldApplyContext& ctx,
                 bool inplace) {
  // The range is half-open, and `d` is both the source and the target of each field.
  for (size_t i = from; i < to; ++i) {
    if (apply_const_field_inplace(d, d, plan.const_fields[i].get(), ctx, inplace) < 0) return -1;
  }
  return 0;
}

// The (key, value) pairs of `d` whose key is not a plan constant, in order.
Ref residue_of(const OpenSchemaPlan& plan, PyObject* d) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return Ref();
  DictWalk walk(d);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    int c = key_in_plan_consts(plan, key.get());
    // A str subclass can have the text of a constant and still hash or compare differently, so a
    // dict lookup by the constant would miss it. Such a key stays in the residue and is left to
    // the wildcard.
    if (c > 0) c = const_lookup_finds(key.get());
    if (c < 0) return Ref();
    if (c) continue;
    // The tuple holds its own references, so key and value survive later writes to `d`.
    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return Ref();
  }
  return r < 0 ? Ref() : std::move(out);
}

}  // namespace

}  // namespace vn::typing::schema::open_plan

namespace vn::typing::schema {

// Repeats what a dict lookup does, hash first and then equality, against a plain str copy of the
// key. A subclass instance with the text "a" but a hash other than that of "a" gives 0. An exact
// str needs no test.
int const_lookup_finds(PyObject* key) noexcept {
  if (PyUnicode_CheckExact(key)) return 1;
  Ref text = Ref::steal(PyUnicode_FromObject(key));
  if (!text) return -1;
  Py_hash_t own = PyObject_Hash(key);
  if (own == -1) return -1;
  if (own != PyObject_Hash(text.get())) return 0;
  return PyObject_RichCompareBool(key, text.get(), Py_EQ);
}

}  // namespace vn::typing::schema

namespace vn::typing::schema::open_plan {

int apply_plan_road(const OpenSchemaPlan& plan, PyObject* d, const FieldApplyContext& ctx, bool inplace) noexcept {
  // `wildcard_pos` is the number of constant fields that go before the wildcard. With constants a
  // and b and a position of 1, the order is a, then the wildcard's keys, then b.
  if (apply_consts(plan, 0, plan.wildcard_pos, d, ctx, inplace) < 0) return -1;
  PyObject* wild = plan.wildcard_field.get();
  FieldMetaPtr f = field_meta_for(wild);
  if (!f) return -1;
  // Collected into a private list after the first constants have run, because the loop below
  // writes to `d` and must not walk it at the same time.
  Ref residue = residue_of(plan, d);
  if (!residue) return -1;
  FunnelOptions opts{nullptr, false, inplace, true};
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(residue.get()); i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(residue.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    FieldValue out;
    PyObject* given = PyTuple_GET_ITEM(pair, 1);
    if (funnel_field_value(wild, *f, key, given, ctx, opts, out) < 0) return -1;
    if (schema_set_if_changed(d, key, out.value.get(), wild, *f, {ctx.allow_partial, nullptr, given}) < 0) return -1;
  }
  return apply_consts(plan, plan.wildcard_pos, plan.const_fields.size(), d, ctx, inplace);
}

int open_fill_value(PyObject* field, const FieldMeta& f, PyObject* key, PyObject* value,
                    const FieldApplyContext& ctx, PyObject* child_transform, bool transform_is_scalar_identity,
                    int8_t symbolic_default, FieldValue& out) noexcept {
  // A negative `symbolic_default` lets the transform apply to any validated field without asking
  // whether it is symbolic; 0 or 1 is the default handed to symbolic_or. open_road passes -1 for
  // the wildcard and 0 or 1 for constants.
  bool in_play = f.validation && (symbolic_default < 0 || symbolic_or(f, symbolic_default == 1));
  if (!value) {
    out.value = Ref::steal(missing_fill(f, field, ctx.allow_partial, in_play ? child_transform : nullptr, key,
                                        ctx.root_path, false));
  } else if (!in_play || !child_transform || (transform_is_scalar_identity && is_scalar_value(value))) {
    // With no transform to run, the value goes through the funnel, which sets `out` itself. The
    // child path is built only in the branch below, where the field's apply needs it.
    FunnelOptions opts{nullptr, false, false, symbolic_default != 0};
    return funnel_field_value(field, f, key, value, ctx, opts, out);
  } else {
    Ref path = Ref::steal(topology::child_key_path(key, ctx.root_path));
    if (!path) return -1;
    out.value = Ref::steal(
        drivers::call_field_apply(field, value, ctx.allow_partial, child_transform, path.get(), false));
  }
  if (!out.value) return -1;
  out.proven_scalar = is_scalar_value(out.value.get());
  return 0;
}

int ValidateFieldsOpen::operator()(PyObject* field, bool& all_proven_scalar) const noexcept {
  FieldMetaPtr f;
  Ref value;
  // An absent key leaves `value` null, which open_fill_value takes as the request for the missing
  // fill.
  if (field_value_in(field, source, f, value) < 0) return -1;
  PyObject* key = f->key.get();
  FieldValue out;
  if (open_fill_value(field, *f, key, value.get(), ctx, child_transform, transform_is_scalar_identity,
                      symbolic_default, out) < 0)
    return -1;
  // The flag only ever goes from true to false, so the caller must set it to true before the first
  // field.
  all_proven_scalar = all_proven_scalar && out.proven_scalar;
  return PyDict_SetItem(target, key, out.value.get());
}

}  // namespace vn::typing::schema::open_plan
