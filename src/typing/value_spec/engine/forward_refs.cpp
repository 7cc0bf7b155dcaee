// Forward references under a spec, whether they are resolved, and the
// spec's effective value type.
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../base.hpp"
#include "../list_walk.hpp"

namespace vn::typing::value_spec {

namespace {

// Gathers the forward references reachable from a spec into a Python set, tells whether they are
// all resolved, and picks the type the spec reports as its value type. SpecEngine::forward_refs
// decides by kind: leaf kinds share one empty frozenset, a List passes on its element's answer,
// and container kinds fill a fresh set through collect. Children are asked through their Python
// attributes, not engine to engine, so the recursion runs through attribute lookups. type_resolved
// and the Union branch of value_type_obj start from that same result.
PyObject* shared_empty() noexcept {
  const TypingBridge* br = bridge();
  return br ? Py_NewRef(br->empty_frozenset()) : nullptr;
}

// set.update(spec.forward_refs)
int update_from_spec(PyObject* set, PyObject* spec) noexcept {
  Ref refs = Ref::steal(get_attr(spec, Name::forward_refs));
  // Each step runs only if the one before it succeeded, so the first error stays pending and `r`
  // ends up empty.
  PyObject* update = refs ? interned(Name::update) : nullptr;
  Ref r = Ref::steal(update ? PyObject_CallMethodOneArg(set, update, refs.get()) : nullptr);
  return r ? 0 : -1;
}

// set.update(field.value.forward_refs)
int update_from_field(PyObject* set, PyObject* field) noexcept {
  Ref spec = Ref::steal(get_attr(field, Name::value));
  return spec ? update_from_spec(set, spec.get()) : -1;
}

int update_from_fields(PyObject* set, PyObject* elements) noexcept {
  return for_each_list_item(elements, [set](PyObject* f) noexcept { return update_from_field(set, f); });
}

int update_from_specs(PyObject* set, PyObject* specs) noexcept {
  return for_each_list_item(specs, [set](PyObject* s) noexcept { return update_from_spec(set, s); });
}

// schema.fields.values(), each field's value spec.
int update_from_schema(PyObject* set, PyObject* schema) noexcept {
  Ref fields = Ref::steal(get_attr(schema, Name::fields));
  PyObject* values = fields ? interned(Name::values) : nullptr;
  Ref view = Ref::steal(values ? PyObject_CallMethodNoArgs(fields.get(), values) : nullptr);
  Ref it = Ref::steal(view ? PyObject_GetIter(view.get()) : nullptr);
  if (!it) return -1;
  // PyIter_Next returns nullptr both at the end and on an error, so the loop alone cannot tell
  // them apart; the PyErr_Occurred test after it does.
  while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
    if (update_from_field(set, field.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int update_from_kw(PyObject* set, PyObject* kw) noexcept {
  return for_each_list_item(kw, [set](PyObject* pair) noexcept {
    // Item 1 of a keyword pair is its value spec; item 0 is not read.
    Ref spec = Ref::steal(PySequence_GetItem(pair, 1));
    return spec ? update_from_spec(set, spec.get()) : -1;
  });
}

int collect(const SpecKind& kind, PyObject* set) noexcept {
  switch (kind.tag()) {
    case KindTag::Tuple: return update_from_fields(set, kind.get_if<kind::Tuple>()->elements.get());
    case KindTag::Union: return update_from_specs(set, kind.get_if<kind::Union>()->candidates.get());
    case KindTag::Dict: {
      const kind::Dict& d = *kind.get_if<kind::Dict>();
      // A Dict without a schema has no child specs to ask, so the set stays as it was.
      return d.has_schema() ? update_from_schema(set, d.schema.get()) : 0;
    }
    case KindTag::Callable: {
      const kind::Callable& c = *kind.get_if<kind::Callable>();
      if (update_from_specs(set, c.args.get()) < 0 || update_from_kw(set, c.kw.get()) < 0) return -1;
      // The return value is optional, and an absent one adds nothing.
      return c.return_value ? update_from_spec(set, c.return_value.get()) : 0;
    }
    default: return 0;
  }
}

// The forward reference of an Object or Type spec, or nullptr.
PyObject* own_forward_ref(const SpecKind& kind) noexcept {
  // The result is borrowed from the kind payload, so it must not be released.
  if (const auto* o = kind.get_if<kind::Object>()) return o->forward_ref.get();
  if (const auto* t = kind.get_if<kind::Type>()) return t->forward_ref.get();
  return nullptr;
}

// tuple(unique value types of the candidates, tuples flattened).
PyObject* union_value_type(PyObject* candidates) noexcept {
  // A list keeps the order in which types are first met and needs no hashing. Value types int,
  // (int, str) and float give (int, str, float).
  Ref types = Ref::steal(PyList_New(0));
  if (!types) return nullptr;
  auto add = [&](PyObject* t) noexcept {
    int seen = PySequence_Contains(types.get(), t);
    // A type already seen counts as success and is skipped; a failed comparison gives -1.
    return seen != 0 ? (seen < 0 ? -1 : 0) : PyList_Append(types.get(), t);
  };
  int rc = for_each_list_item(candidates, [&](PyObject* c) noexcept {
    Ref vt = Ref::steal(get_attr(c, Name::value_type));
    if (!vt) return -1;
    // Flattening goes one level deep: a tuple inside a tuple is added as it is.
    if (!PyTuple_Check(vt.get())) return add(vt.get());
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(vt.get()); i < n; ++i) {
      if (add(PyTuple_GET_ITEM(vt.get(), i)) < 0) return -1;
    }
    return 0;
  });
  return rc < 0 ? nullptr : PyList_AsTuple(types.get());
}

}  // namespace

PyObject* SpecEngine::forward_refs() const noexcept {
  switch (kind.tag()) {
    case KindTag::Bool:
    case KindTag::Str:
    case KindTag::Number:
    case KindTag::Enum:
    case KindTag::Any:
      return shared_empty();
    case KindTag::List:
      // This is the element spec's own object, not a copy, so callers must treat the result as
      // read-only.
      return get_attr(kind.get_if<kind::List>()->element_spec.get(), Name::forward_refs);
    case KindTag::Object:
    case KindTag::Type: {
      PyObject* ref = own_forward_ref(kind);
      if (!ref) return shared_empty();
      Ref set = Ref::steal(PySet_New(nullptr));
      PyObject* add = set ? interned(Name::add) : nullptr;
      Ref r = Ref::steal(add ? PyObject_CallMethodOneArg(set.get(), add, ref) : nullptr);
      return r ? set.release() : nullptr;
    }
    default: {
      Ref set = Ref::steal(py_set());
      // On failure the partly filled set is dropped with its Ref.
      if (!set || collect(kind, set.get()) < 0) return nullptr;
      return set.release();
    }
  }
}

int SpecEngine::type_resolved() const noexcept {
  Ref refs = Ref::steal(forward_refs());
  if (!refs) return -1;
  Py_ssize_t n = PyObject_Size(refs.get());
  // A spec without forward references counts as resolved, so size 0 gives 1.
  if (n <= 0) return n < 0 ? -1 : 1;
  Ref it = Ref::steal(PyObject_GetIter(refs.get()));
  if (!it) return -1;
  while (Ref ref = Ref::steal(PyIter_Next(it.get()))) {
    Ref resolved = Ref::steal(get_attr(ref.get(), Name::resolved));
    int truth = resolved ? PyObject_IsTrue(resolved.get()) : -1;
    // The first unresolved reference ends the walk with 0, and a failed lookup ends it with -1;
    // later references are not asked.
    if (truth <= 0) return truth;
  }
  return PyErr_Occurred() ? -1 : 1;
}

int SpecEngine::value_type_obj(Ref& out) const noexcept {
  out.reset();
  // A Union that has a stored value type and at least one forward reference gets its type worked
  // out again from its candidates on each call. One without a stored value type skips this and
  // ends with `out` empty.
  if (const auto* u = kind.get_if<kind::Union>(); u && value_type) {
    Ref refs = Ref::steal(forward_refs());
    Py_ssize_t n = refs ? PyObject_Size(refs.get()) : -1;
    if (n < 0) return -1;
    if (n > 0) {
      out = Ref::steal(union_value_type(u->candidates.get()));
      return out ? 0 : -1;
    }
  }
  if (const auto* o = kind.get_if<kind::Object>(); o && o->forward_ref) {
    // An Object behind a forward reference takes its type from the reference's `cls`, not from the
    // stored value type.
    out = Ref::steal(get_attr(o->forward_ref.get(), Name::cls));
    return out ? 0 : -1;
  }
  // An absent value type leaves `out` empty and still returns 0, so callers must test `out` as
  // well as the return code.
  out = Ref::borrow(value_type.get());
  return 0;
}

}  // namespace vn::typing::value_spec
