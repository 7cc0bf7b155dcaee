// Structural equality of value specs, the `|` operator, and compatibility
// (whether every value another spec accepts is acceptable to this one). The
// receiver is read from its engine; the other operand only through its
// Python attributes, so host-defined specs take part with the same rules.
#include "../../../args.hpp"
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../ops_messages.hpp"
#include "../spec_ops.hpp"
#include "../util.hpp"
#include "helpers.hpp"

namespace vn::typing::value_spec {

namespace {

// The attribute converted strictly to a bool.
int attr_bool(PyObject* o, Name name) noexcept {
  Ref v = Ref::steal(get_attr(o, name));
  return v ? strict_bool(v.get()) : -1;
}

int eq_truth(PyObject* a, PyObject* b) noexcept {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Receiver's field == other.<name>.
int field_eq(PyObject* mine, PyObject* other, Name name) noexcept {
  Ref theirs = Ref::steal(get_attr(other, name));
  return theirs ? eq_truth(mine ? mine : Py_None, theirs.get()) : -1;
}

// An int64 attribute; `none_ok`: None gives `absent`.
int attr_int(PyObject* o, Name name, bool none_ok, std::optional<long long>& out) noexcept {
  Ref v = Ref::steal(get_attr(o, name));
  if (!v) return -1;
  out.reset();
  if (none_ok && v.get() == Py_None) return 0;
  long long n = PyLong_AsLongLong(v.get());
  if (n == -1 && PyErr_Occurred()) return -1;
  out = n;
  return 0;
}

bool same_opt_size(const std::optional<Py_ssize_t>& a, const std::optional<long long>& b) noexcept {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// other.symbolic against a tri-state: None meets Unset, a bool an explicit value.
int symbolic_eq(TriState mine, PyObject* other) noexcept {
  Ref v = Ref::steal(get_attr(other, Name::symbolic));
  if (!v) return -1;
  if (v.get() == Py_None) return mine == TriState::Unset;
  int b = strict_bool(v.get());
  if (b < 0) return -1;
  return mine != TriState::Unset && (mine == TriState::True) == (b != 0);
}

int flags_eq(TriState symbolic, bool auto_wrap, PyObject* other) noexcept {
  int r = symbolic_eq(symbolic, other);
  if (r != 1) return r;
  int b = attr_bool(other, Name::auto_wrap);
  return b < 0 ? -1 : (b != 0) == auto_wrap;
}

int forward_refs_eq(const SpecEngine& e, PyObject* other) noexcept {
  Ref mine = Ref::steal(e.forward_refs());
  return mine ? field_eq(mine.get(), other, Name::forward_refs) : -1;
}

// The base class of a Type spec: the forward reference's class, else `t`.
PyObject* type_base(const kind::Type& t) noexcept {
  return t.forward_ref ? get_attr(t.forward_ref.get(), Name::cls) : t.t.new_ref();
}

int union_eq(const kind::Union& u, PyObject* other) noexcept {
  Ref theirs = Ref::steal(get_attr(other, Name::candidates));
  if (!theirs) return -1;
  Py_ssize_t n = PyObject_Length(theirs.get());
  if (n < 0) return -1;
  PyObject* mine = u.candidates.get();
  if (!PyList_Check(mine)) return raise_cast_error(mine, "list"), -1;
  if (n != PyList_GET_SIZE(mine)) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine); ++i) {
    Ref c = Ref::steal(PyList_GetItemRef(mine, i));
    Ref match = Ref::steal(c ? call_method(other, Name::get_candidate, c.get()) : nullptr);
    int r = match ? eq_truth(c.get(), match.get()) : -1;
    if (r != 1) return r;
  }
  return 1;
}

int tuple_eq(const kind::Tuple& t, PyObject* other) noexcept {
  std::optional<long long> omin, omax;
  if (attr_int(other, Name::min_size, false, omin) < 0 || attr_int(other, Name::max_size, true, omax) < 0) return -1;
  int r = field_eq(t.elements.get(), other, Name::elements);
  if (r != 1) return r;
  return *omin == t.min_size && same_opt_size(t.max_size, omax);
}

int resolved_eq(const SpecEngine& e, PyObject* other, PyObject* (*mine)(const SpecEngine&), Name name) noexcept {
  int resolved = e.type_resolved();
  if (resolved < 0) return -1;
  if (!resolved) return forward_refs_eq(e, other);
  Ref m = Ref::steal(mine(e));
  return m ? field_eq(m.get(), other, name) : -1;
}

PyObject* object_value_type(const SpecEngine& e) noexcept {
  Ref out;
  if (e.value_type_obj(out) < 0) return nullptr;
  return Py_NewRef(out ? out.get() : Py_None);
}
PyObject* type_value(const SpecEngine& e) noexcept { return type_base(*e.kind.get_if<kind::Type>()); }

int callable_eq_kind(const kind::Callable& c, PyObject* other) noexcept {
  int r = field_eq(c.args.get(), other, Name::args);
  if (r == 1) r = field_eq(c.kw.get(), other, Name::kw);
  if (r != 1) return r;
  return field_eq(c.return_value.get(), other, Name::return_value);
}

int kind_eq(const SpecEngine& e, PyObject* other) noexcept {
  const SpecKind& k = e.kind;
  switch (k.tag()) {
    case KindTag::Bool: return 1;
    case KindTag::Str: {
      Ref theirs = Ref::steal(get_attr(other, Name::regex));
      if (!theirs) return -1;
      return regex_eq(k.get_if<kind::Str>()->regex.get(), absent_if_none(theirs.get()));
    }
    case KindTag::Number: {
      const auto* n = k.get_if<kind::Number>();
      Ref lo = Ref::steal(get_attr(other, Name::min_value));
      int r = lo ? opt_eq_obj(n->min_value.get(), lo.get()) : -1;
      if (r != 1) return r;
      Ref hi = Ref::steal(get_attr(other, Name::max_value));
      return hi ? opt_eq_obj(n->max_value.get(), hi.get()) : -1;
    }
    case KindTag::Enum: return field_eq(k.get_if<kind::Enum>()->values.get(), other, Name::values);
    case KindTag::Any: return field_eq(k.get_if<kind::Any>()->annotation.get(), other, Name::annotation);
    case KindTag::List: {
      const auto* l = k.get_if<kind::List>();
      int r = flags_eq(l->symbolic, l->auto_wrap, other);
      return r != 1 ? r : field_eq(l->element_field.get(), other, Name::element);
    }
    case KindTag::Tuple: return tuple_eq(*k.get_if<kind::Tuple>(), other);
    case KindTag::Union: return union_eq(*k.get_if<kind::Union>(), other);
    case KindTag::Object: return resolved_eq(e, other, object_value_type, Name::value_type);
    case KindTag::Type: return resolved_eq(e, other, type_value, Name::type);
    case KindTag::Dict: {
      const auto* d = k.get_if<kind::Dict>();
      int r = flags_eq(d->symbolic, d->auto_wrap, other);
      return r != 1 ? r : field_eq(d->has_schema() ? d->schema.get() : Py_None, other, Name::schema);
    }
    case KindTag::Callable: return callable_eq_kind(*k.get_if<kind::Callable>(), other);
  }
  return 0;
}

int engine_eq(const SpecEngine& e, PyObject* other) noexcept {
  Ref odefault = Ref::steal(get_attr(other, Name::default_));
  Ref ofactory = Ref::steal(odefault ? get_attr(other, Name::default_factory) : nullptr);
  Ref otransform = Ref::steal(ofactory ? get_attr(other, Name::transform) : nullptr);
  if (!otransform) return -1;
  int r = callable_eq(e.default_value.get(), odefault.get());
  if (r == 1) r = callable_eq(borrowed_or_none(e.default_factory), ofactory.get());
  if (r != 1) return r;
  int b = attr_bool(other, Name::is_noneable);
  if (b < 0 || (b != 0) != e.is_noneable) return b < 0 ? -1 : 0;
  b = attr_bool(other, Name::frozen);
  if (b < 0 || (b != 0) != e.frozen) return b < 0 ? -1 : 0;
  b = attr_bool(other, Name::strict);
  if (b < 0 || (b != 0) != e.is_strict()) return b < 0 ? -1 : 0;
  r = callable_eq(borrowed_or_none(e.transform), otransform.get());
  return r != 1 ? r : kind_eq(e, other);
}

int spec_eq(PyObject* self, PyObject* other) noexcept {
  if (self == other) return 1;
  int same = PyObject_IsInstance(other, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (same <= 0) return same;
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  return engine_eq(s->engine, other);
}

// --- compatibility -----------------------------------------------------------------

int is_instance_of(PyObject* o, SpecClassId id) noexcept {
  PyTypeObject* t = spec_class(id);
  return t ? PyObject_IsInstance(o, reinterpret_cast<PyObject*>(t)) : 0;
}

// The `value` of other.<name>[i] (fields of List and Tuple specs).
PyObject* value_of(PyObject* field) noexcept { return get_attr(field, Name::value); }

int number_compatible(const kind::Number& n, PyObject* other) noexcept {
  struct Bound {
    PyObject* mine;
    Name name;
    int op;
  };
  for (Bound b : {Bound{n.min_value.get(), Name::min_value, Py_LT}, Bound{n.max_value.get(), Name::max_value, Py_GT}}) {
    if (!b.mine) continue;
    Ref theirs = Ref::steal(get_attr(other, b.name));
    if (!theirs) return -1;
    if (theirs.get() == Py_None) return 0;
    int beyond = PyObject_RichCompareBool(theirs.get(), b.mine, b.op);
    if (beyond != 0) return beyond < 0 ? -1 : 0;
  }
  return 1;
}

int enum_subset(const kind::Enum& en, PyObject* other) noexcept {
  Ref theirs = Ref::steal(get_attr(other, Name::values));
  Ref it = Ref::steal(theirs ? PyObject_GetIter(theirs.get()) : nullptr);
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    int in = PySequence_Contains(en.values.get(), item.get());
    if (in != 1) return in;
  }
  return PyErr_Occurred() ? -1 : 1;
}

int list_compatible(const kind::List& l, PyObject* other) noexcept {
  if (l.max_size) {
    std::optional<long long> omax;
    if (attr_int(other, Name::max_size, true, omax) < 0) return -1;
    if (!omax || *omax > *l.max_size) return 0;
  }
  Ref element = Ref::steal(get_attr(other, Name::element));
  Ref value = Ref::steal(element ? value_of(element.get()) : nullptr);
  return value ? spec_is_compatible(l.element_spec.get(), value.get()) : -1;
}

// My element spec at i against the value of their element field at j.
int element_compatible(PyObject* mine, Py_ssize_t i, PyObject* theirs, Py_ssize_t j) noexcept {
  Ref field = Ref::steal(PyList_GetItemRef(mine, i));
  Ref spec = Ref::steal(field ? value_of(field.get()) : nullptr);
  Ref index = Ref::steal(spec ? PyLong_FromSsize_t(j) : nullptr);
  Ref other_field = Ref::steal(index ? PyObject_GetItem(theirs, index.get()) : nullptr);
  Ref value = Ref::steal(other_field ? value_of(other_field.get()) : nullptr);
  return value ? spec_is_compatible(spec.get(), value.get()) : -1;
}

int tuple_compatible(const kind::Tuple& t, PyObject* other) noexcept {
  int ofixed = attr_bool(other, Name::fixed_length);
  if (ofixed < 0) return -1;
  Ref theirs = Ref::steal(get_attr(other, Name::elements));
  if (!theirs) return -1;
  PyObject* mine = t.elements.get();
  if (!PyList_Check(mine)) return raise_cast_error(mine, "list"), -1;
  if (t.fixed_length) {
    if (!ofixed) return 0;
    Py_ssize_t n = PyObject_Length(theirs.get());
    if (n < 0) return -1;
    if (n != PyList_GET_SIZE(mine)) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      int r = element_compatible(mine, i, theirs.get(), i);
      if (r != 1) return r;
    }
    return 1;
  }
  if (ofixed) {
    Py_ssize_t n = PyObject_Length(theirs.get());
    if (n < 0) return -1;
    if (n < t.min_size || (t.max_size && n > *t.max_size)) return 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      int r = element_compatible(mine, 0, theirs.get(), j);
      if (r != 1) return r;
    }
    return 1;
  }
  std::optional<long long> omin, omax;
  if (attr_int(other, Name::min_size, false, omin) < 0 || attr_int(other, Name::max_size, true, omax) < 0) return -1;
  if (*omin < t.min_size) return 0;
  if (t.max_size && (!omax || *omax > *t.max_size)) return 0;
  return element_compatible(mine, 0, theirs.get(), 0);
}

// Object and Type: other's class must be a subclass of mine once both resolve.
int class_compatible(const SpecEngine& e, PyObject* other, Name other_attr) noexcept {
  int resolved = e.type_resolved();
  if (resolved <= 0) return resolved < 0 ? -1 : 1;
  Ref flag = Ref::steal(get_attr(other, Name::type_resolved));
  int theirs_resolved = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (theirs_resolved <= 0) return theirs_resolved < 0 ? -1 : 1;
  Ref mine;
  if (const auto* t = e.kind.get_if<kind::Type>()) {
    mine = Ref::steal(type_base(*t));
  } else if (e.value_type_obj(mine) == 0 && !mine) {
    return internal_error(msg::kObjectResolvesToClass), -1;
  }
  if (!mine) return -1;
  Ref cls = Ref::steal(get_attr(other, other_attr));
  return cls ? call_is_subclass(cls.get(), mine.get()) : -1;
}

int dict_compatible(const kind::Dict& d, PyObject* other) noexcept {
  if (!d.has_schema()) return 1;
  Ref theirs = Ref::steal(get_attr(other, Name::schema));
  if (!theirs) return -1;
  if (theirs.get() == Py_None) return 0;
  Ref r = Ref::steal(call_method(d.schema.get(), Name::is_compatible, theirs.get()));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int callable_compatible(const kind::Callable& c, PyObject* other) noexcept {
  Ref oargs = Ref::steal(get_attr(other, Name::args));
  Ref okw = Ref::steal(oargs ? get_attr(other, Name::kw) : nullptr);
  if (!okw) return -1;
  PyObject* args = c.args.get();
  PyObject* kw = c.kw.get();
  if (!PyList_Check(args) || !PyList_Check(kw)) return raise_cast_error(PyList_Check(args) ? kw : args, "list"), -1;
  Py_ssize_t na = PyObject_Length(oargs.get()), nk = na < 0 ? -1 : PyObject_Length(okw.get());
  if (nk < 0) return -1;
  if (na < PyList_GET_SIZE(args) || nk < PyList_GET_SIZE(kw)) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i) {
    Ref mine = Ref::steal(PyList_GetItemRef(args, i));
    Ref theirs = Ref::steal(mine ? PySequence_GetItem(oargs.get(), i) : nullptr);
    int r = theirs ? spec_is_compatible(mine.get(), theirs.get()) : -1;
    if (r != 1) return r;
  }
  Ref by_name = Ref::steal(PyDict_New());
  Ref it = Ref::steal(by_name ? PyObject_GetIter(okw.get()) : nullptr);
  if (!it) return -1;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = Ref::steal(PySequence_GetItem(pair.get(), 0));
    Ref spec = Ref::steal(name ? PySequence_GetItem(pair.get(), 1) : nullptr);
    if (!spec || PyDict_SetItem(by_name.get(), name.get(), spec.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kw); ++i) {
    Ref pair = Ref::steal(PyList_GetItemRef(kw, i));
    if (!pair) return -1;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return raise_cast_error(pair.get(), "tuple"), -1;
    PyObject* theirs = nullptr;
    int found = PyDict_GetItemRef(by_name.get(), PyTuple_GET_ITEM(pair.get(), 0), &theirs);
    Ref held = Ref::steal(theirs);
    if (found <= 0) return found;
    int r = spec_is_compatible(PyTuple_GET_ITEM(pair.get(), 1), held.get());
    if (r != 1) return r;
  }
  if (!c.return_value) return 1;
  Ref oret = Ref::steal(get_attr(other, Name::return_value));
  if (!oret) return -1;
  return oret.get() == Py_None ? 1 : spec_is_compatible(c.return_value.get(), oret.get());
}

int kind_compatible(const SpecEngine& e, PyObject* other) noexcept {
  const SpecKind& k = e.kind;
  switch (k.tag()) {
    case KindTag::Number: return number_compatible(*k.get_if<kind::Number>(), other);
    case KindTag::Enum: return enum_subset(*k.get_if<kind::Enum>(), other);
    case KindTag::List: return list_compatible(*k.get_if<kind::List>(), other);
    case KindTag::Tuple: return tuple_compatible(*k.get_if<kind::Tuple>(), other);
    case KindTag::Object: return class_compatible(e, other, Name::cls);
    case KindTag::Type: return class_compatible(e, other, Name::type);
    case KindTag::Dict: return dict_compatible(*k.get_if<kind::Dict>(), other);
    case KindTag::Callable: return callable_compatible(*k.get_if<kind::Callable>(), other);
    default: return 1;
  }
}

int engine_compatible(const SpecEngine& e, PyObject* self, PyObject* other) noexcept;

int union_compatible(const SpecEngine& e, PyObject* self, PyObject* other) noexcept {
  PyObject* mine = e.kind.get_if<kind::Union>()->candidates.get();
  int is_union = is_instance_of(other, SpecClassId::Union);
  if (is_union < 0) return -1;
  if (is_union) {
    Ref theirs = Ref::steal(get_attr(other, Name::candidates));
    Ref it = Ref::steal(theirs ? PyObject_GetIter(theirs.get()) : nullptr);
    if (!it) return -1;
    while (Ref c = Ref::steal(PyIter_Next(it.get()))) {
      int r = engine_compatible(e, self, c.get());
      if (r != 1) return r;
    }
    return PyErr_Occurred() ? -1 : 1;
  }
  if (!PyList_Check(mine)) return raise_cast_error(mine, "list"), -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine); ++i) {
    Ref c = Ref::steal(PyList_GetItemRef(mine, i));
    int r = c ? spec_is_compatible(c.get(), other) : -1;
    if (r != 0) return r;
  }
  return 0;
}

// A frozen spec whose default is one of the Enum's values: 1; else 0 (go on).
int enum_frozen_member(const kind::Enum& en, PyObject* other) noexcept {
  int frozen = attr_bool(other, Name::frozen);
  if (frozen <= 0) return frozen;
  Ref d = Ref::steal(get_attr(other, Name::default_));
  return d ? PySequence_Contains(en.values.get(), d.get()) : -1;
}

// An Object spec whose class has a plain-function __call__ that this
// Callable spec accepts.
int callable_accepts_object(PyObject* self, PyObject* other) noexcept {
  Ref vt = Ref::steal(get_attr(other, Name::value_type));
  if (!vt) return -1;
  Ref call = Ref::steal(get_attr(vt.get(), Name::dunder_call));
  if (!call) return swallow_error() ? 0 : -1;
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  Ref is_fn = Ref::steal(inspect ? call_method(inspect.get(), Name::isfunction, call.get()) : nullptr);
  int fn = is_fn ? PyObject_IsTrue(is_fn.get()) : -1;
  if (fn <= 0) return fn;
  Ref applied = Ref::steal(call_method(self, Name::apply, call.get()));
  if (!applied) return swallow_error() ? 0 : -1;
  return 1;
}

int engine_compatible(const SpecEngine& e, PyObject* self, PyObject* other) noexcept {
  switch (e.kind.tag()) {
    case KindTag::Any: return 1;
    case KindTag::Union: return union_compatible(e, self, other);
    case KindTag::Enum: {
      int r = enum_frozen_member(*e.kind.get_if<kind::Enum>(), other);
      if (r != 0) return r;
      break;
    }
    case KindTag::Callable: {
      int is_object = is_instance_of(other, SpecClassId::Object);
      if (is_object != 0) return is_object < 0 ? -1 : callable_accepts_object(self, other);
      break;
    }
    default: break;
  }
  if (other == self) return 1;
  int same = PyObject_IsInstance(other, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (same <= 0) return same;
  if (!e.is_noneable) {
    int noneable = attr_bool(other, Name::is_noneable);
    if (noneable != 0) return noneable < 0 ? -1 : 0;
  }
  return kind_compatible(e, other);
}

PyObject* bool_result(int r) noexcept { return r < 0 ? nullptr : Py_NewRef(r ? Py_True : Py_False); }

}  // namespace

PyObject* spec_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  if ((op != Py_EQ && op != Py_NE) || !is_native_spec(self)) Py_RETURN_NOTIMPLEMENTED;
  int r = spec_eq(self, other);
  if (r < 0) return nullptr;
  return bool_result(op == Py_EQ ? r : !r);
}

PyObject* spec_or(PyObject* left, PyObject* right) noexcept {
  if (is_native_spec(left)) {
    Ref r = Ref::steal(union_getitem(left, right));
    if (!r || r.get() != Py_NotImplemented) return r.release();
  }
  if (is_native_spec(right)) return union_getitem(left, right);
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* spec_is_compatible_entry(PyObject* self, PyObject* other) noexcept {
  return bool_result(engine_compatible(as_spec(self)->engine, self, other));
}

}  // namespace vn::typing::value_spec
