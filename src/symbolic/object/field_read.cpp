// Field reads of a SymObject: one hold to take the inline dict, one dict
// lookup, one marker test; inferential values resolved through `infer()`.
#include "field_read.hpp"

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../dict/sym_dict.hpp"
#include "../markers.hpp"
#include "ctor_meta.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "slot_bodies.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object {

namespace field_read {

namespace {

// Reads stored fields of a SymObject and replaces inferential values by what `infer()` gives.
// `topo_field`, which the Python method and the getter class share, turns each lookup outcome into
// a value or an exception, while the fast functions report a status and leave a missing field or a
// conflict without an exception. Both routes end in `resolve`, except that the fast one returns
// primitives directly. They take their own reference to the field dict first, so the lookup and
// `infer()` need no hold on the object. `sym_attributes` instead returns all fields as one dict
// view parented to the object.
enum class Lookup { Found, Blank, Absent, Error, Conflict };

// The stored value of `name`: the inline dict is taken under a light hold
// (a pointer read), the lookup runs after it.
Lookup stored(PyObject* obj, PyObject* name, Ref& out, HoldPolicy policy) noexcept {
  Ref fields;
  {
    // The inner scope ends the hold before the lookup, since hashing or comparing keys can run
    // Python code that comes back to this object.
    Hold h(sym_object::hold_of(obj), HoldMode::Light, policy);
    // A silent policy reports the conflict as a status of its own; under any other policy a failed
    // hold is an error.
    if (!h) return policy == HoldPolicy::Silent ? Lookup::Conflict : Lookup::Error;
    fields = Ref::borrow(sym_object::as_object(obj)->fields.get());
  }
  // No dict means the object's fields were never set, which is kept apart from a dict that lacks
  // the name.
  if (!fields) return Lookup::Blank;
  PyObject* v = nullptr;
  // PyDict_GetItemRef gives a new reference for 1 and null for 0 or -1, so `out` owns the value or
  // stays empty.
  int r = PyDict_GetItemRef(fields.get(), name, &v);
  out = Ref::steal(v);
  return r < 0 ? Lookup::Error : r == 0 ? Lookup::Absent : Lookup::Found;
}

// The inferential resolution of the stored `v` of field `name`.
PyObject* resolve(PyObject* obj, PyObject* name, Ref v) noexcept {
  int inferential = markers::is_inferential(v.get());
  // An ordinary value is handed back unchanged with its reference; a negative answer is an error
  // already raised.
  if (inferential <= 0) return inferential < 0 ? nullptr : v.release();
  int topo = sym_object::enable_topo_of(obj);
  if (topo < 0) return nullptr;
  // With topo off, an inferential value that needs the tree cannot be resolved and raises, while
  // one that does not need it still goes on to `infer()`.
  if (!topo) {
    int needs = markers::inferential_needs_topo(v.get());
    if (needs < 0) return nullptr;
    if (needs) return record_inferential_sym_false_err(obj, name);
  }
  return call_method(v.get(), Name::infer);
}

PyObject* key_error(PyObject* name) noexcept {
  // The exception is built first because PyErr_SetObject would spread a tuple into arguments: the
  // name ("a", "b") must give KeyError(("a", "b")), not KeyError("a", "b").
  Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, name));
  if (exc) PyErr_SetObject(PyExc_KeyError, exc.get());
  return nullptr;
}

// --- SymObject._topo_field ---

struct NameArg {
  PyObject* name;
};
constexpr Arg<NameArg> kNameArgs[] = {{{"name", true}, &NameArg::name}};
constexpr Entry<NameArg> kTopoField{"SymObject._topo_field", kNameArgs, 1};

PyObject* topo_field_method(PyObject* self, NameArg& a) { return topo_field(self, a.name); }

const PyMethodDef kMethods[] = {
    method_def<NameArg, kTopoField, topo_field_method>("_topo_field", 0, "$self",
                                                       "The stored value of a field, inferential values resolved."),
};

// --- SymFieldGetter ---

struct GetterObject {
  // The object header must stay first, as the methods below cast a plain PyObject pointer to this
  // struct.
  PyObject_HEAD
  Ref name;
};

PyObject* getter_name(PyObject* self, void*) { return reinterpret_cast<GetterObject*>(self)->name.new_ref(); }

PyGetSetDef kGetterProps[] = {
    getter_def<getter_name>("name", "The field name the getter reads."),
    getter_def<getter_name>("__name__", "The field name the getter reads."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct ObjArg {
  PyObject* obj;
};
constexpr Arg<ObjArg> kObjArgs[] = {{{"obj", true}, &ObjArg::obj}};
constexpr Entry<ObjArg> kGetterCall{"SymFieldGetter.__call__", kObjArgs, 1};

PyObject* getter_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* obj;
  // One positional argument and no keywords, the usual call, skips the argument binder; every
  // other shape goes through it for its checks and errors.
  if (!kwargs && PyTuple_GET_SIZE(args) == 1) {
    obj = PyTuple_GET_ITEM(args, 0);
  } else {
    ObjArg a{};
    if (!kGetterCall.bind_tuple(args, kwargs, a)) return nullptr;
    obj = a.obj;
  }
  // This check must precede the read, because `topo_field` treats its argument as a SymObject
  // without testing it.
  if (!sym_object::check(obj)) return raise_cast_error(obj, "SymObject");
  return topo_field(obj, reinterpret_cast<GetterObject*>(self)->name.get());
}

// Declared ahead of its definition because the class template takes it as an argument, while the
// slots in the definition need functions that use the template.
extern const ClassDef kGetterClass;
using GetterClass = NativeClass<kGetterClass, &GetterObject::name>;

constexpr Entry<NameArg> kGetterNew{"SymFieldGetter", kNameArgs, 1};
PyObject* make_getter(PyTypeObject* type, NameArg& a) {
  PyObject* self = GetterClass::alloc(type);
  if (self) reinterpret_cast<GetterObject*>(self)->name = Ref::borrow(a.name);
  return self;
}
using GetterCtor = Constructor<NameArg, kGetterNew, make_getter>;

const PyType_Slot kGetterSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(GetterCtor::tp_new)},
    slot_def<Py_tp_call, getter_call>(),
    {Py_tp_getset, kGetterProps},
    {0, nullptr},
};

const ClassDef kGetterClass{
    .name = "vorn_core._native.SymFieldGetter",
    .doc = "SymFieldGetter(name)\n--\n\nA native field getter: calling it with a SymObject reads the field "
           "`name`.",
    .basicsize = sizeof(GetterObject),
    .slots = kGetterSlots,
};

}  // namespace

PyObject* topo_field(PyObject* obj, PyObject* name) noexcept {
  Ref v;
  // The policy is not the silent one, so Conflict cannot come back here and the default case means
  // an error that is already set.
  switch (stored(obj, name, v, HoldPolicy::Internal)) {
    case Lookup::Found: return resolve(obj, name, std::move(v));
    case Lookup::Blank: PyErr_SetString(PyExc_AttributeError, msg::kBlankAttributes); return nullptr;
    case Lookup::Absent: return key_error(name);
    default: return nullptr;
  }
}

PyObject* sym_attributes(PyObject* obj) noexcept {
  Ref fields, path;
  bool sealed, partial;
  {
    // All five reads happen under one hold so that they describe the same moment; the view is
    // built after its release from owned references and copied flags.
    SharedHold h(sym_object::hold_of(obj), HoldPolicy::Internal);
    if (!h) return nullptr;
    SymObjectObject* o = sym_object::as_object(obj);
    fields = Ref::borrow(o->fields.get());
    path = Ref::borrow(o->node.topo_path.get());
    sealed = o->node.sealed;
    partial = o->node.allow_partial;
  }
  if (!fields) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) PyErr_Format(PyExc_AttributeError, msg::kNoSymAttributes, name.get());
    return nullptr;
  }
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(obj));
  const ObjectBridge* b = meta ? bridge() : nullptr;
  if (!b) return nullptr;
  Ref view = Ref::steal(sym_dict::build_object_attrs(b->dict_cls(), fields.get(), meta->sym_fields.get(), partial,
                                                     sealed, meta->topo, path.get(), false, obj, obj, false));
  if (!view) return nullptr;
  // The result matters only as a success signal. If setting the parent fails, the view is dropped
  // and null is returned.
  Ref r = Ref::steal(call_method(view.get(), Name::topo_setparent, obj));
  return r ? view.release() : nullptr;
}

std::span<const PyMethodDef> object_methods() noexcept { return kMethods; }

PyTypeObject* getter_type() noexcept { return GetterClass::type(); }
int add_getter_to(PyObject* module) noexcept { return GetterClass::add_to(module); }

}  // namespace field_read

FastRead fast_field_read_checked(PyObject* self, PyObject* name, Ref& out) {
  // Any other object gives NotStored with no exception, so the caller can carry on with an
  // ordinary attribute read.
  return sym_object::check(self) ? fast_field_read(self, name, out) : FastRead::NotStored;
}

FastRead fast_field_read(PyObject* self, PyObject* name, Ref& out) {
  // The per-attribute-read path: the field dict is read under a light hold
  // (a pointer load) and kept alive across the lookup and the resolution.
  SymObjectObject* o = sym_object::as_object(self);
  // Takes no hold and just checks that no one has the object exclusively. A conflict is returned
  // without raising, which leaves the next step to the caller.
  if (o->hold.is_exclusive()) return FastRead::Conflict;
  Ref fields = Ref::borrow(o->fields.get());
  if (!fields) return FastRead::NotStored;
  PyObject* v = nullptr;
  int r = PyDict_GetItemRef(fields.get(), name, &v);
  return fast_field_result(self, name, r, v, out);
}

// Expects `r` and `v` as PyDict_GetItemRef returns them and takes over the reference in `v`, so
// the caller must not release it. For r <= 0 `v` is not touched.
FastRead fast_field_result(PyObject* self, PyObject* name, int r, PyObject* v, Ref& out) {
  if (r <= 0) return r < 0 ? FastRead::Error : FastRead::NotStored;
  // A primitive value needs no marker lookup.
  if (markers::is_primitive_type(v)) {
    out = Ref::steal(v);
    return FastRead::Found;
  }
  out = Ref::steal(field_read::resolve(self, name, Ref::steal(v)));
  return out ? FastRead::Found : FastRead::Error;
}

}  // namespace vn::symbolic::object
