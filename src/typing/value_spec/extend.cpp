// The per-kind rules of spec extension: how a spec narrows itself from its
// base once the common checks passed. One rule per kind; the base is read
// through its Python attributes, the spec is written only through the
// writers below (exclusive hold, repr cache dropped).
#include "../../args.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "messages.hpp"
#include "ops_messages.hpp"
#include "regex_match.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

int instance_of(PyObject* o, SpecClassId id) noexcept {
  PyTypeObject* t = spec_class(id);
  return t ? PyObject_IsInstance(o, reinterpret_cast<PyObject*>(t)) : 0;
}

// The reprs of the spec and the base, made before a rule starts.
struct Reprs {
  Ref spec, base;
  bool make(PyObject* s, PyObject* b) noexcept {
    spec = Ref::steal(PyObject_Repr(s));
    base = Ref::steal(spec ? PyObject_Repr(b) : nullptr);
    return static_cast<bool>(base);
  }
};

int refuse(const Reprs& r, const char* fmt) noexcept {
  PyErr_Format(PyExc_TypeError, fmt, r.spec.get(), r.base.get());
  return -1;
}

// Runs `change(engine)` under the spec's exclusive hold.
template <class Change>
int with_base_mut(PyObject* spec, Change&& change) noexcept {
  if (!is_native_spec(spec)) return PyErr_SetString(PyExc_TypeError, msg::kNotNativeSpec), -1;
  SpecObject* s = as_spec(spec);
  ExclusiveHold hold(s->hold, HoldPolicy::Mutation);
  if (!hold) return -1;
  s->engine.invalidate_repr();
  return change(s->engine);
}

// Replaces a Ref field; the old object is released by the caller's scope.
void put(Ref& field, Ref value, Ref& graveyard) noexcept {
  graveyard = std::move(field);
  field = std::move(value);
}

// --- Enum ------------------------------------------------------------------------

int enum_rule(PyObject* spec, PyObject* base) noexcept {
  Reprs r;
  if (!r.make(spec, base)) return -1;
  Ref values = Ref::steal(get_attr(spec, Name::values));
  Ref it = Ref::steal(values ? PyObject_GetIter(values.get()) : nullptr);
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref applied = Ref::steal(call_method(base, Name::apply, item.get()));
    if (applied) continue;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyErr_Clear();
    Ref item_repr = Ref::steal(PyObject_Repr(item.get()));
    if (item_repr)
      PyErr_Format(PyExc_TypeError, msg::kExtendBadEnumValue, r.spec.get(), r.base.get(), item_repr.get());
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// --- Union -----------------------------------------------------------------------

// The candidate of `base` (a Union or one spec) that `child` extends; `out`
// left empty when there is none.
int union_base_candidate(PyObject* child, PyObject* base, Ref& out) noexcept {
  int is_union = instance_of(base, SpecClassId::Union);
  if (is_union < 0) return -1;
  if (is_union) {
    Ref candidates = Ref::steal(get_attr(base, Name::candidates));
    Ref it = Ref::steal(candidates ? PyObject_GetIter(candidates.get()) : nullptr);
    if (!it) return -1;
    while (Ref c = Ref::steal(PyIter_Next(it.get()))) {
      if (union_base_candidate(child, c.get(), out) < 0) return -1;
      if (out) return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
  }
  if (Py_TYPE(child) != Py_TYPE(base)) return 0;
  const TypingBridge* br = bridge();
  if (!br) return -1;
  if (reinterpret_cast<PyObject*>(Py_TYPE(child)) == br->object_cls()) {
    Ref mine = Ref::steal(get_attr(child, Name::value_type));
    Ref theirs = Ref::steal(mine ? get_attr(base, Name::value_type) : nullptr);
    int sub = theirs ? call_is_subclass(mine.get(), theirs.get()) : -1;
    if (sub <= 0) return sub;
  }
  out = Ref::borrow(base);
  return 0;
}

int union_rule(PyObject* spec, PyObject* base) noexcept {
  Reprs r;
  if (!r.make(spec, base)) return -1;
  Ref candidates = Ref::steal(get_attr(spec, Name::candidates));
  Ref it = Ref::steal(candidates ? PyObject_GetIter(candidates.get()) : nullptr);
  if (!it) return -1;
  while (Ref c = Ref::steal(PyIter_Next(it.get()))) {
    Ref match;
    if (union_base_candidate(c.get(), base, match) < 0) return -1;
    if (!match) {
      PyErr_Format(PyExc_TypeError, msg::kExtendUnionCandidate, r.spec.get(), r.base.get(), c.get());
      return -1;
    }
    Ref extended = Ref::steal(call_method(c.get(), Name::extend, match.get()));
    if (!extended) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// --- Dict ------------------------------------------------------------------------

PyObject* deepcopy(PyObject* o) noexcept {
  Ref copy_mod = Ref::steal(PyImport_ImportModule("copy"));
  return copy_mod ? call_method(copy_mod.get(), Name::deepcopy, o) : nullptr;
}

// schema.apply({}, allow_partial=True)
PyObject* schema_default(PyObject* schema) noexcept {
  Ref empty = Ref::steal(PyDict_New());
  Ref method = Ref::steal(empty ? get_attr(schema, Name::apply) : nullptr);
  PyObject* kwnames = method ? names_tuple<Name::allow_partial>() : nullptr;
  PyObject* args[] = {empty.get(), Py_True};
  return kwnames ? PyObject_Vectorcall(method.get(), args, 1, kwnames) : nullptr;
}

// A spec with a schema extends a deep copy of it: the schema object may be
// shared by other specs built from it, which must not change.
int dict_rule(PyObject* spec, PyObject* base) noexcept {
  Ref base_schema = Ref::steal(get_attr(base, Name::schema));
  if (!base_schema) return -1;
  if (base_schema.get() == Py_None) return 0;
  Ref own = Ref::steal(get_attr(spec, Name::schema));
  if (!own) return -1;
  Ref schema, value;
  if (own.get() == Py_None) {
    Ref base_default = Ref::steal(get_attr(base, Name::default_));
    schema = Ref::steal(base_default ? deepcopy(base_schema.get()) : nullptr);
    value = Ref::steal(schema ? deepcopy(base_default.get()) : nullptr);
  } else {
    schema = Ref::steal(deepcopy(own.get()));
    Ref extended = Ref::steal(schema ? call_method(schema.get(), Name::extend, base_schema.get()) : nullptr);
    value = Ref::steal(extended ? schema_default(schema.get()) : nullptr);
  }
  Ref open_spec, open_field;
  if (!value || compute_open_str_value_spec(schema.get(), open_spec, open_field) < 0) return -1;
  Ref old_default, old_open, old_field, old_schema;
  return with_base_mut(spec, [&](SpecEngine& e) noexcept {
    put(e.default_value, std::move(value), old_default);
    if (auto* d = e.kind.get_if<kind::Dict>()) {
      put(d->open_str_value_spec, std::move(open_spec), old_open);
      put(d->open_str_field, std::move(open_field), old_field);
      put(d->schema, std::move(schema), old_schema);
    }
    return 0;
  });
}

// --- Callable --------------------------------------------------------------------

// `list(base.<name>)` when the spec's own list is empty; `out` empty otherwise.
int take_list(PyObject* spec, PyObject* base, Name name, Ref& out) noexcept {
  Ref mine = Ref::steal(get_attr(spec, name));
  Py_ssize_t n = mine ? PyObject_Length(mine.get()) : -1;
  if (n != 0) return n < 0 ? -1 : 0;
  Ref theirs = Ref::steal(get_attr(base, name));
  out = Ref::steal(theirs ? PySequence_List(theirs.get()) : nullptr);
  return out ? 0 : -1;
}

int callable_rule(PyObject* spec, PyObject* base) noexcept {
  Ref args, kw;
  if (take_list(spec, base, Name::args, args) < 0 || take_list(spec, base, Name::kw, kw) < 0) return -1;
  Ref mine = Ref::steal(get_attr(spec, Name::return_value));
  if (!mine) return -1;
  Ref returns;
  if (mine.get() == Py_None) {
    returns = Ref::steal(get_attr(base, Name::return_value));
    if (!returns) return -1;
    if (returns.get() == Py_None) returns.reset();
  }
  Ref old_args, old_kw, old_returns;
  return with_base_mut(spec, [&](SpecEngine& e) noexcept {
    auto* c = e.kind.get_if<kind::Callable>();
    if (!c) return 0;
    if (args) put(c->args, std::move(args), old_args);
    if (kw) put(c->kw, std::move(kw), old_kw);
    if (returns) put(c->return_value, std::move(returns), old_returns);
    return 0;
  });
}

// --- Object and Type ---------------------------------------------------------------

int class_rule(PyObject* spec, PyObject* base, const char* label) noexcept {
  Ref ok = Ref::steal(call_method(base, Name::is_compatible, spec));
  int b = ok ? strict_bool(ok.get()) : -1;
  if (b != 0) return b < 0 ? -1 : 0;
  Reprs r;
  if (!r.make(spec, base)) return -1;
  PyErr_Format(PyExc_TypeError, msg::kExtendIncompatibleClass, r.spec.get(), r.base.get(), label);
  return -1;
}

// --- the default rules: Str, Int/Float, List, Tuple ----------------------------------

// base.<name>, or empty when the read fails (that error is discarded).
int read_or_absent(PyObject* base, Name name, Ref& out) noexcept {
  out = Ref::steal(get_attr(base, name));
  return out || swallow_error() ? 0 : -1;
}

// Present and not None.
bool given(const Ref& r) noexcept { return r && r.get() != Py_None; }

struct BaseFacts {
  Ref regex, min_value, max_value;
  std::shared_ptr<const NativeRegex> matcher;  // of `regex`
};

void str_rule(kind::Str& s, const BaseFacts& b, Ref& old) noexcept {
  if (s.regex || !given(b.regex)) return;
  put(s.regex, Ref::borrow(b.regex.get()), old);
  s.matcher = b.matcher;
}

// One side of the bound rule: `op` is the refusal's comparison of mine to theirs.
int narrow_bound(const Reprs& r, const Ref& mine, const Ref& theirs, int op, const char* fmt, Ref& out) noexcept {
  if (!given(theirs)) return out = Ref::borrow(mine.get()), 0;
  if (!mine) return out = Ref::borrow(theirs.get()), 0;
  int beyond = PyObject_RichCompareBool(mine.get(), theirs.get(), op);
  if (beyond != 0) return beyond < 0 ? -1 : refuse(r, fmt);
  out = Ref::borrow(mine.get());
  return 0;
}

int bound_rule(const Reprs& r, kind::Number& n, const BaseFacts& b) noexcept {
  Ref lo, hi;
  if (narrow_bound(r, n.min_value, b.min_value, Py_LT, msg::kExtendMinSmaller, lo) < 0 ||
      narrow_bound(r, n.max_value, b.max_value, Py_GT, msg::kExtendMaxLarger, hi) < 0)
    return -1;
  if (lo && hi) {
    int above = PyObject_RichCompareBool(lo.get(), hi.get(), Py_GT);
    if (above < 0) return -1;
    if (above) {
      PyErr_Format(PyExc_TypeError, msg::kExtendMinAboveMax, r.spec.get(), r.base.get(), lo.get(), hi.get());
      return -1;
    }
  }
  Ref old_lo = std::move(n.min_value), old_hi = std::move(n.max_value);
  n.min_value = std::move(lo);
  n.max_value = std::move(hi);
  return 0;
}

// An int64 from an object (the interpreter's conversion to a C long).
int to_size(PyObject* v, Py_ssize_t& out) noexcept {
  long long n = PyLong_AsLongLong(v);
  if (n == -1 && PyErr_Occurred()) return -1;
  out = static_cast<Py_ssize_t>(n);
  return 0;
}

int opt_size_attr(PyObject* o, Name name, std::optional<Py_ssize_t>& out) noexcept {
  Ref v = Ref::steal(get_attr(o, name));
  if (!v) return -1;
  out.reset();
  if (v.get() == Py_None) return 0;
  Py_ssize_t n;
  if (to_size(v.get(), n) < 0) return -1;
  out = n;
  return 0;
}

int size_attr(PyObject* o, Name name, Py_ssize_t& out) noexcept {
  Ref v = Ref::steal(get_attr(o, name));
  return v ? to_size(v.get(), out) : -1;
}

int list_rule(PyObject* base, kind::List& l) noexcept {
  Ref element = Ref::steal(get_attr(base, Name::element));
  Ref field = Ref::borrow(l.element_field.get());
  Ref done = Ref::steal(element ? call_method(field.get(), Name::extend, element.get()) : nullptr);
  Ref value = Ref::steal(done ? get_attr(field.get(), Name::value) : nullptr);
  if (!value) return -1;
  Ref old = std::move(l.element_spec);
  l.element_spec = std::move(value);
  Ref key = Ref::steal(get_attr(field.get(), Name::key));
  Py_ssize_t min_size;
  if (!key || size_attr(key.get(), Name::min_value, min_size) < 0) return -1;
  l.min_size = min_size;
  return opt_size_attr(key.get(), Name::max_value, l.max_size);
}

int extend_field(PyObject* mine, Py_ssize_t i, PyObject* theirs, Py_ssize_t j) noexcept {
  Ref field = Ref::steal(PySequence_GetItem(mine, i));
  Ref other = Ref::steal(field ? PySequence_GetItem(theirs, j) : nullptr);
  Ref done = Ref::steal(other ? call_method(field.get(), Name::extend, other.get()) : nullptr);
  return done ? 0 : -1;
}

int tuple_refuse(const Reprs& r, const char* suffix) noexcept {
  PyErr_Format(PyExc_TypeError, msg::kExtendTuple, r.spec.get(), r.base.get(), suffix);
  return -1;
}

int tuple_rule(const Reprs& r, PyObject* base, kind::Tuple& t) noexcept {
  Ref fixed_attr = Ref::steal(get_attr(base, Name::fixed_length));
  int base_fixed = fixed_attr ? strict_bool(fixed_attr.get()) : -1;
  Ref theirs = Ref::steal(base_fixed < 0 ? nullptr : get_attr(base, Name::elements));
  if (!theirs) return -1;
  Ref mine = Ref::borrow(t.elements.get());
  Py_ssize_t n = PyObject_Length(mine.get());
  if (n < 0) return -1;
  if (!t.fixed_length && base_fixed) return tuple_refuse(r, msg::kTupleVariableOverFixed);
  if (t.fixed_length && base_fixed) {
    Py_ssize_t bn = PyObject_Length(theirs.get());
    if (bn < 0) return -1;
    if (bn != n) return tuple_refuse(r, msg::kTupleUnmatched);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (extend_field(mine.get(), i, theirs.get(), i) < 0) return -1;
    return 0;
  }
  Py_ssize_t bmin;
  std::optional<Py_ssize_t> bmax;
  if (size_attr(base, Name::min_size, bmin) < 0 || opt_size_attr(base, Name::max_size, bmax) < 0) return -1;
  if (t.fixed_length) {
    if (n < bmin) return tuple_refuse(r, msg::kTupleTooFew);
    if (bmax && *bmax < n) return tuple_refuse(r, msg::kTupleTooMany);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (extend_field(mine.get(), i, theirs.get(), 0) < 0) return -1;
    return 0;
  }
  if (t.min_size != 0 && t.min_size < bmin) return tuple_refuse(r, msg::kTupleSmallerMin);
  if (t.max_size && bmax && *t.max_size > *bmax) return tuple_refuse(r, msg::kTupleGreaterMax);
  if (t.min_size == 0) t.min_size = bmin;
  if (!t.max_size) t.max_size = bmax;
  return extend_field(mine.get(), 0, theirs.get(), 0);
}

int default_rules(PyObject* spec, PyObject* base) noexcept {
  Reprs r;
  BaseFacts b;
  if (!r.make(spec, base) || read_or_absent(base, Name::regex, b.regex) < 0 ||
      read_or_absent(base, Name::min_value, b.min_value) < 0 || read_or_absent(base, Name::max_value, b.max_value) < 0 ||
      (given(b.regex) && native_regex_of(b.regex.get(), b.matcher) < 0))
    return -1;
  Ref old;
  return with_base_mut(spec, [&](SpecEngine& e) noexcept {
    switch (e.kind.tag()) {
      case KindTag::Str: str_rule(*e.kind.get_if<kind::Str>(), b, old); return 0;
      case KindTag::Number: return bound_rule(r, *e.kind.get_if<kind::Number>(), b);
      case KindTag::List: return list_rule(base, *e.kind.get_if<kind::List>());
      case KindTag::Tuple: return tuple_rule(r, base, *e.kind.get_if<kind::Tuple>());
      default: return 0;
    }
  });
}

}  // namespace

int with_base_strict(PyObject* spec, bool strict) noexcept {
  return with_base_mut(spec, [&](SpecEngine& e) noexcept {
    e.strict = tri_from_bool(strict);
    return 0;
  });
}

int with_base_transform(PyObject* spec, PyObject* transform) noexcept {
  Ref old;
  return with_base_mut(spec, [&](SpecEngine& e) noexcept {
    put(e.transform, Ref::borrow(transform), old);
    return 0;
  });
}

int extend_kind(PyObject* spec, PyObject* base) noexcept {
  struct Rule {
    SpecClassId id;
    int (*apply)(PyObject*, PyObject*) noexcept;
  };
  static constexpr Rule kRules[] = {
      {SpecClassId::Enum, enum_rule},
      {SpecClassId::Union, union_rule},
      {SpecClassId::Dict, dict_rule},
      {SpecClassId::Callable, callable_rule},
      {SpecClassId::Object, [](PyObject* s, PyObject* b) noexcept { return class_rule(s, b, "class"); }},
      {SpecClassId::Type, [](PyObject* s, PyObject* b) noexcept { return class_rule(s, b, "type"); }},
  };
  for (const Rule& rule : kRules) {
    int match = instance_of(spec, rule.id);
    if (match != 0) return match < 0 ? -1 : rule.apply(spec, base);
  }
  return default_rules(spec, base);
}

}  // namespace vn::typing::value_spec
