// Engine state: building an engine, its default and factory, and the
// shallow and deep copies of its kind payload and of the whole engine.
#include "base.hpp"

#include <new>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../set_once.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "messages.hpp"
#include "spec_probes.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Builds, fills and clones the engine that backs a spec. `build_base` starts from the missing
// value, then either sets a factory or passes the given default through `resolve_default` and
// `store_default`. The two setters keep default and factory from competing and drop the cached
// repr. A shallow clone takes new references to the source's objects, while a deep clone copies
// the default and the nested specs with the caller's memo and shares the rest through
// `share_common`. The one piece of state held across calls is the cached deepcopy function.
SetOnceObj g_deepcopy;

// Optional parts such as the transform come through here too, so an empty Ref has to stay empty.
Ref share(const Ref& r) noexcept { return Ref::borrow(r.get()); }

// What every clone shares with its source: the value type, the default
// factory, the transform (the same objects) and the flags.
void share_common(const SpecEngine& from, SpecEngine& to) noexcept {
  // The kind and the default value are left to the caller, because the shallow clone shares them
  // and the deep clone copies them.
  to.value_type = share(from.value_type);
  to.default_factory = share(from.default_factory);
  to.transform = share(from.transform);
  to.is_noneable = from.is_noneable;
  to.frozen = from.frozen;
  to.strict = from.strict;
}

kind::Bool clone_payload(const kind::Bool&) noexcept { return {}; }
kind::Str clone_payload(const kind::Str& k) noexcept { return {share(k.regex), k.matcher}; }
kind::Number clone_payload(const kind::Number& k) noexcept {
  return {share(k.min_value), share(k.max_value), k.is_float};
}
kind::Enum clone_payload(const kind::Enum& k) noexcept { return {share(k.values)}; }
kind::Any clone_payload(const kind::Any& k) noexcept { return {share(k.annotation)}; }
kind::List clone_payload(const kind::List& k) noexcept {
  // The values are matched to members by position, so `max_size` stands first and `min_size` after
  // the Refs. A member added to the struct or moved within it needs the same change here.
  return {k.max_size, share(k.element_spec), share(k.element_field), k.min_size, k.auto_wrap,
          k.symbolic};
}
kind::Tuple clone_payload(const kind::Tuple& k) noexcept {
  return {k.max_size, share(k.elements), k.min_size, k.fixed_length};
}
kind::Union clone_payload(const kind::Union& k) noexcept {
  // The clone refers to the same candidate list and map as its source, so an in-place change to
  // either shows in both specs.
  return {share(k.candidates), share(k.candidate_type_map)};
}
kind::Object clone_payload(const kind::Object& k) noexcept { return {share(k.forward_ref)}; }
kind::Type clone_payload(const kind::Type& k) noexcept { return {share(k.t), share(k.forward_ref)}; }
kind::Dict clone_payload(const kind::Dict& k) noexcept {
  return {share(k.open_str_value_spec), share(k.open_str_field), share(k.schema), k.symbolic, k.derived_default,
          k.auto_wrap};
}
kind::Callable clone_payload(const kind::Callable& k) noexcept {
  return {share(k.args), share(k.kw), share(k.return_value), k.is_functor};
}

// copy.deepcopy (borrowed, cached).
PyObject* deepcopy_fn() noexcept {
  if (PyObject* f = g_deepcopy.get()) return f;
  Ref f = Ref::steal(PyImport_ImportModuleAttrString("copy", "deepcopy"));
  return f ? g_deepcopy.offer(std::move(f)) : nullptr;
}

// deepcopy(x, memo) or deepcopy(x).
PyObject* deep_copy(PyObject* x, PyObject* memo) noexcept {
  PyObject* fn = deepcopy_fn();
  if (!fn) return nullptr;
  PyObject* args[2] = {x, memo};
  return PyObject_Vectorcall(fn, args, memo ? 2 : 1, nullptr);
}

// A deep copy that must be a list.
Ref deep_copy_list(PyObject* x, PyObject* memo) noexcept {
  Ref r = Ref::steal(deep_copy(x, memo));
  // `deepcopy` obeys a `__deepcopy__` method, so a list subclass may come back as some other type.
  // A list subclass passes this check.
  if (r && !PyList_Check(r.get())) {
    raise_cast_error(r.get(), "list");
    return Ref();
  }
  return r;
}

// A deep copy of an optional object (absent stays absent); false on error.
bool deep_copy_opt(const Ref& x, PyObject* memo, Ref& out) noexcept {
  // `out` is not touched when `x` is absent, so callers pass in an empty Ref.
  if (!x) return true;
  out = Ref::steal(deep_copy(x.get(), memo));
  return static_cast<bool>(out);
}

// Whether a stored default is deep-copied when handed out.
int needs_deep_copy(PyObject* v) noexcept {
  // These checks accept subclasses too. A tuple counts although it is immutable, since its members
  // may not be.
  if (PyDict_Check(v) || PyList_Check(v) || PySet_Check(v) || PyTuple_Check(v) ||
      PyByteArray_Check(v))
    return 1;
  // Any nonzero answer ends the search, whether it is a yes or an error.
  int r = is_maybe_partial(v);
  if (r != 0) return r;
  if ((r = is_copy_if_default(v)) != 0) return r;
  if (PyType_Check(v)) return 0;
  PyObject* fields_name = interned(Name::dunder_dataclass_fields);
  if (!fields_name) return -1;
  PyObject* found = nullptr;
  // The dataclass marker is looked up on the type, so an instance's own attributes play no part.
  // The call yields 1 for found, 0 for absent and -1 for an error, which is just what this
  // function returns; `found` is null in the last two cases.
  r = PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(v)), fields_name, &found);
  Py_XDECREF(found);
  return r;
}

// True for zero items, so an empty list or tuple counts as flat.
bool all_scalar(PyObject* const* items, Py_ssize_t n) noexcept {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!is_scalar_value(items[i])) return false;
  }
  return true;
}

// `PyDict_Next` gives borrowed references and needs a dict that does not change meanwhile, which
// is why `flat_copy` calls this inside the dict's critical section.
bool all_scalar_entries(PyObject* d) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!is_scalar_value(key) || !is_scalar_value(value)) return false;
  }
  return true;
}

// The deep copy of an exact list, dict or tuple whose members are all
// scalars, made without calling `deepcopy`: a scalar copies to itself, so
// the list or dict copies to a new one holding the same members and the
// tuple to itself. 1 with `out` set, 0 for any other value, -1.
int flat_copy(PyObject* v, Ref& out) noexcept {
  // Exact types only: a subclass may carry its own state or copy method, so it gives 0 and is left
  // to `deepcopy`.
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyTuple_Type) {
    // A tuple cannot change, so unlike the list and dict below it is read without a critical
    // section.
    if (!all_scalar(PySequence_Fast_ITEMS(v), PyTuple_GET_SIZE(v))) return 0;
    out = Ref::borrow(v);
    return 1;
  }
  int r = 0;
  if (t == &PyList_Type) {
    // The test and the copy share one critical section, so no other thread can slip in a nested
    // list between them. The outcome goes into `r` because a return from inside would skip the end
    // of the section. For example, [[1]] leaves `r` at 0, while an empty list gives a new empty
    // list and 1.
    Py_BEGIN_CRITICAL_SECTION(v);
    if (all_scalar(PySequence_Fast_ITEMS(v), PyList_GET_SIZE(v))) {
      out = Ref::steal(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
      r = out ? 1 : -1;
    }
    Py_END_CRITICAL_SECTION();
  } else if (t == &PyDict_Type) {
    Py_BEGIN_CRITICAL_SECTION(v);
    if (all_scalar_entries(v)) {
      out = Ref::steal(PyDict_Copy(v));
      r = out ? 1 : -1;
    }
    Py_END_CRITICAL_SECTION();
  }
  return r;
}

// The memo entry of an object that is shared rather than copied.
PyObject* share_through_memo(PyObject* value, PyObject* memo) noexcept {
  if (!PyDict_Check(memo)) return raise_cast_error(memo, "dict");
  // The key is the object's address as an int, the same key `copy.deepcopy` uses for its memo.
  Ref key = Ref::steal(PyLong_FromVoidPtr(value));
  if (!key) return nullptr;
  PyObject* hit = nullptr;
  if (PyDict_GetItemRef(memo, key.get(), &hit) != 0) return hit;  // found, or an error
  // Recording the object as its own copy makes a later `deepcopy` with this memo return it too,
  // instead of making a second object.
  if (PyDict_SetItem(memo, key.get(), value) < 0) return nullptr;
  return Py_NewRef(value);
}

// The kind of a deep clone: containers of specs are deep-copied, the rest shared.
bool deep_clone_kind(const SpecEngine& src, PyObject* memo, SpecKind& out) noexcept {
  switch (src.kind.tag()) {
    case KindTag::Enum: {
      Ref values = deep_copy_list(src.kind.get_if<kind::Enum>()->values.get(), memo);
      if (!values) return false;
      out.v = kind::Enum{std::move(values)};
      return true;
    }
    case KindTag::Any: {
      kind::Any k;
      if (!deep_copy_opt(src.kind.get_if<kind::Any>()->annotation, memo, k.annotation)) return false;
      out.v = std::move(k);
      return true;
    }
    case KindTag::List: {
      const kind::List& s = *src.kind.get_if<kind::List>();
      kind::List k{s.max_size, Ref(), Ref(), s.min_size, s.auto_wrap, s.symbolic};
      if (!deep_copy_opt(s.element_field, memo, k.element_field)) return false;
      if (k.element_field) {
        // The element spec is read from the copied field rather than copied separately, so the two
        // stay in step. Without a field, both stay empty.
        k.element_spec = Ref::steal(get_attr(k.element_field.get(), Name::value));
        if (!k.element_spec) return false;
      }
      out.v = std::move(k);
      return true;
    }
    case KindTag::Tuple: {
      const kind::Tuple& s = *src.kind.get_if<kind::Tuple>();
      Ref elements = deep_copy_list(s.elements.get(), memo);
      if (!elements) return false;
      out.v = kind::Tuple{s.max_size, std::move(elements), s.min_size, s.fixed_length};
      return true;
    }
    case KindTag::Union: {
      Ref candidates = deep_copy_list(src.kind.get_if<kind::Union>()->candidates.get(), memo);
      // The map is built anew from the copied candidates, so that it matches them and not the
      // source's list. A failed list copy skips this step.
      Ref map;
      if (!candidates || build_candidate_type_map(candidates.get(), !src.value_type, map) < 0)
        return false;
      out.v = kind::Union{std::move(candidates), std::move(map)};
      return true;
    }
    case KindTag::Dict: {
      const kind::Dict& s = *src.kind.get_if<kind::Dict>();
      // The shared schema stands only when `has_schema()` is false. Otherwise it is replaced by a
      // deep copy, and the open string spec and field are worked out again from that copy.
      kind::Dict k{Ref(), Ref(), share(s.schema), s.symbolic, s.derived_default, s.auto_wrap};
      if (s.has_schema()) {
        k.schema = Ref::steal(deep_copy(s.schema.get(), memo));
        if (!k.schema || compute_open_str_value_spec(k.schema.get(), k.open_str_value_spec, k.open_str_field) < 0)
          return false;
      }
      out.v = std::move(k);
      return true;
    }
    case KindTag::Callable: {
      const kind::Callable& s = *src.kind.get_if<kind::Callable>();
      kind::Callable k{deep_copy_list(s.args.get(), memo), Ref(), Ref(), s.is_functor};
      // `args` is tested before `kw` is copied, so no further Python call is made while an error
      // is set.
      if (!k.args || !(k.kw = deep_copy_list(s.kw.get(), memo))) return false;
      if (!deep_copy_opt(s.return_value, memo, k.return_value)) return false;
      out.v = std::move(k);
      return true;
    }
    default:
      // Bool, Str, Number, Object and Type arrive here and share their objects with the source.
      out = src.kind.clone_ref();
      return true;
  }
}

}  // namespace

PyObject* tri_to_py(TriState t) noexcept {
  // Unset maps to None, which keeps it distinct from an explicit False.
  if (t == TriState::Unset) return Py_NewRef(Py_None);
  return PyBool_FromLong(t == TriState::True);
}

SpecKind SpecKind::clone_ref() const noexcept {
  SpecKind out;
  switch (tag()) {
// Overload resolution picks the `clone_payload` that fits the kind. The switch has no default, so
// a kind missing from the list below would come back as a default-built SpecKind.
#define VN_CLONE(K)                                \
  case KindTag::K:                                 \
    out.v = clone_payload(*get_if<kind::K>());     \
    break;
    VN_CLONE(Bool) VN_CLONE(Str) VN_CLONE(Number) VN_CLONE(Enum) VN_CLONE(Any) VN_CLONE(List)
    VN_CLONE(Tuple) VN_CLONE(Union) VN_CLONE(Object) VN_CLONE(Type) VN_CLONE(Dict)
    VN_CLONE(Callable)
#undef VN_CLONE
  }
  return out;
}

std::optional<SpecCommon> SpecCommon::defaults() noexcept {
  const TypingBridge* br = bridge();
  if (!br) return std::nullopt;
  SpecCommon c;
  c.default_value = Ref::borrow(br->missing_value());
  return c;
}

SpecEngine& SpecEngine::operator=(SpecEngine&& o) noexcept {
  kind = std::move(o.kind);
  default_value = std::move(o.default_value);
  value_type = std::move(o.value_type);
  default_factory = std::move(o.default_factory);
  transform = std::move(o.transform);
  // Both cached texts go: the target's describes its former content, and the source's describes
  // parts that have just been moved out.
  repr_cache.clear();
  o.repr_cache.clear();
  is_noneable = o.is_noneable;
  frozen = o.frozen;
  strict = o.strict;
  return *this;
}

// The cached repr is not carried over, so the clone builds its own when asked.
SpecEngine SpecEngine::clone_shallow() const noexcept {
  SpecEngine e;
  e.kind = kind.clone_ref();
  e.default_value = share(default_value);
  share_common(*this, e);
  return e;
}

std::optional<SpecEngine> build_base(Ref value_type, SpecKind kind, SpecCommon common) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return std::nullopt;
  SpecEngine e;
  e.kind = std::move(kind);
  e.value_type = std::move(value_type);
  // The engine holds the missing value from the start, so it is complete enough to be cloned below
  // before its real default is known.
  e.default_value = Ref::borrow(br->missing_value());
  e.transform = std::move(common.transform);
  e.is_noneable = common.is_noneable;
  e.strict = common.strict;
  if (!common.default_value) common.default_value = Ref::borrow(br->missing_value());
  PyObject* given = common.default_value.get();
  if (common.default_factory) {
    // A factory is accepted only beside a missing default; any other default raises ValueError.
    // This branch never reaches `resolve_default`, so a Dict with a schema gets no derived default
    // when a factory is given.
    int missing = is_missing(given);
    if (missing < 0) return std::nullopt;
    if (!missing) {
      PyErr_SetString(PyExc_ValueError, msg::kDefaultAndFactory);
      return std::nullopt;
    }
    if (e.set_default_factory(common.default_factory.get()) < 0) return std::nullopt;
  } else {
    int custom = is_custom_typing(given);
    if (custom < 0) return std::nullopt;
    // A custom-typed default sees a spec object of the spec's own class.
    Ref temp;
    // The engine under construction has no Python object yet, so a shallow clone is wrapped to
    // stand for it. The clone still has the missing default.
    if (custom && !(temp = Ref::steal(spec_new_for_kind(e.clone_shallow())))) return std::nullopt;
    auto resolved = e.resolve_default(given, true, nullptr, temp.get());
    if (!resolved || e.store_default(std::move(resolved->value), resolved->derived) < 0)
      return std::nullopt;
  }
  // The caller's frozen flag is set last, so the default is resolved and the temporary spec cloned
  // before it takes effect.
  e.frozen = common.frozen;
  return e;
}

// There are four outcomes: a Dict with a schema and no default derives one from the schema,
// another missing value yields the missing value, `use_default_apply` off returns the value
// unchecked, and the rest is applied with partial values allowed. It stores nothing; callers pass
// the result to `store_default`.
std::optional<ResolvedDefault> SpecEngine::resolve_default(PyObject* value, bool use_default_apply,
                                                           PyObject* root_path,
                                                           PyObject* spec_object) const noexcept {
  const TypingBridge* br = bridge();
  if (!br) return std::nullopt;
  int missing = is_missing(value);
  if (missing < 0) return std::nullopt;
  ResolvedDefault out;
  if (const auto* d = kind.get_if<kind::Dict>()) {
    if (missing && d->has_schema()) {
      PyObject* names[] = {interned(Name::apply), interned(Name::allow_partial)};
      if (!names[0] || !names[1]) return std::nullopt;
      Ref empty = Ref::steal(PyDict_New());
      // If the dict could not be made, the tuple is not attempted, and the one test below covers
      // both failures.
      Ref kwnames = Ref::steal(empty ? PyTuple_Pack(1, names[1]) : nullptr);
      if (!kwnames) return std::nullopt;
      // The count of 2 covers the schema as receiver and the empty dict; `Py_True` is the value of
      // the `allow_partial` keyword. The offset flag allows the callee to overwrite `args[0]`
      // during the call, which this local array permits.
      PyObject* args[] = {d->schema.get(), empty.get(), Py_True};
      out.value = Ref::steal(PyObject_VectorcallMethod(
          names[0], args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
      if (!out.value) return std::nullopt;
      out.derived = Derived::True;
      return out;
    }
    // For a Dict, False makes `store_default` clear a `derived_default` left from an earlier
    // default.
    out.derived = Derived::False;
  }
  if (missing) {
    out.value = Ref::borrow(br->missing_value());
    return out;
  }
  if (!use_default_apply) {
    out.value = Ref::borrow(value);
    return out;
  }
  ApplyOptions opts;
  // Python callers may pass None for no path, while `apply` is given a null pointer.
  opts.root_path = root_path == Py_None ? nullptr : root_path;
  opts.allow_partial = true;
  out.value = Ref::steal(apply(spec_object, value, opts));
  if (!out.value) return std::nullopt;
  return out;
}

int SpecEngine::store_default(Ref value, Derived derived) noexcept {
  invalidate_repr();
  if (derived != Derived::NotApplicable) {
    if (auto* d = kind.get_if<kind::Dict>()) d->derived_default = derived == Derived::True;
  }
  // A derived default always displaces the factory, so the test for a missing value is not needed.
  if (derived == Derived::True) {
    default_value = std::move(value);
    default_factory.reset();
    return 0;
  }
  // The test comes before the move, which empties `value`. Storing the missing value keeps an
  // existing factory, while storing a real default such as 5 drops it.
  int missing = is_missing(value.get());
  if (missing < 0) return -1;
  default_value = std::move(value);
  if (!missing) default_factory.reset();
  return 0;
}

// None and null both clear the factory and leave the default value alone. A callable replaces the
// factory and resets the default to the missing value.
int SpecEngine::set_default_factory(PyObject* factory) noexcept {
  invalidate_repr();
  if (factory == Py_None) factory = nullptr;
  if (factory && !PyCallable_Check(factory)) {
    Ref text = Ref::steal(PyObject_Repr(factory));
    // If the repr itself fails, its own error is the one reported.
    if (text) PyErr_Format(PyExc_TypeError, msg::kFactoryNotCallable, text.get());
    return -1;
  }
  // The bridge is fetched before anything is assigned, so a failure here leaves the old factory
  // and default in place.
  const TypingBridge* br = factory ? bridge() : nullptr;
  if (factory && !br) return -1;
  default_factory = Ref::borrow(factory);
  if (factory) default_value = Ref::borrow(br->missing_value());
  return 0;
}

// Cheap answers come first. Without a memo, a list of scalars ends at `flat_copy`, while a list of
// lists gets 0 there, then 1 from `needs_deep_copy`, and goes to `deepcopy`. A value that needs no
// deep copy is returned as the same object.
PyObject* copy_default_value(PyObject* value, PyObject* memo) noexcept {
  if (is_scalar_value(value)) return Py_NewRef(value);
  // A copy made through a memo registers what it copied: `deepcopy` makes it.
  if (!memo) {
    Ref flat;
    int made = flat_copy(value, flat);
    if (made != 0) return made < 0 ? nullptr : flat.release();
  }
  int deep = needs_deep_copy(value);
  if (deep < 0) return nullptr;
  if (deep) return deep_copy(value, memo);
  return memo ? share_through_memo(value, memo) : Py_NewRef(value);
}

PyObject* fill_value(PyObject* spec, PyObject* stored) noexcept {
  if (is_scalar_value(stored)) return Py_NewRef(stored);
  // When the frozen rule holds, the stored object itself is handed out, so repeated fills share
  // it. Otherwise a mutable default is copied and one holder's changes do not reach the next.
  int frozen = frozen_rule_holds(spec);
  if (frozen < 0) return nullptr;
  return frozen ? Py_NewRef(stored) : copy_default_value(stored, nullptr);
}

std::optional<SpecEngine> SpecEngine::deep_clone(PyObject* memo) const noexcept {
  // A memo that is not a dict takes no part in the copy (the memo protocol).
  if (memo && !PyDict_Check(memo)) memo = nullptr;
  // Fetched up front so that a failed import stops the clone before any part is copied.
  if (!deepcopy_fn()) return std::nullopt;
  SpecEngine e;
  // The default and the kind use the same memo, so an object found in both is copied once. Without
  // a memo, each `deepcopy` call starts its own and such an object is copied separately.
  e.default_value = Ref::steal(copy_default_value(default_value.get(), memo));
  if (!e.default_value || !deep_clone_kind(*this, memo, e.kind)) return std::nullopt;
  share_common(*this, e);
  return e;
}

PyObject* py_set() noexcept { return PySet_New(nullptr); }

}  // namespace vn::typing::value_spec
