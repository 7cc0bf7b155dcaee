// The roads of validate_fields_native (all-constant, open plan, general) and
// missing_required_keys.
#include "native_validation.hpp"

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../topology/keypath.hpp"
#include "../bridge.hpp"
#include "apply.hpp"
#include "dict_walk.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// Whether the field's apply may make more of a default than the default
// itself: user code on the way (a validator, a transform, a candidate no
// tier serves) or a container whose elements are not proven plain scalars.
// Read from the classification alone, so the common default costs no call.
bool may_change(const FieldMeta& f) noexcept { return f.custom_apply || (f.wrap && !f.scalar_elements); }

// What the field's tiers settle a default as: 1 with `out` set, 0 when
// they defer it to the field's apply, or -1.
int settled_default(PyObject* dflt, const FieldMeta& f, const FieldApplyContext& ctx, FieldValue& out) {
  Accept acc;
  if (funnel::funnel_accept(dflt, f, f.key.get(), ctx, acc) < 0) return -1;
  if (acc.tag == Accept::Tag::Deferred) return 0;
  out.value = acc.tag == Accept::Tag::Verbatim ? Ref::borrow(dflt) : std::move(acc.value);
  out.proven_scalar = is_scalar_value(out.value.get()) || (acc.tag == Accept::Tag::Wrap && f.scalar_elements);
  return 1;
}

// An absent field with a usable default: the default as a fill hands it
// out, stored as it is unless the field's apply may make more of it. Then
// the field runs on it as on a value given in its place (its tiers first,
// without the child transform; its apply for what they defer), so that
// what is stored is what the field makes of the default, its user code run
// once. A default holding the missing value, which only a symbolic field
// uses, is taken with partial values allowed: its missing values are the
// field's to keep. A symbolic field's factory default meets the child
// transform through the field's apply.
int default_for(PyObject* field, const FieldMeta& f, const FieldApplyContext& ctx, const NativeValidationArgs& a,
                FieldValue& out) {
  Ref dflt = Ref::steal(field_default(field, f, a.allow_partial));
  if (!dflt) return -1;
  PyObject* transform = f.validation && symbolic_or(f, a.symbolic_default) ? a.child_transform : nullptr;
  Ref factory = transform ? Ref::steal(get_attr(f.value_spec.get(), Name::default_factory)) : Ref::borrow(Py_None);
  if (!factory) return -1;
  bool made = factory.get() != Py_None;
  if (!made && !(f.validation && may_change(f))) {
    out.proven_scalar = is_scalar_value(dflt.get());
    out.value = std::move(dflt);
    return 0;
  }
  FieldApplyContext taken = ctx;
  taken.allow_partial = ctx.allow_partial || f.default_missing;
  if (!made) {
    int settled = settled_default(dflt.get(), f, taken, out);
    if (settled != 0) return settled < 0 ? -1 : 0;
  }
  Ref path = a.omit_paths ? Ref::borrow(Py_None) : Ref::steal(topology::child_key_path(f.key.get(), a.root_path));
  if (!path) return -1;
  out.value =
      Ref::steal(drivers::call_field_apply(field, dflt.get(), taken.allow_partial, transform, path.get(), true));
  if (!out.value) return -1;
  out.proven_scalar = is_scalar_value(out.value.get());
  return 0;
}

int const_field(PyObject* field, PyObject* kwargs, PyObject* result, const FieldApplyContext& ctx,
                const NativeValidationArgs& a, bool& all_scalar) {
  FieldMetaPtr f = field_meta_for(field);
  if (!f) return -1;
  PyObject* key = f->key.get();
  PyObject* found = nullptr;
  int present = PyDict_GetItemRef(kwargs, key, &found);
  if (present < 0) return -1;
  Ref value = Ref::steal(found);
  Ref stored;
  if (present) {
    FunnelOptions opts{a.child_transform, a.bypass, true, a.symbolic_default};
    FieldValue out;
    if (funnel_field_value(field, *f, key, value.get(), ctx, opts, out) < 0) return -1;
    all_scalar = all_scalar && out.proven_scalar;
    stored = std::move(out.value);
  } else if (usable_default(*f, a.symbolic_default)) {
    FieldValue out;
    if (default_for(field, *f, ctx, a, out) < 0) return -1;
    all_scalar = all_scalar && out.proven_scalar;
    stored = std::move(out.value);
  } else if (!a.allow_partial) {
    return 0;
  } else {
    const TypingBridge* br = bridge();
    if (!br) return -1;
    Ref path = a.omit_paths ? Ref::borrow(Py_None) : Ref::steal(topology::child_key_path(key, a.root_path));
    if (!path) return -1;
    PyObject* transform = symbolic_or(*f, a.symbolic_default) ? a.child_transform : nullptr;
    stored = Ref::steal(
        drivers::call_field_apply(field, br->missing_value(), true, transform, path.get(), true));
    if (!stored) return -1;
    all_scalar = false;
  }
  return PyDict_SetItem(result, key, stored.get());
}

int const_road(const SchemaMeta& m, PyObject* kwargs, const NativeValidationArgs& a, Ref& out, bool& all_scalar) {
  if (!PyDict_Check(kwargs)) return raise_cast_error(kwargs, "dict"), -1;
  if (!bridge()) return -1;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return -1;
  FieldApplyContext ctx{.root_path = a.root_path,
                        .allow_partial = a.allow_partial,
                        .omit_paths = a.omit_paths,
                        .wrap_child_path = a.wrap_child_path};
  all_scalar = true;
  for (const Ref& field : m.const_fields) {
    if (const_field(field.get(), kwargs, result.get(), ctx, a, all_scalar) < 0) return -1;
  }
  if (raise_if_extra_keys(m.const_text_set.get(), kwargs, a.root_path) < 0) return -1;
  out = std::move(result);
  return 0;
}

int open_road(const OpenSchemaPlan& plan, PyObject* kwargs, const NativeValidationArgs& a, Ref& out,
              bool& all_scalar) {
  Ref result = Ref::steal(PyDict_New());
  Ref wild_pairs = Ref::steal(PyList_New(0));
  if (!result || !wild_pairs) return -1;
  FieldApplyContext ctx{.root_path = a.root_path,
                        .allow_partial = a.allow_partial,
                        .omit_paths = a.omit_paths,
                        .wrap_child_path = a.wrap_child_path};
  bool ident = false;
  if (a.child_transform) {
    PyObject* name = interned(Name::_vorn_scalar_identity);
    int has = name ? PyObject_HasAttrWithError(a.child_transform, name) : -1;
    if (has < 0) return -1;
    ident = has == 1;
  }
  int8_t sym = a.symbolic_default ? 1 : 0;
  open_plan::ValidateFieldsOpen fill{kwargs, ctx, a.child_transform, ident, sym, result.get()};
  all_scalar = true;
  for (size_t i = 0; i < plan.wildcard_pos; ++i) {
    if (fill(plan.const_fields[i].get(), all_scalar) < 0) return -1;
  }
  PyObject* wild = plan.wildcard_field.get();
  FieldMetaPtr wf = field_meta_for(wild);
  if (!wf) return -1;
  DictWalk walk(kwargs);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    int c = open_plan::key_in_plan_consts(plan, key.get());
    if (c < 0) return -1;
    if (c) continue;
    FieldValue fv;
    if (open_plan::open_fill_value(wild, *wf, key.get(), value.get(), ctx, a.child_transform, ident, -1, fv) < 0)
      return -1;
    all_scalar = all_scalar && fv.proven_scalar;
    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), fv.value.get()));
    if (!pair || PyList_Append(wild_pairs.get(), pair.get()) < 0) return -1;
  }
  if (r < 0) return -1;
  for (size_t i = plan.wildcard_pos; i < plan.const_fields.size(); ++i) {
    if (fill(plan.const_fields[i].get(), all_scalar) < 0) return -1;
  }
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(wild_pairs.get()); i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(wild_pairs.get(), i);
    if (PyDict_SetItem(result.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return -1;
  }
  out = std::move(result);
  return 0;
}

int general_road(PyObject* schema, PyObject* kwargs, const NativeValidationArgs& a, Ref& out, bool& all_scalar) {
  ApplyRequest req{a.allow_partial, a.child_transform, a.root_path, static_cast<int8_t>(a.symbolic_default ? 1 : 0),
                   false};
  out = Ref::steal(apply_schema(schema, kwargs, req));
  all_scalar = false;
  return out ? 0 : -1;
}

// Appends the key texts of `fields` whose default is not usable and that
// kwargs lacks.
int missing_of(const std::vector<Ref>& fields, PyObject* kwargs, bool symbolic_default, PyObject* out) {
  for (const Ref& field : fields) {
    FieldMetaPtr f = field_meta_for(field.get());
    if (!f) return -1;
    if (usable_default(*f, symbolic_default)) continue;
    int c = PyDict_Contains(kwargs, f->key.get());
    if (c < 0 || (!c && PyList_Append(out, f->key.get()) < 0)) return -1;
  }
  return 0;
}

// The walk of a schema with non-constant keys and no plan, through attributes.
int missing_by_attributes(PyObject* fields, PyObject* kwargs, PyObject* out) {
  DictWalk walk(fields);
  Ref spec, field;
  int r;
  while ((r = walk.next(spec, field)) > 0) {
    Ref value = Ref::steal(get_attr(field.get(), Name::value));
    if (!value) return -1;
    Ref has = Ref::steal(get_attr(value.get(), Name::has_default));
    int t = has ? PyObject_IsTrue(has.get()) : -1;
    if (t != 0) {
      if (t < 0) return -1;
      continue;
    }
    int c = attr_truth(spec.get(), Name::is_const);
    if (c <= 0) {
      if (c < 0) return -1;
      continue;
    }
    int in = PyDict_Contains(kwargs, spec.get());
    if (in != 0) {
      if (in < 0) return -1;
      continue;
    }
    Ref text = Ref::steal(PyObject_Str(spec.get()));
    if (!text || PyList_Append(out, text.get()) < 0) return -1;
  }
  return r;
}

}  // namespace

int validate_fields_native(PyObject* schema, PyObject* kwargs, const NativeValidationArgs& a, Ref& out,
                           bool& all_proven_scalar) noexcept {
  MetaPtr m = Schema::cast(schema)->meta();
  if (!m) return internal_error(msg::kNoCaches), -1;
  return guarded(-1, [&] {
    if (!m->has_nonconst_keys) return const_road(*m, kwargs, a, out, all_proven_scalar);
    if (PyDict_Check(kwargs)) {
      if (const OpenSchemaPlan* plan = open_plan::open_plan_for(*m, kwargs))
        return open_road(*plan, kwargs, a, out, all_proven_scalar);
    }
    return general_road(schema, kwargs, a, out, all_proven_scalar);
  });
}

PyObject* missing_required_keys(PyObject* schema, PyObject* kwargs, bool symbolic_default) noexcept {
  if (!PyDict_Check(kwargs)) return raise_cast_error(kwargs, "dict");
  Schema* s = Schema::cast(schema);
  MetaPtr m = s->meta();
  if (!m) return internal_error(msg::kNoCaches);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  int r;
  if (!m->has_nonconst_keys)
    r = missing_of(m->const_fields, kwargs, symbolic_default, out.get());
  else if (m->open_plan)
    r = missing_of(m->open_plan->const_fields, kwargs, symbolic_default, out.get());
  else
    r = missing_by_attributes(s->fields.get(), kwargs, out.get());
  return r < 0 ? nullptr : out.release();
}

}  // namespace vn::typing::schema
