// The Dict spec class: constructor, subscription and getters.
#include "../../args.hpp"
#include "../../hot.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "class_messages.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"
#include "containers.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

struct DictArgs {
  PyObject *schema, *default_value, *default_factory, *transform, *is_noneable, *frozen, *strict, *symbolic,
      *auto_wrap;
};
constexpr Arg<DictArgs> kDictArgs[] = {
    {{"schema", false, "None"}, &DictArgs::schema},
    {{"default", false}, &DictArgs::default_value},
    {{"default_factory", false, "None"}, &DictArgs::default_factory},
    {{"transform", false, "None"}, &DictArgs::transform},
    {{"is_noneable", false, "False"}, &DictArgs::is_noneable},
    {{"frozen", false, "False"}, &DictArgs::frozen},
    {{"strict", false, "None"}, &DictArgs::strict},
    {{"symbolic", false, "None"}, &DictArgs::symbolic},
    {{"auto_wrap", false, "True"}, &DictArgs::auto_wrap},
};
constexpr Entry<DictArgs> kDictCtor{"Dict.__new__", kDictArgs, 7};

PyObject* dict_construct(PyTypeObject* type, DictArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  TriState symbolic = TriState::Unset;
  bool auto_wrap = true;
  if (!c || !tri_arg("symbolic", a.symbolic, &symbolic) || !opt_bool_arg("auto_wrap", a.auto_wrap, &auto_wrap))
    return nullptr;
  return wrap_engine(type, dict_base(a.schema, symbolic, auto_wrap, std::move(*c)));
}
using DictCtor = Constructor<DictArgs, kDictCtor, dict_construct>;

struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};
constexpr Entry<TypeArgs> kDictTypeArgsEntry{"Dict.with_type_args", kTypeArgs, 1};

PyObject* make_dict(PyObject* schema) noexcept {
  auto c = SpecCommon::defaults();
  return c ? wrap_engine(SpecClassId::Dict, dict_base(schema, TriState::Unset, true, std::move(*c))) : nullptr;
}

// Dict[str, V]: one open string key of V; Dict[K, V] with another key type:
// schema-less; Dict[TypedDict] or Dict[{...}]: that schema.
PyObject* dict_with_type_args(PyObject*, TypeArgs& a) {
  Ref args = Ref::steal(as_type_args(a.type_args));
  const TypingBridge* br = args ? bridge() : nullptr;
  if (!br) return nullptr;
  PyObject* t = args.get();
  Py_ssize_t n = PyTuple_GET_SIZE(t);
  if (n == 2) {
    if (PyTuple_GET_ITEM(t, 0) != reinterpret_cast<PyObject*>(&PyUnicode_Type)) return make_dict(nullptr);
    Ref key = Ref::steal(PyObject_CallNoArgs(br->str_key_cls()));
    Ref schema = Ref::steal(key ? Py_BuildValue("[(OO)]", key.get(), PyTuple_GET_ITEM(t, 1)) : nullptr);
    return schema ? make_dict(schema.get()) : nullptr;
  }
  if (n == 1) {
    PyObject* item = PyTuple_GET_ITEM(t, 0);
    Ref r = Ref::steal(PyObject_CallOneArg(br->is_typeddict(), item));
    int typeddict = r ? PyObject_IsTrue(r.get()) : -1;
    if (typeddict < 0) return nullptr;
    if (typeddict || PyDict_Check(item)) return make_dict(item);
  }
  PyErr_Format(PyExc_TypeError, msg::kDictTypeArgs, t);
  return nullptr;
}
PyObject* dict_getitem(PyObject* cls, TypeArgs& a) {
  Ref spec = Ref::steal(dict_with_type_args(cls, a));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}

const kind::Dict& dict_of(PyObject* self) noexcept { return *as_spec(self)->engine.kind.get_if<kind::Dict>(); }
PyObject* dict_schema(PyObject* self) {
  const kind::Dict& d = dict_of(self);
  return Py_NewRef(d.has_schema() ? d.schema.get() : Py_None);
}
PyObject* dict_symbolic(PyObject* self) { return tri_to_py(dict_of(self).symbolic); }
PyObject* dict_auto_wrap(PyObject* self) { return PyBool_FromLong(dict_of(self).auto_wrap); }

PyMethodDef kDictMethods[] = {
    copy_row<SpecClassId::Dict>(),
    deepcopy_row<SpecClassId::Dict>(),
    from_json_row<SpecClassId::Dict>(),
    method_def<TypeArgs, kDictTypeArgsEntry, dict_with_type_args>(
        "with_type_args", METH_CLASS, "$cls", "A Dict spec of a schema, or of a key type and a value type."),
    method_def<TypeArgs, kDictTypeArgsEntry, dict_getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                           "Dict[str, V], Dict[K, V] or Dict[schema]."),
    {},
};
PyGetSetDef kDictGetSet[] = {
    skip_transform_row<SpecClassId::Dict>(),
    property_def<dict_schema, ReadHold>("schema", "The Schema of the entries, or None."),
    property_def<dict_symbolic, ReadHold>("symbolic",
                                          "True / False: stored as the host's symbolic dict / a plain dict; "
                                          "None when unset."),
    property_def<dict_auto_wrap, ReadHold>("auto_wrap",
                                           "Whether plain containers in positions without an annotation are "
                                           "wrapped."),
    {},
};
const PyType_Slot kDictSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(DictCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(DictCtor::vectorcall)},
    {Py_tp_methods, kDictMethods},
    {Py_tp_getset, kDictGetSet},
    {0, nullptr},
};
const ClassDef kDictClass{
    .name = "vorn_core._native.Dict",
    .doc = signature_doc(kDictCtor.sig, "Dict", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kDictSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Dict"); },
};

}  // namespace

VN_HOT PyTypeObject* dict_type() noexcept { return NativeClass<kDictClass>::type(); }

}  // namespace vn::typing::value_spec
