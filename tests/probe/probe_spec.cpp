// `_vorn_probe.ProbeSpec`: a test-only spec class over the value-spec engine,
// so the engine can be exercised before and apart from the module's own
// classes. One class stands for every kind: `ProbeSpec(kind, value_type,
// **payload_and_common)`. Its methods call the engine operations directly.
#include <Python.h>

#include "args.hpp"
#include "errors.hpp"
#include "formatting/kvlist.hpp"
#include "hold.hpp"
#include "ref.hpp"
#include "types.hpp"
#include "typing/bridge.hpp"
#include "typing/value_spec/base.hpp"
#include "typing/value_spec/engine/helpers.hpp"
#include "typing/value_spec/util.hpp"

namespace probe_spec {

using namespace vn;
using namespace vn::typing::value_spec;

namespace {

// `kwargs` is null when the constructor was called without keywords, so that case reads as an
// absent key.
PyObject* kwarg(PyObject* kwargs, const char* key) {
  return kwargs ? PyDict_GetItemString(kwargs, key) : nullptr;  // borrowed; dict is ours
}
// Absent and None both give an empty Ref. A keyword for which None is a value of its own must be
// read with kwarg instead, as probe_new does for "default".
Ref kw_ref(PyObject* kwargs, const char* key) {
  PyObject* v = kwarg(kwargs, key);
  return Ref::borrow(v == Py_None ? nullptr : v);
}
bool kw_bool(PyObject* kwargs, const char* key) {
  PyObject* v = kwarg(kwargs, key);
  return v && PyObject_IsTrue(v) == 1;
}
// Absent or None is Unset. Otherwise only the True object itself counts as true: strict=1 gives
// the same state as strict=False.
TriState kw_tri(PyObject* kwargs, const char* key) {
  PyObject* v = kwarg(kwargs, key);
  if (!v || v == Py_None) return TriState::Unset;
  return tri_from_bool(v == Py_True);
}
// No value means no bound, which keeps max_size=0 apart from a missing max_size.
std::optional<Py_ssize_t> kw_size(PyObject* kwargs, const char* key) {
  PyObject* v = kwarg(kwargs, key);
  if (!v || v == Py_None) return std::nullopt;
  return PyLong_AsSsize_t(v);
}

// Fills `k` from the kind name and that kind's keywords; on false a Python exception is set.
// Keywords that neither this function nor probe_new reads are ignored without an error, so a
// misspelt one leaves its default in place.
bool make_kind(const char* name, PyObject* kw, SpecKind& k) {
  // The view makes the comparisons below compare text; `name` on its own would compare pointers.
  std::string_view n(name);
  if (n == "Bool") k.v = kind::Bool{};
  else if (n == "Str") k.v = kind::Str{kw_ref(kw, "regex"), nullptr};
  else if (n == "Int" || n == "Float")
    k.v = kind::Number{kw_ref(kw, "min_value"), kw_ref(kw, "max_value"), n == "Float"};
  else if (n == "Enum") k.v = kind::Enum{kw_ref(kw, "values")};
  else if (n == "Any") {
    // An annotation of None counts as absent, and the missing-value default is stored in its
    // place.
    Ref a = kw_ref(kw, "annotation");
    if (!a) a = Ref::steal(missing_default());
    k.v = kind::Any{std::move(a)};
  } else if (n == "List") {
    kind::List l;
    l.element_spec = kw_ref(kw, "element");
    l.element_field = kw_ref(kw, "element_field");
    l.max_size = kw_size(kw, "max_size");
    l.min_size = kw_size(kw, "min_size").value_or(0);
    // On unless switched off: absent gives true, but an explicit None is present and not true, so
    // it gives false.
    l.auto_wrap = !kwarg(kw, "auto_wrap") || kw_bool(kw, "auto_wrap");
    l.symbolic = kw_tri(kw, "symbolic");
    k.v = std::move(l);
  } else if (n == "Tuple") {
    k.v = kind::Tuple{kw_size(kw, "max_size"), kw_ref(kw, "elements"),
                      kw_size(kw, "min_size").value_or(0), kw_bool(kw, "fixed_length")};
  } else if (n == "Union") {
    // The candidates are placed in `u` first because the type map is built from them. The second
    // argument is true when no value_type was given, None included.
    kind::Union u{kw_ref(kw, "candidates"), Ref()};
    PyObject* vt = kwarg(kw, "value_type");
    if (build_candidate_type_map(u.candidates.get(), !vt || vt == Py_None, u.candidate_type_map) < 0)
      return false;
    // The move comes last, after the map is filled in, so `k` never receives a half-built union.
    k.v = std::move(u);
  } else if (n == "Object") k.v = kind::Object{kw_ref(kw, "forward_ref")};
  else if (n == "Type") k.v = kind::Type{kw_ref(kw, "t"), kw_ref(kw, "forward_ref")};
  else if (n == "Dict") {
    kind::Dict d;
    d.schema = kw_ref(kw, "schema");
    // Both open-string members are derived from the schema here and not taken from keywords, so
    // they have to be computed again if the schema were ever replaced.
    if (compute_open_str_value_spec(d.schema.get(), d.open_str_value_spec, d.open_str_field) < 0) return false;
    d.auto_wrap = !kwarg(kw, "auto_wrap") || kw_bool(kw, "auto_wrap");
    d.symbolic = kw_tri(kw, "symbolic");
    k.v = std::move(d);
  } else if (n == "Callable" || n == "Functor") {
    // Functor shares the Callable struct and differs only in its last flag. Missing `args` or `kw`
    // become new empty lists, so the struct holds real lists for them even when neither was given.
    Ref args = kw_ref(kw, "args"), kwl = kw_ref(kw, "kw");
    if (!args) args = Ref::steal(PyList_New(0));
    if (!kwl) kwl = Ref::steal(PyList_New(0));
    if (!args || !kwl) return false;
    k.v = kind::Callable{std::move(args), std::move(kwl), kw_ref(kw, "return_value"), n == "Functor"};
  } else {
    PyErr_Format(PyExc_ValueError, "unknown kind %s", name);
    return false;
  }
  return true;
}

// Takes exactly one positional argument, the kind name; all else comes by keyword. The kind is
// built first, then the common members, and build_base joins the two into an engine. An object is
// allocated only after that succeeds, so a failed construction leaves no half-made spec behind.
PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const char* name;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  SpecKind k;
  if (!make_kind(name, kwargs, k)) return nullptr;
  auto common = SpecCommon::defaults();
  if (!common) return nullptr;
  // Read with kwarg, not kw_ref, so that default=None is stored as a real default of None. Without
  // the keyword the value from SpecCommon::defaults() stays.
  if (PyObject* d = kwarg(kwargs, "default")) common->default_value = Ref::borrow(d);
  common->default_factory = kw_ref(kwargs, "default_factory");
  common->transform = kw_ref(kwargs, "transform");
  common->is_noneable = kw_bool(kwargs, "is_noneable");
  common->frozen = kw_bool(kwargs, "frozen");
  common->strict = kw_tri(kwargs, "strict");
  auto e = build_base(kw_ref(kwargs, "value_type"), std::move(k), std::move(*common));
  if (!e) return nullptr;
  // Allocates for `type`, not for the probe class, so a Python subclass gets instances of its own.
  return reinterpret_cast<PyObject*>(spec_alloc(type, std::move(*e)));
}

// Shared by apply and _apply so that both take the same arguments. On false an exception is set
// and `o` is untouched. The pointers written out are borrowed from the call's arguments and hold
// only while that call runs.
bool read_options(PyObject* args, PyObject* kwargs, PyObject*& value, ApplyOptions& o) {
  // The order must match both the format string and the output pointers, since the options may
  // also be passed by position.
  static const char* names[] = {"value", "allow_partial", "child_transform", "root_path", "inplace", nullptr};
  PyObject *ap = Py_False, *ct = Py_None, *rp = Py_None, *ip = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO", const_cast<char**>(names), &value, &ap, &ct,
                                   &rp, &ip))
    return false;
  int a = strict_bool_arg("allow_partial", ap);
  // A failed allow_partial skips the second check, so its error stays the pending one. With a =
  // -1, `i` becomes -1 too, and the single test below covers both.
  int i = a < 0 ? -1 : strict_bool_arg("inplace", ip);
  if (i < 0) return false;
  o.allow_partial = a;
  o.inplace = i;
  // None means "not given" to the caller, while the engine expects null for that.
  o.child_transform = ct == Py_None ? nullptr : ct;
  o.root_path = rp == Py_None ? nullptr : rp;
  return true;
}

PyObject* m_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value;
  ApplyOptions o;
  // `value` has no initial value, so it may be used only once read_options has returned true.
  return read_options(args, kwargs, value, o) ? spec_apply(self, value, o) : nullptr;
}

PyObject* m_apply_kind(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value;
  ApplyOptions o;
  // Differs from m_apply only in the engine function called, so a test can run the same arguments
  // through spec_apply and spec_apply_kind and compare.
  return read_options(args, kwargs, value, o) ? spec_apply_kind(self, value, o) : nullptr;
}

PyObject* m_validate(PyObject* self, PyObject* args) {
  PyObject *path, *value;
  if (!PyArg_ParseTuple(args, "OO", &path, &value)) return nullptr;
  return spec_validate(self, path, value);
}

PyObject* m_format(PyObject* self, PyObject* args) {
  int compact = 0, verbose = 1;
  long long indent = 0;
  PyObject* threshold = Py_None;
  // All four are positional only. With no arguments the call means compact off, verbose on, indent
  // 0 and no threshold.
  if (!PyArg_ParseTuple(args, "|ppLO", &compact, &verbose, &indent, &threshold)) return nullptr;
  std::optional<int64_t> t;
  if (threshold != Py_None) t = PyLong_AsLongLong(threshold);
  // The hold is tested before the engine is touched and is released only after the text has been
  // built, as the return value is computed before `h` is destroyed.
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  return h ? as_spec(self)->engine.format(compact, verbose, indent, t) : nullptr;
}

PyObject* m_repr(PyObject* self) {
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  return h ? as_spec(self)->engine.repr() : nullptr;
}

PyObject* m_deep_clone(PyObject* self, PyObject* args) {
  PyObject* memo = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &memo)) return nullptr;
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  // Null tells the engine there is no memo, so a missing memo and None behave alike. The clone is
  // put into a new object of the receiver's own type, which keeps subclasses.
  auto e = as_spec(self)->engine.deep_clone(memo == Py_None ? nullptr : memo);
  return e ? reinterpret_cast<PyObject*>(spec_alloc(Py_TYPE(self), std::move(*e))) : nullptr;
}

// set_default(value, use_default_apply=True, root_path=None): resolve under
// a shared hold, store under an exclusive one.
PyObject* m_set_default(PyObject* self, PyObject* args) {
  PyObject *value, *use = Py_True, *root = Py_None;
  if (!PyArg_ParseTuple(args, "O|OO", &value, &use, &root)) return nullptr;
  SpecObject* s = as_spec(self);
  // Declared outside the block so that the resolved value outlives the shared hold.
  std::optional<ResolvedDefault> r;
  {
    // The braces end this hold before the exclusive one below is requested; still held there, it
    // would conflict with the method's own request on the same spec.
    SharedHold h(s->hold, HoldPolicy::Internal);
    if (!h) return nullptr;
    // Only the True object turns the default apply on; another true value such as 1 counts as off.
    // `root` is passed on as given, None included.
    r = s->engine.resolve_default(value, use == Py_True, root, self);
    if (!r) return nullptr;
  }
  ExclusiveHold h(s->hold, HoldPolicy::Mutation);
  // The stored default changes only here, so an error while resolving, or a refused hold, leaves
  // the old one in place.
  if (!h || s->engine.store_default(std::move(r->value), r->derived) < 0) return nullptr;
  return Py_NewRef(self);
}

// A single exclusive hold covers the whole change, with no resolving step before it. Like
// set_default it returns the spec itself, so calls can be chained.
PyObject* m_set_default_factory(PyObject* self, PyObject* f) {
  SpecObject* s = as_spec(self);
  ExclusiveHold h(s->hold, HoldPolicy::Mutation);
  if (!h || s->engine.set_default_factory(f) < 0) return nullptr;
  return Py_NewRef(self);
}

// Calls fn() while this spec is held exclusively (hold-conflict tests).
PyObject* m_while_exclusive(PyObject* self, PyObject* fn) {
  // `h` lives until `fn` has finished, and its destructor releases the hold whether `fn` returned
  // or raised.
  ExclusiveHold h(as_spec(self)->hold, HoldPolicy::Mutation);
  return h ? PyObject_CallNoArgs(fn) : nullptr;
}

PyObject* g_skip(PyObject* self, void*) {
  SpecObject* s = as_spec(self);
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  // With no transform there is nothing to skip, so the spec itself is returned and an identity
  // test against the original holds.
  if (!s->engine.transform) return Py_NewRef(self);
  SpecEngine e = s->engine.clone_shallow();
  // Cleared on the copy only; the receiver keeps its transform.
  e.transform.reset();
  return reinterpret_cast<PyObject*>(spec_alloc(Py_TYPE(self), std::move(e)));
}

PyObject* g_forward_refs(PyObject* self, void*) {
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  return h ? as_spec(self)->engine.forward_refs() : nullptr;
}

PyObject* g_type_resolved(PyObject* self, void*) {
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  int r = as_spec(self)->engine.type_resolved();
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// Asks the engine for the value type, whereas `_value_type` shows the stored member as it is. A
// refused hold ends the test before the engine is called, and an empty result becomes None.
PyObject* g_value_type(PyObject* self, void*) {
  SharedHold h(as_spec(self)->hold, HoldPolicy::Receiver);
  Ref out;
  if (!h || as_spec(self)->engine.value_type_obj(out) < 0) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}

PyObject* or_none(const Ref& r) { return Py_NewRef(r ? r.get() : Py_None); }
// This getter and those below it read the stored member without taking a hold, so they answer even
// inside while_exclusive.
PyObject* g_raw_value_type(PyObject* self, void*) { return or_none(as_spec(self)->engine.value_type); }
PyObject* g_default(PyObject* self, void*) { return or_none(as_spec(self)->engine.default_value); }
PyObject* g_factory(PyObject* self, void*) { return or_none(as_spec(self)->engine.default_factory); }
PyObject* g_transform(PyObject* self, void*) { return or_none(as_spec(self)->engine.transform); }
PyObject* g_frozen(PyObject* self, void*) { return PyBool_FromLong(as_spec(self)->engine.frozen); }
// get_if is null for another kind, so None means "not a Dict" while False means a Dict whose
// default was not derived.
PyObject* g_derived(PyObject* self, void*) {
  const auto* d = as_spec(self)->engine.kind.get_if<kind::Dict>();
  return d ? PyBool_FromLong(d->derived_default) : Py_NewRef(Py_None);
}
// None can mean that the kind is not a Union or that no map was stored; the getters below that use
// or_none share this double meaning.
PyObject* g_candidate_map(PyObject* self, void*) {
  const auto* u = as_spec(self)->engine.kind.get_if<kind::Union>();
  return u ? or_none(u->candidate_type_map) : Py_NewRef(Py_None);
}
PyObject* g_open_str(PyObject* self, void*) {
  const auto* d = as_spec(self)->engine.kind.get_if<kind::Dict>();
  return d ? or_none(d->open_str_value_spec) : Py_NewRef(Py_None);
}
PyObject* g_element(PyObject* self, void*) {
  const auto* l = as_spec(self)->engine.kind.get_if<kind::List>();
  return l ? or_none(l->element_spec) : Py_NewRef(Py_None);
}
PyObject* g_element_field(PyObject* self, void*) {
  const auto* l = as_spec(self)->engine.kind.get_if<kind::List>();
  return l ? or_none(l->element_field) : Py_NewRef(Py_None);
}
PyObject* g_values(PyObject* self, void*) {
  const auto* e = as_spec(self)->engine.kind.get_if<kind::Enum>();
  return e ? or_none(e->values) : Py_NewRef(Py_None);
}

// METH_KEYWORDS functions take three arguments, one more than PyCFunction declares, so they are
// cast by way of a plain function pointer. The flags must match the real signature, as the
// interpreter picks the call form from them.
PyMethodDef kSpecMethods[] = {
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_apply)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_apply_kind)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_validate", m_validate, METH_VARARGS, nullptr},
    {"format", m_format, METH_VARARGS, nullptr},
    {"deep_clone", m_deep_clone, METH_VARARGS, nullptr},
    {"set_default", m_set_default, METH_VARARGS, nullptr},
    {"set_default_factory", m_set_default_factory, METH_O, nullptr},
    {"while_exclusive", m_while_exclusive, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to one of these attributes raises AttributeError; the
// default and its factory change through the two set_ methods.
PyGetSetDef kSpecGetSet[] = {
    {"skip_user_transform", g_skip, nullptr, nullptr, nullptr},
    {"forward_refs", g_forward_refs, nullptr, nullptr, nullptr},
    {"type_resolved", g_type_resolved, nullptr, nullptr, nullptr},
    {"value_type", g_value_type, nullptr, nullptr, nullptr},
    {"_value_type", g_raw_value_type, nullptr, nullptr, nullptr},
    {"default", g_default, nullptr, nullptr, nullptr},
    {"default_factory", g_factory, nullptr, nullptr, nullptr},
    {"transform", g_transform, nullptr, nullptr, nullptr},
    {"frozen", g_frozen, nullptr, nullptr, nullptr},
    {"derived_default", g_derived, nullptr, nullptr, nullptr},
    {"candidate_type_map", g_candidate_map, nullptr, nullptr, nullptr},
    {"open_str_value_spec", g_open_str, nullptr, nullptr, nullptr},
    {"element", g_element, nullptr, nullptr, nullptr},
    {"element_field", g_element_field, nullptr, nullptr, nullptr},
    {"values", g_values, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling a spec goes straight to the engine's spec_call, without passing through read_options.
PyType_Slot kSpecSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_call, reinterpret_cast<void*>(spec_call)},
    {Py_tp_repr, reinterpret_cast<void*>(m_repr)},
    {Py_tp_methods, kSpecMethods},
    {Py_tp_getset, kSpecGetSet},
    {0, nullptr},
};

// The instance size has to be that of SpecObject, because the methods above reach `engine` and
// `hold` through as_spec.
const ClassDef kProbeSpecClass{
    .name = "_vorn_probe.ProbeSpec",
    .doc = nullptr,
    .basicsize = sizeof(SpecObject),
    .subclassable = true,
    .slots = kSpecSlots,
};
// The members of SpecBase: the engine allocates the probe's instances
// through SpecBase's allocation, which constructs the same two.
using ProbeSpecClass = NativeClass<kProbeSpecClass, &SpecObject::engine, &SpecObject::hold>;

// Module functions over the engine without a spec object.
PyObject* copy_default(PyObject*, PyObject* args) {
  // Only a missing memo is null here; an explicit None is passed on as None, unlike in deep_clone.
  PyObject *value, *memo = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &value, &memo)) return nullptr;
  return copy_default_value(value, memo);
}

PyObject* install_kvlist(PyObject*, PyObject* fn) {
  formatting::offer_kvlist_fn(Ref::borrow(fn));
  Py_RETURN_NONE;
}

PyObject* wrap_error(PyObject*, PyObject* args) {
  PyObject *exc, *path;
  if (!PyArg_ParseTuple(args, "OU", &exc, &path)) return nullptr;
  // PyErr_SetRaisedException takes over a reference while `exc` is borrowed from `args`, hence the
  // new one. The exception must be pending before the next call, which takes no exception
  // argument, only the path.
  PyErr_SetRaisedException(Py_NewRef(exc));
  return wrap_transform_error(path);
}

PyObject* root_path_texts(PyObject*, PyObject* path) {
  Ref a = Ref::steal(root_path_str(path));
  // The second text is built only if the first succeeded, so an empty `b` covers both failures and
  // the first error is kept.
  Ref b = Ref::steal(a ? root_path_display(path) : nullptr);
  return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
}

PyObject* type_args(PyObject*, PyObject* x) { return as_type_args(x); }
PyObject* keypath_or_empty(PyObject*, PyObject* x) { return ensure_keypath(x); }

PyObject* child_path_of(PyObject*, PyObject* args) {
  Py_ssize_t i;
  PyObject* parent = nullptr;
  // Leaving out the parent passes null, whereas None is handed on as an object.
  if (!PyArg_ParseTuple(args, "n|O", &i, &parent)) return nullptr;
  return child_path(i, parent);
}

// The two comparisons treat None in second place differently. With (None, None), the plain form
// compares "absent" with the None object, while regex=True compares "absent" with "absent". Only
// the True object selects the regex form.
PyObject* optional_eq(PyObject*, PyObject* args) {
  PyObject *a, *b, *regex = Py_False;
  if (!PyArg_ParseTuple(args, "OO|O", &a, &b, &regex)) return nullptr;
  // None stands for "absent" in the first position (and both for regex_eq).
  int r = regex == Py_True ? regex_eq(a == Py_None ? nullptr : a, b == Py_None ? nullptr : b)
                           : opt_eq_obj(a == Py_None ? nullptr : a, b);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject* optional_str(PyObject*, PyObject* x) { return opt_str(x == Py_None ? nullptr : x); }

// Returns five answers in a fixed order: strict, tuple kind, noneable, any, object type. None in
// the list means the reader does not handle this object natively, which is different from False.
PyObject* native_readers(PyObject*, PyObject* x) {
  NativeAnswer a[] = {strict_is_true(x), is_tuple_kind(x), plain_noneable(x), plain_any(x)};
  Ref object_type;
  NativeAnswer o = plain_object_type(x, object_type);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (NativeAnswer n : a) {
    if (n == NativeAnswer::Error) return nullptr;
    PyObject* v = n == NativeAnswer::NotNative ? Py_None : (n == NativeAnswer::True ? Py_True : Py_False);
    if (PyList_Append(out.get(), v) < 0) return nullptr;
  }
  if (o == NativeAnswer::Error) return nullptr;
  // The last place holds the type object itself rather than True. False there means a native
  // answer without a type.
  PyObject* last = o == NativeAnswer::NotNative ? Py_None : (object_type ? object_type.get() : Py_False);
  if (PyList_Append(out.get(), last) < 0) return nullptr;
  return out.release();
}

PyObject* union_of(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  return union_getitem(a, b);
}

PyObject* spec_from_annotation(PyObject*, PyObject* a) { return from_annotation(a); }
PyObject* missing(PyObject*, PyObject*) { return missing_default(); }
PyObject* annotation_or_any(PyObject*, PyObject* a) { return any_if_no_annotation(a); }
PyObject* getitem_result(PyObject*, PyObject* spec) { return generic_getitem_result(spec); }

PyObject* pattern_of(PyObject*, PyObject* regex) {
  Ref out;
  // An empty `out` after success means there is no pattern and gives None; a negative result is an
  // error.
  if (regex_pattern_str(regex == Py_None ? nullptr : regex, out) < 0) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}

// Argument order matters: the first spec is the one asked, as in spec_is_compatible(a, b).
PyObject* is_compatible(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  int r = spec_is_compatible(a, b);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyMethodDef kFunctions[] = {
    {"union_getitem", union_of, METH_VARARGS, nullptr},
    {"from_annotation", spec_from_annotation, METH_O, nullptr},
    {"missing_default", missing, METH_NOARGS, nullptr},
    {"any_if_no_annotation", annotation_or_any, METH_O, nullptr},
    {"generic_getitem_result", getitem_result, METH_O, nullptr},
    {"regex_pattern_str", pattern_of, METH_O, nullptr},
    {"spec_is_compatible", is_compatible, METH_VARARGS, nullptr},
    {"copy_default_value", copy_default, METH_VARARGS, nullptr},
    {"install_kvlist", install_kvlist, METH_O, nullptr},
    {"wrap_transform_error", wrap_error, METH_VARARGS, nullptr},
    {"root_path_texts", root_path_texts, METH_O, nullptr},
    {"as_type_args", type_args, METH_O, nullptr},
    {"ensure_keypath", keypath_or_empty, METH_O, nullptr},
    {"child_path", child_path_of, METH_VARARGS, nullptr},
    {"optional_eq", optional_eq, METH_VARARGS, nullptr},
    {"opt_str", optional_str, METH_O, nullptr},
    {"native_readers", native_readers, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_spec(PyObject* module) {
  // The type must exist before it can be offered for the class ids below, so it is created ahead
  // of the module entries; null here ends the registration.
  PyTypeObject* type = ProbeSpecClass::type();
  if (!type) return -1;
  // The probe's own core copy has a registry of its own: the one class
  // stands for SpecBase and every kind.
  for (int i = 0; i < static_cast<int>(SpecClassId::Count); ++i) offer_spec_class(static_cast<SpecClassId>(i), type);
  // Functions go in before the class. On failure the offers made above are not withdrawn, and -1
  // tells the caller to give up on the module.
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  return ProbeSpecClass::add_to(module);
}

}  // namespace probe_spec
