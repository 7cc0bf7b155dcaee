// The Object and Type specs: their builders and classes.
#include "object_type.hpp"

#include "../../args.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "class_messages.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Dereferences the installed bridge directly, so bridge() must have succeeded earlier on the path.
// object_new and type_new both call it before they get here.
PyObject* handle(BridgeSlot s) noexcept { return (*bridge_if_installed())[s]; }

// `__no_type_check__` of a non-class: a failed read counts as false.
int no_type_check(PyObject* t) noexcept {
  Ref flag = Ref::steal(get_attr(t, Name::dunder_no_type_check));
  // An error that swallow_error() does not drop is still reported as -1, so not all failed reads
  // turn into false.
  if (!flag) return swallow_error() ? 0 : -1;
  return PyObject_IsTrue(flag.get());
}

// The value type and forward reference of an Object spec; false with the error.
bool object_target(PyObject* t, Ref& value_type, Ref& forward_ref) noexcept {
  // The tests run from the most specific form to the loosest: forward reference, string, class,
  // unchecked object, generic. The first match decides, and an error in any test ends the search.
  int is_ref = PyObject_IsInstance(t, handle(BridgeSlot::forward_ref_cls));
  if (is_ref < 0) return false;
  if (is_ref) {
    // A ready forward reference fills both roles: it is the value type and also the reference to
    // resolve.
    value_type = Ref::borrow(t);
    forward_ref = Ref::borrow(t);
    return true;
  }
  if (PyUnicode_Check(t)) {
    // For the string "Foo", the value type stays the string itself while forward_ref holds the
    // object the bridge made from it. If that call fails, forward_ref is empty and the return
    // below yields false with the error set.
    forward_ref = Ref::steal(PyObject_CallOneArg(handle(BridgeSlot::make_forward_ref), t));
    value_type = Ref::borrow(t);
    return static_cast<bool>(forward_ref);
  }
  int is_class = PyObject_IsInstance(t, reinterpret_cast<PyObject*>(&PyType_Type));
  if (is_class < 0) return false;
  if (is_class) {
    PyObject* object_type = builtin_object_type();
    if (!object_type) return false;
    // The comma expression sets the error and then yields false, keeping the failure on one line.
    if (t == object_type) return PyErr_SetString(PyExc_TypeError, msg::kObjectTooGeneral), false;
    value_type = Ref::borrow(t);
    return true;
  }
  // Reached by non-classes only; a class that carries `__no_type_check__` has already been
  // accepted as itself above.
  int unchecked = no_type_check(t);
  if (unchecked < 0) return false;
  if (unchecked) {
    // An unchecked object is widened to `object`, the very value type that is refused when passed
    // directly.
    value_type = Ref::borrow(builtin_object_type());
    return static_cast<bool>(value_type);
  }
  int generic = call_is_generic(t);
  if (generic < 0) return false;
  if (!generic) return PyErr_Format(PyExc_TypeError, msg::kObjectClsInvalid, t), false;
  value_type = Ref::borrow(t);
  return true;
}

// Whether a non-string `t` is acceptable to a Type spec.
int type_acceptable(PyObject* t) noexcept {
  Ref typing_mod = Ref::steal(PyImport_ImportModule("typing"));
  // get_attr is skipped when the import failed, so the single test of `any` below covers both a
  // failed import and a failed attribute read.
  Ref any = Ref::steal(typing_mod ? get_attr(typing_mod.get(), Name::Any) : nullptr);
  if (!any) return -1;
  int ok = PyObject_IsInstance(t, reinterpret_cast<PyObject*>(&PyType_Type));
  // Returns on 1 (accepted) and on -1 (error) alike; only a plain "no" goes on to the next test.
  if (ok != 0) return ok;
  // Needed before call_is_generic. Classes have already returned above, so accepting one does not
  // require the bridge here.
  if (!bridge()) return -1;
  ok = call_is_generic(t);
  if (ok != 0) return ok;
  // Last resort: `typing.Any` itself, compared by identity. Anything else yields 0, which type_new
  // turns into a TypeError.
  return t == any.get();
}

}  // namespace

// Checks `t`, lets object_target split it into a value type and an optional forward reference, and
// gives both to build_base with the common settings. None is refused first, with a message of its
// own and without needing the bridge.
std::optional<SpecEngine> object_new(PyObject* t, SpecCommon common) noexcept {
  if (t == Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::kObjectClsNone);
    return std::nullopt;
  }
  if (!bridge()) return std::nullopt;
  Ref value_type, forward_ref;
  if (!object_target(t, value_type, forward_ref)) return std::nullopt;
  return build_base(std::move(value_type), SpecKind{kind::Object{std::move(forward_ref)}}, std::move(common));
}

// Builds a spec whose values are themselves classes. The value type is therefore `type` whatever
// `t` is, and the wanted base is kept in the kind: for `int`, the value type is `type` and
// kind::Type holds `int`.
std::optional<SpecEngine> type_new(PyObject* t, SpecCommon common) noexcept {
  Ref forward_ref;
  if (PyUnicode_Check(t)) {
    if (!bridge()) return std::nullopt;
    forward_ref = Ref::steal(PyObject_CallOneArg(handle(BridgeSlot::make_forward_ref), t));
    if (!forward_ref) return std::nullopt;
  } else {
    int ok = type_acceptable(t);
    if (ok < 0) return std::nullopt;
    if (!ok) {
      PyErr_Format(PyExc_TypeError, msg::kNotAType, t);
      return std::nullopt;
    }
  }
  // Drops any transform the caller left in `common`, so that the rule stated in the header holds
  // for the built engine.
  common.transform.reset();
  // `t` is kept even when it is a string; type_target then answers from the forward reference
  // instead.
  SpecKind kind{kind::Type{Ref::borrow(t), std::move(forward_ref)}};
  return build_base(Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type)), std::move(kind), std::move(common));
}

namespace {

// These parameter rows are shared by the Object and Type tables, so both constructors spell them
// alike. `default` is the one row without a default text.
constexpr Param kDefault{"default", false};
constexpr Param kFactory{"default_factory", false, "None"};
constexpr Param kNoneable{"is_noneable", false, "False"};
constexpr Param kFrozen{"frozen", false, "False"};
constexpr Param kStrict{"strict", false, "None"};

struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};

// One type argument, else the TypeError with str() of what was passed.
PyObject* single_type_arg(PyObject* type_args, const char* message) noexcept {
  // as_type_args yields a tuple to count. Object[A, B] gives two entries and fails, and the
  // message then shows the argument as it was passed, not the converted tuple.
  Ref args = Ref::steal(as_type_args(type_args));
  if (!args) return nullptr;
  // The item belongs to the tuple, which is released on return, so the caller must be given a
  // reference of its own.
  if (PyTuple_GET_SIZE(args.get()) == 1) return Py_NewRef(PyTuple_GET_ITEM(args.get(), 0));
  PyErr_Format(PyExc_TypeError, message, type_args);
  return nullptr;
}

// --- Object -----------------------------------------------------------------------

struct ObjectArgs {
  PyObject *t, *default_value, *default_factory, *transform, *is_noneable, *frozen, *strict;
};
constexpr Arg<ObjectArgs> kObjectArgs[] = {
    {{"t", true}, &ObjectArgs::t},
    {kDefault, &ObjectArgs::default_value},
    {kFactory, &ObjectArgs::default_factory},
    {{"transform", false, "None"}, &ObjectArgs::transform},
    {kNoneable, &ObjectArgs::is_noneable},
    {kFrozen, &ObjectArgs::frozen},
    {kStrict, &ObjectArgs::strict},
};
// The 7 equals the number of rows in kObjectArgs; the Type entry below pairs 6 with its six rows
// in the same way.
constexpr Entry<ObjectArgs> kObjectCtor{"Object.__new__", kObjectArgs, 7};

// Converts the common arguments before looking at `t`, so when both are bad the error is about the
// common ones. `type` is passed on to wrap_engine, which lets a subclass call build its own class.
PyObject* object_construct(PyTypeObject* type, ObjectArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  return c ? wrap_engine(type, object_new(a.t, std::move(*c))) : nullptr;
}
using ObjectCtor = Constructor<ObjectArgs, kObjectCtor, object_construct>;

// Ignores the class it was called on: the result is built for SpecClassId::Object even when the
// call came through a subclass.
PyObject* object_with_type_args(PyObject*, TypeArgs& a) {
  Ref t = Ref::steal(single_type_arg(a.type_args, msg::kObjectTypeArgs));
  // With no `t` the error is already set, so the defaults are not built and the null result
  // carries that error out.
  auto c = t ? SpecCommon::defaults() : std::nullopt;
  return c ? wrap_engine(SpecClassId::Object, object_new(t.get(), std::move(*c))) : nullptr;
}
// Builds the same spec as with_type_args, then returns what generic_getitem_result makes of it.
// The local reference to the spec is dropped on return.
PyObject* object_getitem(PyObject* cls, TypeArgs& a) {
  Ref spec = Ref::steal(object_with_type_args(cls, a));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}
constexpr Entry<TypeArgs> kObjectTypeArgsEntry{"Object.with_type_args", kTypeArgs, 1};

// Reads the engine without taking a hold itself; the getter row supplies ReadHold. A negative
// result is an error, while success with `out` empty becomes None.
PyObject* object_cls(PyObject* self) {
  Ref out;
  if (as_spec(self)->engine.value_type_obj(out) < 0) return nullptr;
  return Py_NewRef(out ? out.get() : Py_None);
}

PyObject* object_schema(PyObject* self) {
  // Calls object_cls as a plain function, so the class is found under the hold the `schema` getter
  // already has.
  Ref cls = Ref::steal(object_cls(self));
  if (!cls) return nullptr;
  PyObject* schema = get_attr(cls.get(), Name::dunder_schema);
  if (schema) return schema;
  // Mimics getattr with a None default: a droppable error gives None, any other one propagates.
  // When there is no class, the lookup runs on None itself and ends the same way.
  return swallow_error() ? Py_NewRef(Py_None) : nullptr;
}

// `with_type_args` and `__class_getitem__` share one argument entry but call different functions.
// The empty last row ends the table, as Python requires.
PyMethodDef kObjectMethods[] = {
    copy_row<SpecClassId::Object>(),
    deepcopy_row<SpecClassId::Object>(),
    from_json_row<SpecClassId::Object>(),
    method_def<TypeArgs, kObjectTypeArgsEntry, object_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                                      "An Object spec of the class."),
    method_def<TypeArgs, kObjectTypeArgsEntry, object_getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                               "Object[cls]: an Object spec of the class."),
    {},
};
PyGetSetDef kObjectGetSet[] = {
    skip_transform_row<SpecClassId::Object>(),
    property_def<object_cls, ReadHold>("cls", "The (resolved) class of this Object spec."),
    property_def<object_schema, ReadHold>("schema", "`getattr(self.value_type, '__schema__', None)`."),
    {},
};
// Both construction slots come from the same Constructor, so a call through tp_new and one through
// vectorcall bind the same arguments and end in object_construct.
const PyType_Slot kObjectSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ObjectCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(ObjectCtor::vectorcall)},
    {Py_tp_methods, kObjectMethods},
    {Py_tp_getset, kObjectGetSet},
    {0, nullptr},
};
// The serialization key set in init_class uses the public `vorn.typing` path, which differs from
// the native class name above it.
const ClassDef kObjectClass{
    .name = "vorn_core._native.Object",
    .doc = signature_doc(kObjectCtor.sig, "Object", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kObjectSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Object"); },
};

// --- Type -------------------------------------------------------------------------

struct TypeCtorArgs {
  // Has no transform member, in line with type_new, which clears any transform.
  PyObject *t, *default_value, *default_factory, *is_noneable, *frozen, *strict;
};
constexpr Arg<TypeCtorArgs> kTypeCtorArgs[] = {
    {{"t", true}, &TypeCtorArgs::t},
    {kDefault, &TypeCtorArgs::default_value},
    {kFactory, &TypeCtorArgs::default_factory},
    {kNoneable, &TypeCtorArgs::is_noneable},
    {kFrozen, &TypeCtorArgs::frozen},
    {kStrict, &TypeCtorArgs::strict},
};
constexpr Entry<TypeCtorArgs> kTypeCtor{"Type.__new__", kTypeCtorArgs, 6};

PyObject* type_construct(PyTypeObject* type, TypeCtorArgs& a) {
  // The nullptr stands in the transform position of the common arguments; the order must match the
  // one object_construct uses.
  auto c = convert_common({a.default_value, a.default_factory, nullptr, a.is_noneable, a.frozen, a.strict});
  return c ? wrap_engine(type, type_new(a.t, std::move(*c))) : nullptr;
}
using TypeCtor = Constructor<TypeCtorArgs, kTypeCtor, type_construct>;

// As for Object, the receiving class is ignored and the result is built for SpecClassId::Type.
PyObject* type_with_type_args(PyObject*, TypeArgs& a) {
  Ref t = Ref::steal(single_type_arg(a.type_args, msg::kTypeTypeArgs));
  auto c = t ? SpecCommon::defaults() : std::nullopt;
  return c ? wrap_engine(SpecClassId::Type, type_new(t.get(), std::move(*c))) : nullptr;
}
PyObject* type_getitem(PyObject* cls, TypeArgs& a) {
  Ref spec = Ref::steal(type_with_type_args(cls, a));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}
constexpr Entry<TypeArgs> kTypeTypeArgsEntry{"Type.with_type_args", kTypeArgs, 1};

// For a spec made from a string, type_new always set a forward reference, so the raw string is not
// returned here. Reading `cls` on that reference can fail, and the error then reaches the caller.
// The kind pointer is used untested because this getter is listed for the Type class alone.
PyObject* type_target(PyObject* self) {
  const auto* k = as_spec(self)->engine.kind.get_if<kind::Type>();
  if (k->forward_ref) return get_attr(k->forward_ref.get(), Name::cls);
  return k->t.new_ref();
}

PyMethodDef kTypeMethods[] = {
    copy_row<SpecClassId::Type>(),
    deepcopy_row<SpecClassId::Type>(),
    from_json_row<SpecClassId::Type>(),
    method_def<TypeArgs, kTypeTypeArgsEntry, type_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                                  "A Type spec of subclasses of the base."),
    method_def<TypeArgs, kTypeTypeArgsEntry, type_getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                           "Type[base]: a Type spec of its subclasses."),
    {},
};
PyGetSetDef kTypeGetSet[] = {
    skip_transform_row<SpecClassId::Type>(),
    property_def<type_target, ReadHold>("type", "The desired type (resolving a forward ref)."),
    {},
};
// The same pairing as in kObjectSlots: tp_new and vectorcall share one Constructor and thus one
// way of binding arguments.
const PyType_Slot kTypeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TypeCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(TypeCtor::vectorcall)},
    {Py_tp_methods, kTypeMethods},
    {Py_tp_getset, kTypeGetSet},
    {0, nullptr},
};
const ClassDef kTypeClass{
    .name = "vorn_core._native.Type",
    .doc = signature_doc(kTypeCtor.sig, "Type", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kTypeSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Type"); },
};

}  // namespace

PyTypeObject* object_type() noexcept { return NativeClass<kObjectClass>::type(); }
PyTypeObject* type_type() noexcept { return NativeClass<kTypeClass>::type(); }

}  // namespace vn::typing::value_spec
