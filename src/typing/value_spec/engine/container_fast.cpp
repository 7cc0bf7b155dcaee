// The container and dict fast paths: accept a plain list / tuple / dict
// whose elements already satisfy the spec, without the per-element apply.
// They compare classes by identity, never convert and never write.
#include "container_fast.hpp"

#include "../../../hot.hpp"
#include "../../../names.hpp"
#include "../../field.hpp"
#include "../elem_rule.hpp"
#include "../leaf_probes.hpp"
#include "../messages.hpp"
#include "../schema_link.hpp"

namespace vn::typing::value_spec {

namespace {

using containers::ElemRule;

// 1 when the child transform lets the fast path through (none, or the
// marked scalar identity), 0, or -1.
int transform_passes(PyObject* child_transform) noexcept {
  return child_transform ? is_scalar_identity_transform(child_transform) : 1;
}

bool within(Py_ssize_t n, Py_ssize_t min_size, const std::optional<Py_ssize_t>& max_size) noexcept {
  return min_size <= n && (!max_size || n <= *max_size);
}

int accept(PyObject* value, Ref& out) noexcept {
  out = Ref::borrow(value);
  return 0;
}

// The rule of `spec` for a fast path: `rule` left NoRule when there is none
// or when an apply not in place must not take it. 0, or -1.
int usable_rule(PyObject* spec, bool flag, bool inplace, ElemRule& rule) noexcept {
  if (containers::elem_rule(spec, flag, rule) < 0) return -1;
  if (!inplace && rule.extended()) rule = ElemRule{};
  return 0;
}

// Every item of an exact list or tuple of exactly `type` (or None when
// `none_ok`): 1 / 0. Runs no Python code.
VN_LOOP_LINE_ALIGNED int items_of_type(PyObject* seq, PyObject* type, bool none_ok) noexcept {
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(seq); i < n; ++i)
    if (reinterpret_cast<PyObject*>(Py_TYPE(items[i])) != type && !(none_ok && items[i] == Py_None)) return 0;
  return 1;
}

// Whether every element of `container` matches the usable rule of `spec`:
// 1 / 0, or -1. A native leaf element spec over an exact list or tuple is
// tested without deriving the rule object: the same answer, since its rule
// is the exact class (None too when noneable, which only an apply in place
// may take).
VN_HOT int all_match(PyObject* spec, PyObject* container, bool flag, bool inplace) noexcept {
  if (PyList_CheckExact(container) || PyTuple_CheckExact(container)) {
    PyObject* type = nullptr;
    bool none_ok = false;
    int leaf = value_spec::native_exact_type_rule(spec, type, none_ok);
    if (leaf < 0) return -1;
    if (leaf) return none_ok && !inplace ? 0 : items_of_type(container, type, none_ok);
  }
  ElemRule rule;
  if (usable_rule(spec, flag, inplace, rule) < 0) return -1;
  if (rule.kind == ElemRule::Kind::NoRule) return 0;
  return containers::elements_all_match(rule, container);
}

// The value spec of an element field: read natively from a Field, else its
// `value` attribute. A field that is gone, or that has a validator, leaves
// `spec` empty (decline).
int element_spec(PyObject* elements, Py_ssize_t i, Ref& spec) noexcept {
  spec.reset();
  if (!PyList_Check(elements) || i >= PyList_GET_SIZE(elements)) return 0;
  Ref field = Ref::steal(PyList_GetItemRef(elements, i));
  if (!field) return -1;
  int checked = field::element_has_validator(field.get());
  if (checked != 0) return checked < 0 ? -1 : 0;
  if (field::is_field(field.get())) {
    spec = Ref::steal(field::value_spec_of(field.get()));
  } else {
    spec = Ref::steal(get_attr(field.get(), Name::value));
  }
  return spec ? 0 : -1;
}

VN_HOT int list_path(const kind::List& k, PyObject* value, PyObject* child_transform, bool flag,
              bool inplace, Ref& out) noexcept {
  if (!PyList_CheckExact(value)) return 0;
  int passes = transform_passes(child_transform);
  if (passes <= 0) return passes;
  if (!within(PyList_GET_SIZE(value), k.min_size, k.max_size) || !k.element_spec) return 0;
  PyObject* spec;
  Ref held;
  int checked = field::element_rule(k.element_field.get(), k.element_spec.get(), spec, held);
  if (checked != 0) return checked < 0 ? -1 : 0;
  int all = all_match(spec, value, flag, inplace);
  return all <= 0 ? all : accept(value, out);
}

int fixed_tuple_path(const kind::Tuple& k, PyObject* value, bool flag, bool inplace, Ref& out) noexcept {
  Py_ssize_t n = PyTuple_GET_SIZE(value);
  if (!PyList_Check(k.elements.get()) || n != PyList_GET_SIZE(k.elements.get())) return 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref spec;
    if (element_spec(k.elements.get(), i, spec) < 0) return -1;
    if (!spec) return 0;
    ElemRule rule;
    if (usable_rule(spec.get(), flag, inplace, rule) < 0) return -1;
    if (rule.kind == ElemRule::Kind::NoRule) return 0;
    int m = rule.matches(PyTuple_GET_ITEM(value, i));
    if (m <= 0) return m;
  }
  return accept(value, out);
}

int tuple_path(const kind::Tuple& k, PyObject* value, bool flag, bool inplace, Ref& out) noexcept {
  if (!PyTuple_CheckExact(value) || !k.elements) return 0;
  if (k.fixed_length) return fixed_tuple_path(k, value, flag, inplace, out);
  if (!within(PyTuple_GET_SIZE(value), k.min_size, k.max_size)) return 0;
  Ref spec;
  if (element_spec(k.elements.get(), 0, spec) < 0) return -1;
  if (!spec) return 0;
  int all = all_match(spec.get(), value, flag, inplace);
  return all <= 0 ? all : accept(value, out);
}

// The schema's constant bulk check: `out` set to a tuple, or left empty.
int bulk_check(PyObject* schema, Ref& out) noexcept {
  if (schema::is_schema(schema)) {
    out = Ref::steal(schema::read_const_bulk_check(schema));
    return out || !PyErr_Occurred() ? 0 : -1;
  }
  out = Ref::steal(get_attr(schema, Name::_const_bulk_check));
  if (!out) return -1;
  if (out.get() == Py_None) {
    out.reset();
    return 0;
  }
  if (PyTuple_Check(out.get())) return 0;
  PyErr_Format(PyExc_TypeError, msg::kBulkCheckNotTuple, Py_TYPE(out.get())->tp_name);
  out.reset();
  return -1;
}

// Every key an exact str and every value matching the open-string spec's
// rule: 1 / 0, or -1.
int open_str_match(PyObject* open_spec, PyObject* dict, bool flag, bool inplace) noexcept {
  ElemRule rule;
  if (usable_rule(open_spec, flag, inplace, rule) < 0) return -1;
  if (rule.kind == ElemRule::Kind::NoRule) return 0;
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  while (PyDict_Next(dict, &pos, &key, &item))
    if (!PyUnicode_CheckExact(key)) return 0;
  if (rule.may_run_code()) {
    // The rule may run code that changes the dict: walk a snapshot.
    Ref values = Ref::steal(PyDict_Values(dict));
    return values ? containers::elements_all_match(rule, values.get()) : -1;
  }
  pos = 0;
  while (PyDict_Next(dict, &pos, &key, &item))
    if (!rule.matches(item)) return 0;
  return 1;
}

}  // namespace

VN_HOT int container_fast_path(const SpecEngine& e, PyObject* value, PyObject* child_transform,
                        bool no_child_transform, bool inplace, Ref& out) noexcept {
  out.reset();
  if (e.frozen || e.transform) return 0;
  if (const kind::List* l = e.kind.get_if<kind::List>())
    return list_path(*l, value, child_transform, no_child_transform, inplace, out);
  if (const kind::Tuple* t = e.kind.get_if<kind::Tuple>())
    return tuple_path(*t, value, no_child_transform, inplace, out);
  return 0;
}

int dict_fast_path(const SpecEngine& e, PyObject* value, PyObject* child_transform,
                   bool no_child_transform, bool inplace, Ref& out) noexcept {
  out.reset();
  const kind::Dict* d = e.kind.get_if<kind::Dict>();
  if (!d || e.frozen || e.transform || !PyDict_CheckExact(value)) return 0;
  int passes = transform_passes(child_transform);
  if (passes <= 0) return passes;
  if (!d->has_schema() && !d->open_str_value_spec) return accept(value, out);
  if (d->has_schema()) {
    Ref pairs;
    if (bulk_check(d->schema.get(), pairs) < 0) return -1;
    int m = pairs ? containers::const_dict_matches(pairs.get(), value) : 0;
    if (m != 0) return m < 0 ? -1 : accept(value, out);
  }
  if (!d->open_str_value_spec) return 0;
  PyObject* spec;
  Ref held;
  int checked = field::element_rule(d->open_str_field.get(), d->open_str_value_spec.get(), spec, held);
  if (checked != 0) return checked < 0 ? -1 : 0;
  int m = open_str_match(spec, value, no_child_transform, inplace);
  return m <= 0 ? m : accept(value, out);
}

}  // namespace vn::typing::value_spec
