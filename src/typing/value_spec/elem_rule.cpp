#include "elem_rule.hpp"

#include "../../hold.hpp"
#include "../funnel/probes.hpp"
#include "../funnel/spec_probes.hpp"
#include "../root.hpp"
#include "../schema/mod.hpp"
#include "base.hpp"

namespace vn::typing::value_spec::containers {

namespace {

// An Any element spec: fast values pass, unless the spec is frozen or
// transformed. -1 on a hold conflict.
int any_rule(PyObject* spec, bool allow_containers, ElemRule& out) noexcept {
  SpecObject* s = as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  if (s->engine.frozen || s->engine.transform) return 0;
  out.kind = ElemRule::Kind::AnyFast;
  out.allow_containers = allow_containers;
  return 0;
}

// A plain Dict element spec whose native schema offers a constant bulk
// check: its pairs. -1 on a hold conflict.
int nested_dict_rule(PyObject* spec, ElemRule& out) noexcept {
  SpecObject* s = as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  const SpecEngine& e = s->engine;
  const kind::Dict* d = e.kind.get_if<kind::Dict>();
  if (e.frozen || e.transform || !d || !d->schema || !schema::Schema::check(d->schema.get())) return 0;
  Ref pairs = Ref::steal(schema::read_const_bulk_check(d->schema.get()));
  if (!pairs) return PyErr_Occurred() ? -1 : 0;
  out.kind = ElemRule::Kind::NestedConstDict;
  out.payload = std::move(pairs);
  return 0;
}

// Item `i` of a bulk-check pair (new reference).
PyObject* pair_item(PyObject* pair, Py_ssize_t i) noexcept {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) > i) return Py_NewRef(PyTuple_GET_ITEM(pair, i));
  return PySequence_GetItem(pair, i);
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
  if (rule.kind == ElemRule::Kind::ExactType) {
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

int ElemRule::matches(PyObject* value) const noexcept {
  switch (kind) {
    case Kind::ExactType:
      return reinterpret_cast<PyObject*>(Py_TYPE(value)) == payload.get();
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
  Ref leaf;
  if (funnel::spec_exact_leaf_type(spec, leaf) < 0) return -1;
  if (leaf) {
    if (leaf.get() == reinterpret_cast<PyObject*>(&PyBaseObject_Type) &&
        is_spec_instance(spec, SpecClassId::Any))
      return any_rule(spec, allow_containers, out);
    out.kind = ElemRule::Kind::ExactType;
    out.payload = std::move(leaf);
    return 0;
  }
  Ref cls;
  if (funnel::is_object_candidate(spec, cls) < 0) return -1;
  if (cls) {
    out.kind = ElemRule::Kind::ObjectCandidate;
    out.payload = std::move(cls);
    return 0;
  }
  if (allow_containers && is_spec_instance(spec, SpecClassId::Dict)) return nested_dict_rule(spec, out);
  return 0;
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
