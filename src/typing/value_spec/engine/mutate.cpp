// The definition-time mutators of SpecBase.
#include "mutate.hpp"

#include "../../../args.hpp"
#include "../../../entry.hpp"
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../class_common.hpp"
#include "../messages.hpp"

namespace vn::typing::value_spec {

namespace {

// Implements the methods that change a spec while it is being defined, and lists them in the table
// that mutator_methods returns. A setter reads its arguments, takes the exclusive Mutation hold,
// changes the engine in place and returns self, so calls can be chained. set_default and freeze
// first work out the new default under a shared Reading hold, because that can run Python code,
// and close it before they take Mutation. materialize_default only reads, and _materialize_strict
// returns None and carries on into the child specs.
SpecEngine& engine_of(PyObject* self) noexcept { return as_spec(self)->engine; }

// The exclusive hold of a mutation (the long RuntimeError on a conflict).
class Mutation : public ExclusiveHold {
 public:
  // The hold can be refused, so callers must test it before they touch the engine; the error is
  // already set by then.
  explicit Mutation(PyObject* self) noexcept : ExclusiveHold(spec_hold(self), HoldPolicy::Mutation) {}
};
// The shared hold under which a mutator runs Python code first.
class Reading : public SharedHold {
 public:
  // Being shared, it lets code that runs under it read the spec again, but it must end before the
  // same spec is taken exclusively.
  explicit Reading(PyObject* self) noexcept : SharedHold(spec_hold(self), HoldPolicy::Internal) {}
};

PyObject* raise_with_repr(PyObject* exc, const char* fmt, PyObject* obj) noexcept {
  Ref text = Ref::steal(PyObject_Repr(obj));
  // `fmt` must take one Python object, the repr text. If the repr itself fails, that error is
  // raised instead of `exc`.
  if (text) PyErr_Format(exc, fmt, text.get());
  return nullptr;
}

PyObject* missing_value() noexcept {
  const TypingBridge* br = bridge();
  // The result is borrowed, so a caller that stores it must take a reference.
  return br ? br->missing_value() : nullptr;
}

// --- set_strict, set_transform, set_default_factory ---------------------------

struct StrictArgs {
  PyObject* strict;
};
constexpr Arg<StrictArgs> kStrictArgs[] = {{{"strict", true}, &StrictArgs::strict}};
constexpr Entry<StrictArgs> kSetStrict{"SpecBase.set_strict", kStrictArgs, 1};

PyObject* set_strict(PyObject* self, StrictArgs& a) {
  TriState t;
  // Arguments are converted before the hold is taken, so a bad value leaves the spec untouched.
  if (!tri_arg("strict", a.strict, &t)) return nullptr;
  Mutation hold(self);
  if (!hold) return nullptr;
  engine_of(self).strict = t;
  // The repr is cached, so a change to a field it may show has to drop the cached text.
  engine_of(self).invalidate_repr();
  return Py_NewRef(self);
}

struct TransformArgs {
  PyObject* transform;
};
constexpr Arg<TransformArgs> kTransformArgs[] = {{{"transform", true}, &TransformArgs::transform}};
constexpr Entry<TransformArgs> kSetTransform{"SpecBase.set_transform", kTransformArgs, 1};

PyObject* set_transform(PyObject* self, TransformArgs& a) {
  Mutation hold(self);
  if (!hold) return nullptr;
  // Passing None removes the transform.
  PyObject* t = absent_if_none(a.transform);
  // The check comes before any field changes, so a value that is not callable leaves the old
  // transform in place.
  if (t && !PyCallable_Check(t)) return raise_with_repr(PyExc_TypeError, msg::kTransformNotCallable, t);
  SpecEngine& e = engine_of(self);
  e.invalidate_repr();
  // The old transform is moved out instead of being overwritten, because releasing its last
  // reference can run Python code while the engine is half changed.
  Ref old = std::move(e.transform);
  e.transform = Ref::borrow(t);
  // `old` is destroyed before `hold`, as locals go in reverse order. Ending the hold by hand means
  // a finalizer of the old transform runs when the spec is no longer held.
  hold.release();
  return Py_NewRef(self);
}

struct FactoryArgs {
  PyObject* default_factory;
};
constexpr Arg<FactoryArgs> kFactoryArgs[] = {{{"default_factory", true}, &FactoryArgs::default_factory}};
constexpr Entry<FactoryArgs> kSetFactory{"SpecBase.set_default_factory", kFactoryArgs, 1};

PyObject* set_default_factory(PyObject* self, FactoryArgs& a) {
  Mutation hold(self);
  if (!hold) return nullptr;
  // The checks and the store are the engine's; this wrapper adds the hold and the return of self.
  if (engine_of(self).set_default_factory(a.default_factory) < 0) return nullptr;
  return Py_NewRef(self);
}

// --- set_default, materialize_default, freeze ---------------------------------

// Stores a resolved default under the exclusive hold.
int store_resolved(PyObject* self, ResolvedDefault r) noexcept {
  // If the hold is refused, the resolved value is simply dropped with `r`.
  Mutation hold(self);
  if (!hold) return -1;
  return engine_of(self).store_default(std::move(r.value), r.derived);
}

struct SetDefaultArgs {
  PyObject* default_value;
  PyObject* use_default_apply;
  PyObject* root_path;
};
// The default texts in this table and the starting values in set_default, such as `use_apply =
// true`, describe the same defaults and must be changed together.
constexpr Arg<SetDefaultArgs> kSetDefaultArgs[] = {
    {{"default", true}, &SetDefaultArgs::default_value},
    {{"use_default_apply", false, "True"}, &SetDefaultArgs::use_default_apply},
    {{"root_path", false, "None"}, &SetDefaultArgs::root_path},
};
constexpr Entry<SetDefaultArgs> kSetDefault{"SpecBase.set_default", kSetDefaultArgs, 3};

PyObject* set_default(PyObject* self, SetDefaultArgs& a) {
  bool use_apply = true;
  if (!opt_bool_arg("use_default_apply", a.use_default_apply, &use_apply)) return nullptr;
  // Declared outside the block so that the resolved value outlives the shared hold.
  std::optional<ResolvedDefault> r;
  {
    // Resolving may apply the value and so run Python code. The block ends the shared hold before
    // store_resolved asks for the exclusive one, which would otherwise conflict with it.
    Reading hold(self);
    if (!hold) return nullptr;
    r = engine_of(self).resolve_default(a.default_value, use_apply, a.root_path, self);
  }
  // An empty result means that resolving failed with the error set, and the stored default is
  // unchanged.
  if (!r || store_resolved(self, std::move(*r)) < 0) return nullptr;
  return Py_NewRef(self);
}

struct PartialArgs {
  PyObject* allow_partial;
};
constexpr Arg<PartialArgs> kPartialArgs[] = {{{"allow_partial", false, "False"}, &PartialArgs::allow_partial}};
constexpr Entry<PartialArgs> kMaterializeDefault{"SpecBase.materialize_default", kPartialArgs, 1};

PyObject* materialize_default(PyObject* self, PartialArgs& a) {
  bool allow_partial = false;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &allow_partial)) return nullptr;
  // This hold lasts for the whole call, so the factory and the apply below both run while the spec
  // is held.
  Reading hold(self);
  if (!hold) return nullptr;
  const SpecEngine& e = engine_of(self);
  // Without a factory the caller gets a copy of the stored default, not the stored object.
  if (!e.default_factory) return copy_default_value(e.default_value.get(), nullptr);
  // When partial values are allowed, the factory is not called at all and a fresh missing value
  // stands in for its result.
  if (allow_partial) return fresh_missing();
  Ref made = Ref::steal(PyObject_CallNoArgs(e.default_factory.get()));
  if (!made) return nullptr;
  // The factory's result goes through the spec's own apply with default options, so it is checked
  // like a value from a user.
  return e.apply(self, made.get(), ApplyOptions{});
}

struct FreezeArgs {
  PyObject* permanent_value;
  PyObject* apply_before_use;
};
constexpr Arg<FreezeArgs> kFreezeArgs[] = {
    {{"permanent_value", false}, &FreezeArgs::permanent_value},
    {{"apply_before_use", false, "True"}, &FreezeArgs::apply_before_use},
};
constexpr Entry<FreezeArgs> kFreeze{"SpecBase.freeze", kFreezeArgs, 2};

// The default a freeze stores: `out` stays empty when the stored default
// stays; false with the error set.
bool freeze_value(PyObject* self, PyObject* permanent, bool apply, std::optional<ResolvedDefault>& out) {
  const SpecEngine& e = engine_of(self);
  // The value is chosen in order: an explicit permanent value, then the factory's result, then the
  // stored default. With a stored default of 5, freeze(3) fills `out` with the resolved 3, while
  // freeze() returns true with `out` empty and 5 stays.
  int missing = is_missing(permanent);
  if (missing < 0) return false;
  Ref chosen = Ref::borrow(missing ? nullptr : permanent);
  // The factory runs only when no permanent value was given, and a failure in it stops the freeze.
  if (!chosen && e.default_factory && !(chosen = Ref::steal(PyObject_CallNoArgs(e.default_factory.get()))))
    return false;
  if (chosen) {
    out = e.resolve_default(chosen.get(), apply, nullptr, self);
    // An empty result here is a failed resolve, so it must give false and not be taken for "keep
    // the stored default".
    return out.has_value();
  }
  missing = is_missing(e.default_value.get());
  // A return of 0 means a default is stored and can be frozen; -1 is a failed check. Only 1,
  // nothing stored, goes on to the error.
  if (missing <= 0) return missing == 0;
  Ref text = Ref::steal(e.repr());
  if (text) PyErr_Format(PyExc_ValueError, msg::kCannotFreeze, text.get());
  return false;
}

PyObject* freeze(PyObject* self, FreezeArgs& a) {
  // Leaving the argument out and passing the missing value by hand take the same route.
  PyObject* permanent = a.permanent_value ? a.permanent_value : missing_value();
  if (!permanent) return nullptr;
  bool apply = true;
  if (!opt_bool_arg("apply_before_use", a.apply_before_use, &apply)) return nullptr;
  std::optional<ResolvedDefault> r;
  {
    Reading hold(self);
    // The value is worked out in full before anything changes, so a failing factory or apply
    // leaves the spec unfrozen with its old default.
    if (!hold || !freeze_value(self, permanent, apply, r)) return nullptr;
  }
  Mutation hold(self);
  if (!hold) return nullptr;
  SpecEngine& e = engine_of(self);
  e.invalidate_repr();
  // An empty `r` keeps the stored default.
  if (r && e.store_default(std::move(r->value), r->derived) < 0) return nullptr;
  // The flag is set last, so a failed store does not leave the spec frozen.
  e.frozen = true;
  return Py_NewRef(self);
}

// --- noneable -------------------------------------------------------------------

struct NoneableArgs {
  PyObject* is_noneable;
  PyObject* use_none_as_default;
};
constexpr Arg<NoneableArgs> kNoneableArgs[] = {
    {{"is_noneable", false, "True"}, &NoneableArgs::is_noneable},
    {{"use_none_as_default", false, "True"}, &NoneableArgs::use_none_as_default},
};
constexpr Entry<NoneableArgs> kNoneable{"SpecBase.noneable", kNoneableArgs, 2};

// Resolves `value` without apply and stores it (the engine is held exclusively).
int store_plain(SpecEngine& e, PyObject* value) noexcept {
  // With apply off, neither a path nor the spec object is handed over, so both are nullptr.
  auto r = e.resolve_default(value, false, nullptr, nullptr);
  return r ? e.store_default(std::move(r->value), r->derived) : -1;
}

// Removes the first element that is None itself.
int remove_first_none(PyObject* values) noexcept {
  for (Py_ssize_t i = 0;; ++i) {
    PyObject* item = nullptr;
    // The bound is checked again on each pass, and running past the end is success: having no None
    // to remove is not an error.
    if (i >= PyList_GET_SIZE(values)) return 0;
    if (!(item = PyList_GetItemRef(values, i))) return -1;
    Py_DECREF(item);  // only its identity is compared
    // The walk stops after one removal, so the shifted indexes behind it do not matter.
    if (item == Py_None) return PySequence_DelItem(values, i);
  }
}

int enum_noneable(SpecEngine& e, bool noneable) noexcept {
  PyObject* values = e.kind.get_if<kind::Enum>()->values.get();
  // For an Enum, accepting None means having None in the value list. ["a", "b"] becomes ["a", "b",
  // None] when turned on and ["a", "b"] again when turned off.
  int has_none = PySequence_Contains(values, Py_None);
  if (has_none < 0) return -1;
  // None is added only if it is not there yet, so repeated calls do not pile up duplicates.
  if (noneable && !has_none && PyList_Append(values, Py_None) < 0) return -1;
  if (!noneable && has_none) {
    if (remove_first_none(values) < 0) return -1;
    // With None gone from the values it can no longer be the default, so the default goes back to
    // missing. Other defaults stay.
    if (e.default_value.get() == Py_None) {
      PyObject* missing = missing_value();
      if (!missing) return -1;
      e.invalidate_repr();
      e.default_value = Ref::borrow(missing);
    }
  }
  // The flag changes only once the value list and the default agree with it.
  e.is_noneable = noneable;
  return 0;
}

int dict_noneable(SpecEngine& e, bool noneable, bool none_default) noexcept {
  e.is_noneable = noneable;
  // A Dict takes None as its default even over an existing one, while other_noneable sets None
  // only where the default is missing. With use_none_as_default on, a stored dict default is
  // replaced, but a stored int 1 on a Number stays.
  if (noneable && none_default) return store_plain(e, Py_None);
  // Only a default of None is cleared when None stops being accepted.
  if (!noneable && e.default_value.get() == Py_None) return store_plain(e, missing_value());
  return 0;
}

int union_candidates_noneable(SpecEngine& e, bool noneable) noexcept {
  PyObject* name = interned(Name::noneable);
  PyObject* kwnames = names_tuple<Name::use_none_as_default>();
  if (!name || !kwnames) return -1;
  // The calls below run Python code, so the list is kept alive with its own reference and its size
  // is read on each pass.
  Ref candidates = Ref::borrow(e.kind.get_if<kind::Union>()->candidates.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
    Ref c = Ref::steal(PyList_GetItemRef(candidates.get(), i));
    if (!c) return -1;
    // The layout is the receiver, one positional argument and one keyword value. The count of 2
    // covers the first two, and the last belongs to use_none_as_default. That False keeps
    // candidates from taking None as their own default.
    PyObject* args[] = {c.get(), noneable ? Py_True : Py_False, Py_False};
    Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!r) return -1;
  }
  return 0;
}

int other_noneable(SpecEngine& e, bool noneable, bool none_default) noexcept {
  e.is_noneable = noneable;
  // A spec with a default factory keeps it, and only the flag changes.
  if (!e.default_factory) {
    int missing = is_missing(e.default_value.get());
    if (missing < 0) return -1;
    // None fills in only for a missing default, so an existing one survives.
    if (noneable && none_default && missing && store_plain(e, Py_None) < 0) return -1;
    if (!noneable && e.default_value.get() == Py_None && store_plain(e, missing_value()) < 0) return -1;
  }
  // The Union's own flag and default are changed before its candidates are, so a candidate that
  // fails leaves the Union and the earlier candidates already changed.
  return e.kind.tag() == KindTag::Union ? union_candidates_noneable(e, noneable) : 0;
}

PyObject* noneable(PyObject* self, NoneableArgs& a) {
  bool is_noneable = true, none_default = true;
  if (!opt_bool_arg("is_noneable", a.is_noneable, &is_noneable) ||
      !opt_bool_arg("use_none_as_default", a.use_none_as_default, &none_default))
    return nullptr;
  Mutation hold(self);
  if (!hold) return nullptr;
  SpecEngine& e = engine_of(self);
  // The repr is dropped before any branch runs, so a change that fails halfway cannot leave an
  // outdated text behind.
  e.invalidate_repr();
  int rc;
  switch (e.kind.tag()) {
    case KindTag::Enum: rc = enum_noneable(e, is_noneable); break;
    case KindTag::Dict: rc = dict_noneable(e, is_noneable, none_default); break;
    default: rc = other_noneable(e, is_noneable, none_default); break;
  }
  return rc < 0 ? nullptr : Py_NewRef(self);
}

// --- _materialize_strict --------------------------------------------------------

// Appends `field.value` of each field in the list or iterable.
int append_field_values(PyObject* fields, PyObject* out) noexcept {
  // Going through an iterator lets one helper serve both the Tuple's element list and the schema's
  // `values()` result.
  Ref it = Ref::steal(PyObject_GetIter(fields));
  if (!it) return -1;
  while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
    Ref value = Ref::steal(get_attr(field.get(), Name::value));
    if (!value || PyList_Append(out, value.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The child specs whose strictness follows this spec's.
int strict_children(const SpecEngine& e, PyObject* out) noexcept {
  switch (e.kind.tag()) {
    case KindTag::List: return PyList_Append(out, e.kind.get_if<kind::List>()->element_spec.get());
    case KindTag::Tuple: return append_field_values(e.kind.get_if<kind::Tuple>()->elements.get(), out);
    case KindTag::Union: {
      Ref copy = Ref::steal(PySequence_List(e.kind.get_if<kind::Union>()->candidates.get()));
      // Replacing the empty slice at the front inserts all the candidates in one step.
      return copy ? PyList_SetSlice(out, 0, 0, copy.get()) : -1;
    }
    case KindTag::Dict: {
      const auto* d = e.kind.get_if<kind::Dict>();
      // A Dict without a schema has no child specs to pass strictness to.
      if (!d->has_schema()) return 0;
      Ref fields = Ref::steal(get_attr(d->schema.get(), Name::fields));
      Ref values = Ref::steal(fields ? call_method(fields.get(), Name::values) : nullptr);
      return values ? append_field_values(values.get(), out) : -1;
    }
    // Callable ends up here too, so its argument and return specs are not visited.
    default: return 0;
  }
}

PyObject* materialize_strict(PyObject* self, NoArgs&) {
  // Created outside the hold because it is still needed after the hold ends.
  Ref children = Ref::steal(PyList_New(0));
  if (!children) return nullptr;
  {
    Mutation hold(self);
    if (!hold) return nullptr;
    SpecEngine& e = engine_of(self);
    // An explicit True or False is kept and only an unset bit becomes True. The children are
    // visited in either case, so an unset child under an explicitly non-strict spec still becomes
    // strict.
    if (e.strict == TriState::Unset) {
      e.strict = TriState::True;
      e.invalidate_repr();
    }
    if (strict_children(e, children.get()) < 0) return nullptr;
  }
  // The children are called after the hold has ended, since each call runs Python code and a
  // native child takes a hold of its own. The list is a private snapshot, so a later change to the
  // spec does not disturb the walk.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref r = Ref::steal(call_method(PyList_GET_ITEM(children.get(), i), Name::_materialize_strict));
    // A failing child stops the walk, and bits already turned on stay on.
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr Entry<NoArgs> kMaterializeStrict{"SpecBase._materialize_strict"};

}  // namespace

std::span<const PyMethodDef> mutator_methods() noexcept {
  // The table must be static because the returned span only points at it.
  static const PyMethodDef table[] = {
      method_def<SetDefaultArgs, kSetDefault, set_default>("set_default", 0, "$self",
                                                          "Sets the default value; returns the spec."),
      method_def<FactoryArgs, kSetFactory, set_default_factory>(
          "set_default_factory", 0, "$self", "Sets the default factory; returns the spec."),
      method_def<TransformArgs, kSetTransform, set_transform>("set_transform", 0, "$self",
                                                             "Sets the user transform; returns the spec."),
      method_def<StrictArgs, kSetStrict, set_strict>("set_strict", 0, "$self",
                                                    "Sets the strict bit (None unsets it); returns the spec."),
      method_def<NoArgs, kMaterializeStrict, materialize_strict>(
          "_materialize_strict", 0, "$self", "Turns an unset strict bit on, here and in the child specs."),
      method_def<NoneableArgs, kNoneable, noneable>("noneable", 0, "$self",
                                                   "Makes the spec accept None (or not); returns the spec."),
      method_def<FreezeArgs, kFreeze, freeze>("freeze", 0, "$self",
                                             "Freezes the spec to a permanent value; returns the spec."),
      method_def<PartialArgs, kMaterializeDefault, materialize_default>(
          "materialize_default", 0, "$self", "The value a field of this spec receives by default."),
  };
  return table;
}

}  // namespace vn::typing::value_spec
