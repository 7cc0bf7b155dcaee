// The SchemaDict element rule: an exact dict against an all-constant native
// schema, each field's value tested as the schema's funnel would accept it
// unchanged (exact classes, inline checks, plain lists and dicts the wrap
// tier serves), with no Python code run. Declared with the other element
// rules in value_spec/elem_rule.hpp; defined here, beside the schema and
// field state it reads, so the value-spec layer includes neither.
#include "../../hold.hpp"
#include "../../nomem.hpp"
#include "../field/meta.hpp"
#include "../value_spec/elem_rule.hpp"
#include "../value_spec/leaf_probes.hpp"
#include "mod.hpp"

namespace vn::typing::value_spec::containers {

namespace {

PyObject* type_object(PyTypeObject* t) noexcept { return reinterpret_cast<PyObject*>(t); }

bool has_part(const ElemRule& rule, PyObject* cls) noexcept {
  for (const ElemRule& part : rule.parts)
    if (part.payload.get() == cls) return true;
  return false;
}

bool in_classes(const std::vector<Ref>& classes, PyObject* cls) noexcept {
  for (const Ref& c : classes)
    if (c.get() == cls) return true;
  return false;
}

int add_part(ElemRule& rule, ElemRule&& part) noexcept {
  if (part.kind == ElemRule::Kind::NoRule || has_part(rule, part.payload.get())) return 0;
  return try_push_back(rule.parts, std::move(part)) ? 0 : -1;
}

ElemRule exact_part(PyObject* cls) noexcept {
  ElemRule part;
  part.kind = ElemRule::Kind::ExactType;
  part.payload = Ref::borrow(cls);
  return part;
}

// A checked pair whose spec is exactly native and checks inline.
int checked_part(PyObject* cls, PyObject* spec, ElemRule& out) noexcept {
  if (!is_exact_native_spec(spec)) return 0;
  return under_hold(spec, [&](const SpecEngine& e) {
    InlineCheck check;
    int r = inline_check_of(e, check);
    if (r <= 0 || e.value_type.get() != cls) return r;
    out.kind = ElemRule::Kind::Checked;
    out.payload = Ref::borrow(cls);
    out.check = std::move(check);
    return 0;
  });
}

// Whether a List's element field is a native one without a validator, read
// in place: only then may its items be judged by a rule.
bool element_field_plain(const kind::List& k) noexcept {
  return field::native_has_validator(k.element_field.get()) == 0;
}

// The wrap tier's plain list: sizes and a rule for the items that runs no code.
int list_part(const kind::List& k, ElemRule& out) noexcept {
  if (!k.element_spec || !element_field_plain(k)) return 0;
  ElemRule item;
  if (elem_rule(k.element_spec.get(), false, item) < 0) return -1;
  if (item.kind == ElemRule::Kind::NoRule || item.may_run_code()) return 0;
  out.kind = ElemRule::Kind::ListOf;
  out.payload = Ref::borrow(type_object(&PyList_Type));
  out.min_size = k.min_size;
  out.max_size = k.max_size ? *k.max_size : -1;
  return try_push_back(out.parts, std::move(item)) ? 0 : -1;
}

// The wrap tier's plain dict: any exact dict for a schema-less Dict, else
// the native schema's constant bulk check as a SchemaDict of exact classes.
int dict_part(const kind::Dict& k, ElemRule& out) noexcept {
  if (!k.has_schema()) {
    if (!k.open_str_value_spec) out = exact_part(type_object(&PyDict_Type));
    return 0;
  }
  if (!schema::Schema::exact(k.schema.get())) return 0;
  Ref pairs = Ref::steal(schema::read_const_bulk_check(k.schema.get()));
  if (!pairs) return PyErr_Occurred() ? -1 : 0;
  ElemRule rule;
  rule.kind = ElemRule::Kind::SchemaDict;
  rule.payload = Ref::borrow(type_object(&PyDict_Type));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)))
      return 0;
    ElemRule part = exact_part(PyTuple_GET_ITEM(pair, 1));
    part.key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    if (!try_push_back(rule.parts, std::move(part))) return -1;
  }
  out = std::move(rule);
  return 0;
}

// The wrap tier, for a class no earlier tier claims.
int wrap_part(const field::FieldMeta& m, ElemRule& rule) noexcept {
  PyObject* spec = m.value_spec.get();
  if (!m.wrap || !spec || !is_native_spec(spec)) return 0;
  return under_hold(spec, [&](const SpecEngine& e) {
    if (e.frozen || e.transform) return 0;
    ElemRule part;
    int r = 0;
    if (const kind::List* l = e.kind.get_if<kind::List>()) r = list_part(*l, part);
    if (const kind::Dict* d = e.kind.get_if<kind::Dict>()) r = dict_part(*d, part);
    if (r < 0) return -1;
    if (part.kind == ElemRule::Kind::NoRule || in_classes(m.subclass, part.payload.get())) return 0;
    return add_part(rule, std::move(part));
  });
}

// What the funnel accepts unchanged for one field, in its tiers' order.
int field_rule(const field::FieldMeta& m, ElemRule& out) noexcept {
  out = ElemRule{};
  if (!m.validation || m.accept_any) {
    out.kind = ElemRule::Kind::AnyValue;
    return 0;
  }
  ElemRule rule;
  rule.kind = ElemRule::Kind::OneOf;
  for (const Ref& cls : m.exact)
    if (add_part(rule, exact_part(cls.get())) < 0) return -1;
  for (const auto& [cls, spec] : m.checked) {
    ElemRule part;
    if (checked_part(cls.get(), spec.get(), part) < 0 || add_part(rule, std::move(part)) < 0) return -1;
  }
  if (wrap_part(m, rule) < 0) return -1;
  if (!rule.parts.empty()) out = std::move(rule);
  return 0;
}

// The schema of an exact native Dict spec that hands every dict to it, or
// empty.
int plain_schema(PyObject* spec, Ref& schema) noexcept {
  return under_hold(spec, [&](const SpecEngine& e) {
    const kind::Dict* d = e.kind.get_if<kind::Dict>();
    if (!e.frozen && !e.transform && d && d->has_schema() && !d->open_str_value_spec &&
        schema::Schema::exact(d->schema.get()))
      schema = Ref::borrow(d->schema.get());
    return 0;
  });
}

}  // namespace

int schema_dict_rule(PyObject* spec, ElemRule& out) noexcept {
  out = ElemRule{};
  if (!is_exact_native_spec(spec)) return 0;
  Ref schema;
  if (plain_schema(spec, schema) < 0) return -1;
  if (!schema) return 0;
  schema::MetaPtr m;
  {
    SharedHold hold(schema::schema_hold(schema.get()), HoldPolicy::Internal);
    if (!hold) return -1;
    m = schema::Schema::cast(schema.get())->meta();
  }
  if (!m || m->has_nonconst_keys) return 0;
  ElemRule rule;
  rule.kind = ElemRule::Kind::SchemaDict;
  rule.payload = Ref::borrow(type_object(&PyDict_Type));
  for (const Ref& f : m->const_fields) {
    if (!field::is_field(f.get())) return 0;
    field::FieldMetaPtr meta = field::field_meta(f.get());
    if (!meta) return -1;
    if (!meta->key || !PyUnicode_CheckExact(meta->key.get())) return 0;
    ElemRule part;
    if (field_rule(*meta, part) < 0) return -1;
    if (part.kind == ElemRule::Kind::NoRule) return 0;
    part.key = Ref::borrow(meta->key.get());
    if (!try_push_back(rule.parts, std::move(part))) return -1;
  }
  out = std::move(rule);
  return 0;
}

}  // namespace vn::typing::value_spec::containers
