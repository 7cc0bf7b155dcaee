// Element rules: their derivation from an element spec and the per-element
// test; the SchemaDict rule's derivation is in schema_dict_rule.cpp.
#include "elem_rule.hpp"

#include "../../hold.hpp"
#include "../../nomem.hpp"
#include "leaf_probes.hpp"
#include "spec_probes.hpp"
#include "../root.hpp"
#include "schema_link.hpp"
#include "base.hpp"

namespace vn::typing::value_spec::containers {

namespace {

// An Any element spec: fast values pass, unless the spec is frozen or
// transformed. -1 on a hold conflict.
int any_rule(PyObject* spec, bool allow_containers, ElemRule& out) noexcept {
  return under_hold(spec, [&](const SpecEngine& e) {
    if (e.frozen || e.transform) return 0;
    out.kind = ElemRule::Kind::AnyFast;
    out.allow_containers = allow_containers;
    return 0;
  });
}

// A plain Dict element spec whose native schema offers a constant bulk
// check: its pairs. -1 on a hold conflict.
int nested_dict_rule(PyObject* spec, ElemRule& out) noexcept {
  return under_hold(spec, [&](const SpecEngine& e) {
    const kind::Dict* d = e.kind.get_if<kind::Dict>();
    if (e.frozen || e.transform || !d || !d->schema || !schema::is_schema(d->schema.get())) return 0;
    Ref pairs = Ref::steal(schema::read_const_bulk_check(d->schema.get()));
    if (!pairs) return PyErr_Occurred() ? -1 : 0;
    out.kind = ElemRule::Kind::NestedConstDict;
    out.payload = std::move(pairs);
    return 0;
  });
}

// Item `i` of a bulk-check pair (new reference).
PyObject* pair_item(PyObject* pair, Py_ssize_t i) noexcept {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) > i) return Py_NewRef(PyTuple_GET_ITEM(pair, i));
  return PySequence_GetItem(pair, i);
}

// An exact native spec whose checks run inline: Checked on its primitive
// value type. A Union of such candidates (or leaves): OneOf by exact class.
// `out` is left NoRule otherwise. -1 on a hold conflict or an error.
int checked_rule(const SpecEngine& e, ElemRule& out) noexcept {
  InlineCheck check;
  int r = inline_check_of(e, check);
  if (r <= 0 || check.kind == InlineCheck::Kind::None) return r < 0 ? -1 : 0;
  out.kind = ElemRule::Kind::Checked;
  out.payload = Ref::borrow(e.value_type.get());
  out.check = std::move(check);
  out.none_ok = e.is_noneable;
  return 0;
}

// The rule of one Union candidate reached through the type map by `cls`:
// a leaf of exactly that class, or an exact native constrained primitive.
int candidate_rule(PyObject* cls, PyObject* candidate, ElemRule& out) noexcept {
  out = ElemRule{};
  if (!is_primitive_value_type(cls)) return 0;
  Ref leaf;
  if (spec_exact_leaf_type(candidate, leaf) < 0) return -1;
  if (leaf) {
    if (leaf.get() != cls) return 0;
    out.kind = ElemRule::Kind::ExactType;
    out.payload = std::move(leaf);
    return 0;
  }
  if (!is_exact_native_spec(candidate)) return 0;
  return under_hold(candidate, [&](const SpecEngine& e) {
    if (checked_rule(e, out) < 0) return -1;
    if (out.kind == ElemRule::Kind::Checked && out.payload.get() != cls) out = ElemRule{};
    out.none_ok = false;  // None is the Union's own rule
    return 0;
  });
}

int union_rule(const SpecEngine& e, ElemRule& out) noexcept {
  const kind::Union* u = e.kind.get_if<kind::Union>();
  if (!u->candidate_type_map || !PyDict_CheckExact(u->candidate_type_map.get()) ||
      (e.value_type && !is_plain_value_type(e.value_type.get())))
    return 0;
  ElemRule rule;
  rule.kind = ElemRule::Kind::OneOf;
  rule.none_ok = e.is_noneable;
  Py_ssize_t pos = 0;
  PyObject *cls, *candidate;
  while (PyDict_Next(u->candidate_type_map.get(), &pos, &cls, &candidate)) {
    ElemRule part;
    if (candidate_rule(cls, candidate, part) < 0) return -1;
    if (part.kind != ElemRule::Kind::NoRule && !try_push_back(rule.parts, std::move(part))) return -1;
  }
  if (!rule.parts.empty()) out = std::move(rule);
  return 0;
}

// The rules of an exact native spec that the leaf test does not give.
int native_rule(PyObject* spec, ElemRule& out) noexcept {
  if (!is_exact_native_spec(spec)) return 0;
  return under_hold(spec, [&](const SpecEngine& e) {
    if (e.frozen || e.transform) return 0;
    if (e.kind.tag() == KindTag::Union) return union_rule(e, out);
    return checked_rule(e, out);
  });
}

// None passes an exact native noneable spec. -1 on a hold conflict.
int read_none_ok(PyObject* spec, ElemRule& out) noexcept {
  if (!is_exact_native_spec(spec)) return 0;
  return under_hold(spec, [&](const SpecEngine& e) {
    out.none_ok = e.is_noneable && !e.frozen && !e.transform;
    return 0;
  });
}

int one_of_matches(const ElemRule& rule, PyObject* value) noexcept {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(value));
  for (const ElemRule& part : rule.parts)
    if (part.payload.get() == cls) return part.matches(value);
  return 0;
}

// Every key an exact str first, so that the lookups compare no key by code.
int schema_dict_matches(const ElemRule& rule, PyObject* value) noexcept {
  if (!PyDict_CheckExact(value) || PyDict_GET_SIZE(value) != static_cast<Py_ssize_t>(rule.parts.size())) return 0;
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  while (PyDict_Next(value, &pos, &key, &item))
    if (!PyUnicode_CheckExact(key)) return 0;
  for (const ElemRule& part : rule.parts) {
    PyObject* found = PyDict_GetItemWithError(value, part.key.get());
    if (!found) return PyErr_Occurred() ? -1 : 0;
    int m = part.matches(found);
    if (m <= 0) return m;
  }
  return 1;
}

int list_of_matches(const ElemRule& rule, PyObject* value) noexcept {
  if (!PyList_CheckExact(value)) return 0;
  Py_ssize_t n = PyList_GET_SIZE(value);
  if (n < rule.min_size || (rule.max_size >= 0 && n > rule.max_size)) return 0;
  const ElemRule& item_rule = rule.parts.front();
  for (Py_ssize_t i = 0; i < n; ++i) {
    int m = item_rule.matches(PyList_GET_ITEM(value, i));
    if (m <= 0) return m;
  }
  return 1;
}

int object_matches(PyObject* cls, PyObject* value) noexcept {
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != cls) return 0;
  int marked = is_maybe_partial(value);
  if (marked <= 0) return marked < 0 ? -1 : 1;
  int partial = read_sym_partial(value);
  return partial < 0 ? -1 : !partial;
}

// Items of an exact list or tuple, read by index. A list may change under
// a rule that runs code: its size is read again and each item held.
int sequence_all_match(const ElemRule& rule, PyObject* seq) noexcept {
  if (rule.kind == ElemRule::Kind::ExactType && !rule.none_ok) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(rule.payload.get());
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(seq); i < n; ++i)
      if (Py_TYPE(items[i]) != t) return 0;
    return 1;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    int m = rule.matches(item.get());
    if (m <= 0) return m;
  }
  return 1;
}

int iterable_all_match(const ElemRule& rule, PyObject* container) noexcept {
  Ref it = Ref::steal(PyObject_GetIter(container));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    int m = rule.matches(item.get());
    if (m <= 0) return m;
  }
  return PyErr_Occurred() ? -1 : 1;
}

}  // namespace

bool ElemRule::extended() const noexcept {
  switch (kind) {
    case Kind::ExactType:
    case Kind::ObjectCandidate:
    case Kind::AnyFast:
    case Kind::NestedConstDict:
    case Kind::NoRule:
      break;
    default:
      return true;
  }
  if (none_ok) return true;
  for (const ElemRule& part : parts)
    if (part.extended()) return true;
  return false;
}

int ElemRule::matches(PyObject* value) const noexcept {
  switch (kind) {
    case Kind::ExactType:
      return reinterpret_cast<PyObject*>(Py_TYPE(value)) == payload.get() || (none_ok && value == Py_None);
    case Kind::Checked:
      if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == payload.get()) return check.passes(value);
      return none_ok && value == Py_None;
    case Kind::OneOf:
      return value == Py_None ? none_ok : one_of_matches(*this, value);
    case Kind::SchemaDict:
      return schema_dict_matches(*this, value);
    case Kind::ListOf:
      return list_of_matches(*this, value);
    case Kind::AnyValue:
      return 1;
    case Kind::ObjectCandidate:
      return object_matches(payload.get(), value);
    case Kind::AnyFast:
      return is_any_fast_type(value, allow_containers);
    case Kind::NestedConstDict:
      return PyDict_CheckExact(value) ? const_dict_matches(payload.get(), value) : 0;
    case Kind::NoRule:
      break;
  }
  return 0;
}

int elem_rule(PyObject* spec, bool allow_containers, ElemRule& out) noexcept {
  out = ElemRule{};
  // A Dict spec is no leaf, object or checked primitive: without containers
  // it has no rule, which its exact class tells before any hold is taken.
  if (!allow_containers && Py_TYPE(spec) == spec_class(SpecClassId::Dict)) return 0;
  Ref leaf;
  if (spec_exact_leaf_type(spec, leaf) < 0) return -1;
  if (leaf) {
    if (leaf.get() == reinterpret_cast<PyObject*>(&PyBaseObject_Type) &&
        is_spec_instance(spec, SpecClassId::Any))
      return any_rule(spec, allow_containers, out);
    out.kind = ElemRule::Kind::ExactType;
    out.payload = std::move(leaf);
    return read_none_ok(spec, out);
  }
  Ref cls;
  if (is_object_candidate(spec, cls) < 0) return -1;
  if (cls) {
    out.kind = ElemRule::Kind::ObjectCandidate;
    out.payload = std::move(cls);
    return 0;
  }
  if (native_rule(spec, out) < 0) return -1;
  if (out.kind != ElemRule::Kind::NoRule || !allow_containers || !is_spec_instance(spec, SpecClassId::Dict))
    return 0;
  if (nested_dict_rule(spec, out) < 0) return -1;
  return out.kind == ElemRule::Kind::NoRule ? schema_dict_rule(spec, out) : 0;
}

int elements_all_match(const ElemRule& rule, PyObject* container) noexcept {
  if (PyTuple_CheckExact(container)) return sequence_all_match(rule, container);
  if (PyList_CheckExact(container)) {
    if (!rule.may_run_code()) return sequence_all_match(rule, container);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
      Ref item = Ref::steal(PyList_GetItemRef(container, i));
      if (!item) return -1;
      int m = rule.matches(item.get());
      if (m <= 0) return m;
    }
    return 1;
  }
  return iterable_all_match(rule, container);
}

int elements_all_match(PyObject* spec, PyObject* container, bool allow_containers) noexcept {
  ElemRule rule;
  if (elem_rule(spec, allow_containers, rule) < 0) return -1;
  if (rule.kind == ElemRule::Kind::NoRule) return 0;
  return elements_all_match(rule, container);
}

int const_dict_matches(PyObject* pairs, PyObject* value) noexcept {
  Py_ssize_t n = PyTuple_GET_SIZE(pairs);
  if (PyDict_GET_SIZE(value) != n) return 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    Ref key = Ref::steal(pair_item(pair, 0));
    Ref cls = Ref::steal(key ? pair_item(pair, 1) : nullptr);
    if (!cls) return -1;
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(value, key.get(), &found);
    Ref held = Ref::steal(found);
    if (r <= 0) return r;
    if (reinterpret_cast<PyObject*>(Py_TYPE(found)) != cls.get()) return 0;
  }
  return 1;
}

}  // namespace vn::typing::value_spec::containers
