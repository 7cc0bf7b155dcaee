// The Schema class: state, native constructor, Python constructor, setters
// and registration.
#include "mod.hpp"


#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "dict_walk.hpp"
#include "entries.hpp"
#include "messages.hpp"

namespace vn::typing::schema {

namespace {

// Construction steps.

// The dict key spec -> element, walking the list by index below both its
// length at the start and its current length.
Ref key_dict(PyObject* list) {
  // Elements with equal keys share one entry: the entry keeps the place of the first and holds the
  // last. An unhashable key fails the whole build.
  Ref d = Ref::steal(PyDict_New());
  if (!d) return Ref();
  Py_ssize_t n0 = PyList_GET_SIZE(list);
  // Reading `key` can run Python code that changes the list, hence the two bounds. If reading it
  // on the first of two elements appends a third, `n0` is still 2 and the third is ignored; if it
  // removes the second, the loop ends at i = 1.
  for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) return Ref();
    Ref key = Ref::steal(get_attr(item.get(), Name::key));
    if (!key || PyDict_SetItem(d.get(), key.get(), item.get()) < 0) return Ref();
  }
  return d;
}

// The given metadata when truthy, else a new empty dict.
Ref settle_metadata(PyObject* metadata) {
  if (metadata) {
    // None and an empty dict are both falsy and end in the new dict below. A truthy object is kept
    // by reference, neither copied nor type-checked here.
    int t = PyObject_IsTrue(metadata);
    if (t < 0) return Ref();
    if (t) return Ref::borrow(metadata);
  }
  return Ref::steal(PyDict_New());
}

// Stamps `for_cls` on the elements without an origin, then registers the
// list as a forward-reference target.
int adopt_owner(PyObject* list, PyObject* for_cls) {
  // The size is read again on each pass because `set_origin` can run Python code that resizes the
  // list. Unlike in key_dict, elements appended meanwhile are visited too.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) return -1;
    Ref origin = Ref::steal(get_attr(item.get(), Name::origin));
    if (!origin) return -1;
    // An element that already has an origin keeps it.
    if (origin.get() != Py_None) continue;
    Ref r = Ref::steal(call_method(item.get(), Name::set_origin, for_cls));
    if (!r) return -1;
  }
  const TypingBridge* br = bridge();
  if (!br) return -1;
  PyObject* args[] = {list, for_cls};
  Ref r = Ref::steal(PyObject_Vectorcall(br->register_forward_ref_target(), args, 2, nullptr));
  return r ? 0 : -1;
}

// Merges the base schemas under the own fields and metadata.
int merge_bases(PyObject* bases, bool allow, Ref& fields, Ref& metadata, Ref& dynamic) {
  // The null name and description stand for "not given". The merged state is then wrapped in a
  // temporary schema object because merge_fields takes its base as an object; the temporary is
  // released on return.
  std::optional<SchemaState> merged = Schema::merge(bases, nullptr, nullptr);
  if (!merged) return -1;
  Ref base = Ref::steal(Schema::wrap(std::move(*merged)));
  if (!base) return -1;
  // The results go to separate references, so `fields` and `metadata` stay alive as inputs during
  // the merge and keep their old values when it fails.
  Ref f, m;
  if (Schema::merge_fields(fields.get(), metadata.get(), allow, base.get(), f, m) < 0) return -1;
  fields = std::move(f);
  metadata = std::move(m);
  // A non-constant field among the own fields wins over one from a base. Only when there was none
  // is the merged dict scanned, as a base may have brought one in.
  if (dynamic.get() != Py_None) return 0;
  dynamic = Ref::steal(Schema::detect_dynamic_field(fields.get()));
  return dynamic ? 0 : -1;
}

// The result is -1 in every case. The pending error is the ValueError, or whatever reading the key
// or turning it into text raised.
int refuse_nonconst(PyObject* dynamic) {
  Ref key = Ref::steal(get_attr(dynamic, Name::key));
  Ref text = key ? Ref::steal(PyObject_Str(key.get())) : Ref();
  if (text) PyErr_Format(PyExc_ValueError, msg::kNonConstKeyNotAllowed, text.get());
  return -1;
}

// Whether the value spec carries a truthy Inherit marker: 1, 0, -1.
int is_inherit_marker(PyObject* value_spec) {
  Ref marker = Ref::steal(get_attr(value_spec, Name::_is_inherit_marker));
  // A spec without the attribute counts as unmarked when swallow_error takes the error; otherwise
  // the error stays set and the caller stops.
  if (!marker) return swallow_error() ? 0 : -1;
  return PyObject_IsTrue(marker.get());
}

// Has to run on the merged fields: a marker that a base resolved is gone by then, so one still
// present had no parent to inherit from. Returns 0 when none is left, or -1 with the error set.
int check_no_inherit_left(PyObject* fields) {
  DictWalk walk(fields);
  Ref key, field;
  int r;
  while ((r = walk.next(key, field)) > 0) {
    Ref v = Ref::steal(get_attr(field.get(), Name::value));
    if (!v) return -1;
    int marked = is_inherit_marker(v.get());
    if (marked <= 0) {
      if (marked < 0) return -1;
      continue;
    }
    Ref fkey = Ref::steal(get_attr(field.get(), Name::key));
    Ref text = fkey ? Ref::steal(PyObject_Repr(fkey.get())) : Ref();
    if (text) PyErr_Format(PyExc_TypeError, msg::kInheritWithoutParent, text.get());
    return -1;
  }
  // The loop ends with 0 at the end of the dict or a negative value when the walk failed, so `r`
  // is already the result.
  return r;
}

std::optional<SchemaState> build_state(const NewArgs& a) {
  // key_dict and adopt_owner use PyList_GET_SIZE, which does not check its argument, so anything
  // but a list has to be turned away first. List subclasses pass.
  if (!PyList_Check(a.fields)) {
    Ref text = Ref::steal(PyObject_Repr(a.fields));
    if (text) PyErr_Format(PyExc_TypeError, msg::kFieldsNotList, text.get());
    return std::nullopt;
  }
  Ref fields = key_dict(a.fields);
  if (!fields) return std::nullopt;
  Ref metadata = settle_metadata(a.metadata);
  if (!metadata) return std::nullopt;
  // Runs on the given list before any base is merged, so only the schema's own elements are
  // stamped with the class, not the fields that come from bases.
  if (a.for_cls && adopt_owner(a.fields, a.for_cls) < 0) return std::nullopt;
  Ref dynamic = Ref::steal(Schema::detect_dynamic_field(fields.get()));
  if (!dynamic) return std::nullopt;
  if (a.base_schema_list) {
    // An empty list or None is falsy and skips the merge, the same as a null pointer.
    int t = PyObject_IsTrue(a.base_schema_list);
    if (t < 0) return std::nullopt;
    if (t && merge_bases(a.base_schema_list, a.allow_nonconst_keys, fields, metadata, dynamic) < 0)
      return std::nullopt;
  }
  // Computed only after the merge, since the caches must describe the final dict. A later step
  // that replaced `fields` would leave them stale.
  MetaPtr caches = compute_caches(fields.get());
  if (!caches) return std::nullopt;
  // `dynamic` was looked up again after the merge, so this also refuses a non-constant key that
  // came only from a base.
  if (!a.allow_nonconst_keys && dynamic.get() != Py_None) {
    refuse_nonconst(dynamic.get());
    return std::nullopt;
  }
  if (check_no_inherit_left(fields.get()) < 0) return std::nullopt;
  // The values follow the member order of SchemaState. A name or description that was not given
  // becomes None here, so readers of the state need no null test for them.
  return SchemaState{std::move(caches),
                     std::move(fields),
                     Ref::borrow(a.name ? a.name : Py_None),
                     Ref::borrow(a.description ? a.description : Py_None),
                     std::move(metadata),
                     std::move(dynamic),
                     a.allow_nonconst_keys};
}

// The Python constructor.

struct CtorArgs {
  PyObject* fields;
  PyObject* name;
  PyObject* base_schema_list;
  PyObject* description;
  PyObject* allow_nonconst_keys;
  PyObject* metadata;
  PyObject* for_cls;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {
    {{"fields", true}, &CtorArgs::fields},
    {{"name", false, "None", true}, &CtorArgs::name},
    {{"base_schema_list", false, "None", true}, &CtorArgs::base_schema_list},
    {{"description", false, "None", true}, &CtorArgs::description},
    {{"allow_nonconst_keys", false, "False"}, &CtorArgs::allow_nonconst_keys},
    {{"metadata", false, "None", true}, &CtorArgs::metadata},
    {{"for_cls", false, "None", true}, &CtorArgs::for_cls},
};
// The 4 is the number of parameters that may be given by position: fields, name, base_schema_list
// and description. The rest are keyword-only, as the `*` in the class docstring shows.
constexpr Entry<CtorArgs> kCtor{"Schema.__new__", kCtorArgs, 4};

// The `false` is a placeholder that opt_bool_arg overwrites from the Python object. `type` is
// passed on to wrap so that calling a subclass yields an instance of that subclass.
PyObject* construct(PyTypeObject* type, CtorArgs& a) {
  NewArgs n{a.fields, a.name, a.base_schema_list, a.description, false, a.metadata, a.for_cls};
  if (!opt_bool_arg("allow_nonconst_keys", a.allow_nonconst_keys, &n.allow_nonconst_keys)) return nullptr;
  std::optional<SchemaState> state = Schema::new_state(n);
  return state ? Schema::wrap(std::move(*state), type) : nullptr;
}
using Ctor = Constructor<CtorArgs, kCtor, construct>;

// Setters.

struct SetArgs {
  PyObject* value;
};
constexpr Arg<SetArgs> kNameArgs[] = {{{"name", true}, &SetArgs::value}};
constexpr Arg<SetArgs> kDescriptionArgs[] = {{{"description", true}, &SetArgs::value}};
constexpr Entry<SetArgs> kSetName{"Schema.set_name", kNameArgs, 1};
constexpr Entry<SetArgs> kSetDescription{"Schema.set_description", kDescriptionArgs, 1};

PyObject* set_name(PyObject* self, SetArgs& a) {
  // The schema takes its own reference and drops the old one. The caches are computed from the
  // fields alone, so a new name or description needs no recomputation.
  Schema::cast(self)->name = Ref::borrow(a.value);
  Py_RETURN_NONE;
}
PyObject* set_description(PyObject* self, SetArgs& a) {
  Schema::cast(self)->description = Ref::borrow(a.value);
  Py_RETURN_NONE;
}

// The class.

int traverse_caches(PyObject* self, visitproc visit, void* arg) {
  // `caches` is a MetaCell and not a Ref, so it has no row in kOwned and reports its references to
  // the garbage collector through this hook.
  return Schema::cast(self)->caches.traverse(visit, arg);
}
// After this meta() yields null, which is why readers test the snapshot before using it.
void clear_caches(PyObject* self) { Schema::cast(self)->caches.set(nullptr); }

// The pretty-printer renders a schema through its own `format`.
int init_class(PyTypeObject* t) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(msg::kSerializationKey));
  if (!key || set_class_attr(t, "__serialization_key__", key.get()) < 0) return -1;
  return set_class_attr(t, "__vorn_formattable__", Py_True);
}

// Both ways of calling the class go through the same Ctor. Hashing is refused explicitly, so a
// schema, which compares through richcompare and can be changed by its setters, cannot be a dict
// key or set member.
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    slot_def<Py_tp_repr, entries::repr>(),
    slot_def<Py_tp_str, entries::str>(),
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    slot_def<Py_tp_richcompare, entries::richcompare>(),
    slot_def<Py_mp_subscript, entries::subscript>(),
    slot_def<Py_sq_contains, entries::contains>(),
    {Py_tp_getset, entries::kGetSet},
    {0, nullptr},
};

constexpr MethodRows kMethods[] = {
    table_part<entries::kStateMethods>,  table_part<entries::kCacheMethods>, table_part<entries::kMergeMethods>,
    table_part<entries::kLookupMethods>, table_part<entries::kTextMethods>,  table_part<entries::kApplyMethods>,
    table_part<entries::kProbeMethods>,
};

// One row for each Ref member of Schema. A new Ref member needs its row here as well.
const OwnedRef kOwned[] = {{VN_OWNED(Schema, fields)},
                           {VN_OWNED(Schema, name)},
                           {VN_OWNED(Schema, description)},
                           {VN_OWNED(Schema, metadata)},
                           {VN_OWNED(Schema, dynamic_field)}};

// CPython reads the docstring up to the `--` line as the call signature, so it must begin with the
// class name and be kept in step with kCtorArgs.
const ClassDef kSchemaClass{
    .name = "vorn_core._native.Schema",
    .doc = "Schema(fields, name=None, base_schema_list=None, description=None, *, "
           "allow_nonconst_keys=False, metadata=None, for_cls=None)\n--\n\n"
           "An ordered map from key specs to fields.",
    .basicsize = sizeof(Schema),
    .subclassable = true,
    .gc = true,
    .owned = kOwned,
    .slots = kSlots,
    .methods = kMethods,
    .init_class = init_class,
    .traverse_extra = traverse_caches,
    .clear_extra = clear_caches,
};

using SchemaClass = NativeClass<kSchemaClass, &Schema::caches, &Schema::hold>;

}  // namespace

namespace entries {

PyMethodDef kStateMethods[] = {
    method_def<SetArgs, kSetName, set_name, Writer>("set_name", 0, "$self", "Set the schema's name."),
    method_def<SetArgs, kSetDescription, set_description, Writer>("set_description", 0, "$self",
                                                                  "Set the schema's description."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

VN_HOT HoldCounter& schema_hold(PyObject* self) noexcept { return Schema::cast(self)->hold; }

PyTypeObject* Schema::type() noexcept { return SchemaClass::type(); }

VN_HOT bool Schema::check(PyObject* o) noexcept { return SchemaClass::check(o); }
VN_HOT bool Schema::exact(PyObject* o) noexcept { return SchemaClass::exact(o); }

PyTypeObject* schema_type() noexcept { return Schema::type(); }
bool is_schema(PyObject* o) noexcept { return Schema::check(o); }
bool is_exact_schema(PyObject* o) noexcept { return Schema::exact(o); }

std::optional<SchemaState> Schema::new_state(const NewArgs& a) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; guarded is given
  // nullopt as the result to return instead.
  return guarded(std::optional<SchemaState>(), [&] { return build_state(a); });
}

PyObject* Schema::wrap(SchemaState&& state, PyTypeObject* type) noexcept {
  if (!type && !(type = Schema::type())) return nullptr;
  PyObject* o = SchemaClass::alloc(type);
  if (!o) return nullptr;
  // The object is new and no one else has it yet, which meets assign's demand for sole ownership.
  cast(o)->assign(std::move(state));
  return o;
}

void Schema::assign(SchemaState&& st) noexcept {
  // The old values are released as the new ones move in; the caches last.
  fields = std::move(st.fields);
  name = std::move(st.name);
  description = std::move(st.description);
  metadata = std::move(st.metadata);
  dynamic_field = std::move(st.dynamic_field);
  allow_nonconst_keys = st.allow_nonconst_keys;
  caches.set(std::move(st.caches));
}

// Walks in dict order, so with a constant key followed by two non-constant ones the field of the
// second entry is returned.
PyObject* Schema::detect_dynamic_field(PyObject* fields) noexcept {
  DictWalk walk(fields);
  Ref key, field;
  int r;
  while ((r = walk.next(key, field)) > 0) {
    int c = attr_truth(key.get(), Name::is_const);
    if (c < 0) return nullptr;
    if (!c) return field.release();
  }
  return r < 0 ? nullptr : Py_NewRef(Py_None);
}

// Null and None, like anything else that is not a tuple, give nullptr without setting an error, so
// a null result alone does not mean failure.
PyObject* const_bulk_check_bound(PyObject* value) noexcept {
  return value && PyTuple_Check(value) ? Py_NewRef(value) : nullptr;
}

PyObject* read_const_bulk_check(PyObject* schema) noexcept {
  SharedHold h(schema_hold(schema), HoldPolicy::Internal);
  if (!h) return nullptr;
  // The snapshot keeps the tuple alive until a new reference to it has been taken, so the result
  // outlives both the hold and a later swap of the caches.
  MetaPtr m = Schema::cast(schema)->meta();
  return m ? const_bulk_check_bound(m->const_bulk_check.get()) : nullptr;
}

int register_schema(PyObject* module) noexcept {
  PyTypeObject* t = Schema::type();
  // PyModule_AddType names the attribute after the last part of the type's dotted name, here
  // `Schema`.
  return t ? PyModule_AddType(module, t) : -1;
}

}  // namespace vn::typing::schema
