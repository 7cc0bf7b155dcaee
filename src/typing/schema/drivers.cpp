// The per-field drivers of the schema apply.
#include "drivers.hpp"

#include "../../errors.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../../write_back.hpp"
#include "../bridge.hpp"
#include "../field.hpp"
#include "../value_spec/spec_probes.hpp"
#include "../value_spec/util.hpp"
#include "apply_messages.hpp"

namespace vn::typing::schema {

namespace {

// obj.apply(value, <keywords>): `kwvalues` holds the values of the keyword
// names `names` (a tuple from names_tuple, or null with the error set).
PyObject* call_apply(PyObject* obj, PyObject* value, PyObject* names, PyObject* const* kwvalues, Py_ssize_t nkw) {
  // Shared by the by-name apply calls. `names` is checked here, so callers can pass the result of
  // names_tuple straight in.
  PyObject* name = interned(Name::apply);
  if (!name || !names) return nullptr;
  // Room for the object, the value and at most four keyword values, so `nkw` must not exceed 4.
  PyObject* args[6] = {obj, value};
  for (Py_ssize_t i = 0; i < nkw; ++i) args[2 + i] = kwvalues[i];
  made_check::Child child(obj);
  // The count of 2 covers the object and the value; the keyword values follow them in the order of
  // `names`. The offset flag lets the call overwrite args[0] for a while, which is fine for a
  // local array.
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

PyObject* child_path(PyObject* key, PyObject* root_path) { return topology::child_key_path(key, root_path); }

// transform(path, field, value).
PyObject* call_transform(PyObject* transform, PyObject* path, PyObject* field, PyObject* value) {
  PyObject* args[] = {path, field, value};
  return PyObject_Vectorcall(transform, args, 3, nullptr);
}

// The native wrap-node builder when the symbolic side is installed and the
// transform carries `_vorn_allow_partial`; else the transform. A new
// reference or nullptr.
PyObject* build_or_transform(PyObject* transform, PyObject* path, PyObject* field, const FieldMeta& f, PyObject* w) {
  PyObject* ap_name = interned(Name::_vorn_allow_partial);
  if (!ap_name) return nullptr;
  PyObject* ap = nullptr;
  // A transform without the attribute gives a null `ap` and no error; any other failure of the
  // lookup returns -1.
  if (PyObject_GetOptionalAttr(transform, ap_name, &ap) < 0) return nullptr;
  Ref allow = Ref::steal(ap);
  PyObject* types = symbolic_container_types();
  WrapEmitFn build = wrap_emit();
  // The native builder needs all three parts; if one is absent the transform is called in the
  // ordinary way.
  if (!allow || !types || !build) return call_transform(transform, path, field, w);
  int partial = PyObject_IsTrue(allow.get());
  if (partial < 0) return nullptr;
  // Slot 0 holds the class for an exact dict and slot 1 the one for every other container. Tuples
  // do not get this far, as wrap_value returns them earlier.
  PyObject* cls = PyTuple_GET_ITEM(types, PyDict_CheckExact(w) ? 0 : 1);
  return build(cls, w, f.value_spec.get(), partial == 1, path);
}

// The last stage of funnel_field_value: what to store for a natively built container.
PyObject* wrap_value(PyObject* field, const FieldMeta& f, PyObject* key, PyObject* w, const FieldApplyContext& ctx,
                     const FunnelOptions& opts) {
  PyObject* transform = opts.child_transform;
  // With no transform, or with the symbolic setting off for this field, the built container is
  // stored as it is.
  if (!transform || !symbolic_or(f, opts.symbolic_default)) return Py_NewRef(w);
  Ref path = Ref::steal(ctx.wrap_child_path ? child_path(key, ctx.root_path) : topology::root_key_path());
  if (!path) return nullptr;
  PyObject* ident_name = interned(Name::_vorn_scalar_identity);
  // Only the presence of the attribute counts, not its value. A failed name lookup is folded into
  // the same -1 as a failed attribute check.
  int ident = ident_name ? PyObject_HasAttrWithError(transform, ident_name) : -1;
  if (ident < 0) return nullptr;
  if (!ident) return call_transform(transform, path.get(), field, w);
  // Tested after the identity check on purpose: a transform without the scalar-identity mark still
  // gets to see tuples, while a marked one has them stored untouched.
  if (PyTuple_Check(w)) return Py_NewRef(w);
  return build_or_transform(transform, path.get(), field, f, w);
}

PyObject* deferred_value(PyObject* field, const FieldMeta& f, PyObject* key, PyObject* value,
                         const FieldApplyContext& ctx, const FunnelOptions& opts) {
  // With omit_paths the field receives None as its path, which saves building a key path.
  Ref path = ctx.omit_paths ? Ref::borrow(Py_None) : Ref::steal(child_path(key, ctx.root_path));
  if (!path) return nullptr;
  // The transform is dropped, not the call: a field whose symbolic setting is off is still
  // applied, just without it.
  PyObject* transform = symbolic_or(f, opts.symbolic_default) ? opts.child_transform : nullptr;
  return drivers::call_field_apply(field, value, ctx.allow_partial, transform, path.get(), opts.inplace);
}

// `target.apply(value, allow_partial=, <Transform>=, root_path=, inplace=)`.
template <Name Transform>
PyObject* apply_with_transform(PyObject* target, PyObject* value, bool allow_partial, PyObject* transform,
                               PyObject* root_path, bool inplace) noexcept {
  // The values must stand in the same order as the names in the tuple below. Null pointers become
  // None, and only the second keyword's name differs between a field and a schema.
  PyObject* kw[] = {borrowed_bool(allow_partial), borrowed_or_none(transform), borrowed_or_none(root_path),
                    borrowed_bool(inplace)};
  PyObject* names = names_tuple<Name::allow_partial, Transform, Name::root_path, Name::inplace>();
  return call_apply(target, value, names, kw, 4);
}

}  // namespace

PyObject* drivers::call_field_apply(PyObject* field, PyObject* value, bool allow_partial, PyObject* transform_fn,
                                    PyObject* root_path, bool inplace) noexcept {
  return apply_with_transform<Name::transform_fn>(field, value, allow_partial, transform_fn, root_path, inplace);
}

PyObject* schema_apply(PyObject* schema, PyObject* value, bool allow_partial, PyObject* child_transform,
                       PyObject* root_path, bool inplace) noexcept {
  return apply_with_transform<Name::child_transform>(schema, value, allow_partial, child_transform, root_path,
                                                     inplace);
}

PyObject* spec_apply(PyObject* value_spec, PyObject* value, bool allow_partial, PyObject* root_path,
                     bool inplace) noexcept {
  PyObject* kw[] = {borrowed_bool(allow_partial), borrowed_or_none(root_path), borrowed_bool(inplace)};
  return call_apply(value_spec, value, names_tuple<Name::allow_partial, Name::root_path, Name::inplace>(), kw, 3);
}

PyObject* materialize_default(PyObject* value_spec, bool allow_partial) noexcept {
  PyObject* name = interned(Name::materialize_default);
  PyObject* names = names_tuple<Name::allow_partial>();
  if (!name || !names) return nullptr;
  // Only the spec is positional, hence the count of 1 in the call; the bool after it is the value
  // of the allow_partial keyword.
  PyObject* args[] = {value_spec, borrowed_bool(allow_partial)};
  return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

PyObject* field_default(PyObject* field, const FieldMeta& f, bool allow_partial) noexcept {
  PyObject* value_spec = f.value_spec.get();
  // The frozen rule is asked only when the field's meta is marked frozen. If it holds, the field's
  // own default_value is used, otherwise the spec materializes its default.
  int frozen = f.frozen ? value_spec::frozen_rule_holds(value_spec) : 0;
  if (frozen < 0) return nullptr;
  return frozen ? get_attr(field, Name::default_value) : materialize_default(value_spec, allow_partial);
}

// Produces the value for an absent key by one of three roads: the bridge's default without apply,
// the field's apply, or the value spec's apply. The last is taken only when there is neither a
// transform nor a validator.
PyObject* missing_fill(const FieldMeta& f, PyObject* field, bool allow_partial, PyObject* child_transform,
                       PyObject* key, PyObject* root_path, bool inplace) noexcept {
  PyObject* value_spec = f.value_spec.get();
  // Without validation the default is final here: no path is built and neither a transform nor a
  // validator comes into play.
  if (!f.validation) {
    const TypingBridge* br = bridge();
    if (!br) return nullptr;
    PyObject* args[] = {value_spec, borrowed_bool(allow_partial)};
    return PyObject_Vectorcall(br->default_without_apply(), args, 2, nullptr);
  }
  Ref dflt = Ref::steal(field_default(field, f, allow_partial));
  if (!dflt) return nullptr;
  Ref path = Ref::steal(child_path(key, root_path));
  if (!path) return nullptr;
  if (child_transform)
    return drivers::call_field_apply(field, dflt.get(), allow_partial, child_transform, path.get(), inplace);
  // A validator belongs to the field and not to its value spec, so its presence sends the default
  // through the field's apply.
  int has = field::field_has_validator(field);
  if (has < 0) return nullptr;
  if (has) return drivers::call_field_apply(field, dflt.get(), allow_partial, nullptr, path.get(), inplace);
  return spec_apply(value_spec, dflt.get(), allow_partial, path.get(), inplace);
}

// Decides what to store for a present value, and whether it is proven scalar. funnel_accept picks
// the road by its tag, and only a deferred value goes back through the field's Python-level apply.
int funnel_field_value(PyObject* field, const FieldMeta& f, PyObject* key, PyObject* value,
                       const FieldApplyContext& ctx, const FunnelOptions& opts, FieldValue& out) noexcept {
  // The value is taken over unchecked, but the scalar flag is still computed from it.
  if (opts.bypass || !f.validation) {
    out.value = Ref::borrow(value);
    out.proven_scalar = is_scalar_value(value);
    return 0;
  }
  Accept a;
  if (funnel::funnel_accept(value, f, key, ctx, a) < 0) return -1;
  switch (a.tag) {
    case Accept::Tag::Verbatim:
      out.value = Ref::borrow(value);
      break;
    case Accept::Tag::Produced:
      out.value = std::move(a.value);
      break;
    case Accept::Tag::Deferred:
      out.value = Ref::steal(deferred_value(field, f, key, value, ctx, opts));
      break;
    case Accept::Tag::Wrap:
      // Returns directly because wrap_field_value sets the flag itself and also counts scalar
      // elements, which the shared ending below would overwrite.
      return wrap_field_value(field, f, key, a.value.get(), ctx, opts, out);
  }
  // Catches a deferred apply that failed; its error is already set.
  if (!out.value) return -1;
  out.proven_scalar = is_scalar_value(out.value.get());
  return 0;
}

int wrap_field_value(PyObject* field, const FieldMeta& f, PyObject* key, PyObject* w, const FieldApplyContext& ctx,
                     const FunnelOptions& opts, FieldValue& out) noexcept {
  out.value = Ref::steal(wrap_value(field, f, key, w, ctx, opts));
  if (!out.value) return -1;
  // A container that is no scalar itself still counts as proven when the field's meta says its
  // elements are scalar.
  out.proven_scalar = is_scalar_value(out.value.get()) || f.scalar_elements;
  return 0;
}

// Reads one constant field from `source` and stores its result in `target`. An empty `value` after
// the lookup means the key is absent, and the field's default is filled in instead. No child
// transform is used on either road.
int apply_const_field_inplace(PyObject* target, PyObject* source, PyObject* field, const FieldApplyContext& ctx,
                              bool inplace) noexcept {
  FieldMetaPtr f;
  Ref value;
  if (field_value_in(field, source, f, value) < 0) return -1;
  PyObject* key = f->key.get();
  FieldValue out;
  if (value) {
    FunnelOptions opts{nullptr, false, inplace, true};
    if (funnel_field_value(field, *f, key, value.get(), ctx, opts, out) < 0) return -1;
  } else {
    out.value = Ref::steal(missing_fill(*f, field, ctx.allow_partial, nullptr, key, ctx.root_path, inplace));
    if (!out.value) return -1;
  }
  // `value` is null here for a filled default, so the store can tell a given input from a default.
  return schema_set_if_changed(target, key, out.value.get(), field, *f, {ctx.allow_partial, nullptr, value.get()});
}

// Returns -1 in every case, with the KeyError set or with the error of a failed step. For keys
// ['x', 'y'] the message begins "Keys ['x', 'y'] are not allowed in Schema."
int raise_keys_not_allowed(PyObject* keys, PyObject* root_path) noexcept {
  Ref list_text = Ref::steal(PyObject_Str(keys));
  if (!list_text) return -1;
  Ref parent = Ref::steal(value_spec::root_path_display(root_path));
  if (!parent) return -1;
  Ref text = Ref::steal(PyUnicode_FromFormat(msg::kKeysNotAllowed, list_text.get(), parent.get()));
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return -1;
}

// The keys of an exact dict not in an exact frozenset, walked without the
// keys view; a change of the dict's size meanwhile fails as the view would.
int exact_extra_keys(PyObject* allowed, PyObject* dict_obj, PyObject* extra) noexcept {
  Py_ssize_t pos = 0, size = PyDict_GET_SIZE(dict_obj);
  PyObject *raw, *unused;
  while (PyDict_Next(dict_obj, &pos, &raw, &unused)) {
    // Held for the whole step, since the membership test may run a key's own hash or equality, and
    // that code could remove the key from the dict.
    Ref k = Ref::borrow(raw);
    int c = PySet_Contains(allowed, k.get());
    if (c < 0 || (!c && PyList_Append(extra, k.get()) < 0)) return -1;
    if (PyDict_GET_SIZE(dict_obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
  }
  return 0;
}

// The direct walk needs exact types, because a dict subclass may have its own `keys` and another
// container its own membership test. Everything else goes through those methods.
int collect_extra_keys(PyObject* allowed, PyObject* dict_obj, PyObject* extra) noexcept {
  if (PyDict_CheckExact(dict_obj) && PyFrozenSet_CheckExact(allowed))
    return exact_extra_keys(allowed, dict_obj, extra);
  Ref keys = Ref::steal(call_method(dict_obj, Name::keys));
  Ref it = keys ? Ref::steal(PyObject_GetIter(keys.get())) : Ref();
  if (!it) return -1;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref k = Ref::steal(raw);
    int c = PySequence_Contains(allowed, k.get());
    if (c < 0 || (!c && PyList_Append(extra, k.get()) < 0)) return -1;
  }
  // PyIter_Next gives null both at the end and on failure, so the error indicator has to tell them
  // apart.
  return PyErr_Occurred() ? -1 : 0;
}

int raise_if_extra_keys(PyObject* allowed, PyObject* dict_obj, PyObject* root_path) noexcept {
  Ref extra = Ref::steal(PyList_New(0));
  if (!extra || collect_extra_keys(allowed, dict_obj, extra.get()) < 0) return -1;
  if (PyList_GET_SIZE(extra.get()) == 0) return 0;
  PyObject* found = nullptr;
  // A result of 0 means the name is missing and sets no error, so the NameError is raised here;
  // after -1 the existing error stays.
  if (PyDict_GetItemStringRef(PyEval_GetBuiltins(), "sorted", &found) <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'sorted' is not defined");
    return -1;
  }
  Ref sorted = Ref::steal(found);
  // Sorting makes the message independent of the dict's order. Keys that cannot be compared, such
  // as 1 and 'a', make this call fail, and its TypeError is raised in place of the KeyError.
  Ref ordered = Ref::steal(PyObject_CallOneArg(sorted.get(), extra.get()));
  if (!ordered) return -1;
  return raise_keys_not_allowed(ordered.get(), root_path);
}

int set_in_mapping(PyObject* dict_obj, PyObject* key, PyObject* value, PyObject* field, const FieldMeta& meta,
                   const MadeWith& with) noexcept {
  // A key not yet present goes straight to the write; the old value is looked up only for a
  // present one.
  int c = PySequence_Contains(dict_obj, key);
  if (c < 0) return -1;
  if (c) {
    if (!PyDict_Check(dict_obj)) return raise_cast_error(dict_obj, "dict"), -1;
    PyObject* old = nullptr;
    int r = PyDict_GetItemRef(dict_obj, key, &old);
    if (r < 0) return -1;
    Ref held = Ref::steal(old);
    // Compares identity, not equality: an equal but distinct object is still written. If the
    // lookup finds nothing after all, `r` is 0 and the write goes ahead.
    if (r && old == value) return 0;
  }
  // The value is the field's result: a symbolic dict whose own write would
  // do nothing more to it stores it without running that field again.
  write_back::Made made{.field = field,
                        .spec = meta.value_spec.get(),
                        .transform = with.transform,
                        .given = with.given,
                        .allow_partial = with.allow_partial};
  return write_back::set_item(dict_obj, key, value, made);
}

int is_missing(PyObject* value) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  // Instances of subclasses count as missing too. The result is 1, 0, or -1 with the error set, so
  // callers must not treat it as a plain bool.
  return PyObject_IsInstance(value, br->missing_type());
}

}  // namespace vn::typing::schema
