// TupleKey: one fixed tuple position, or any position.
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "messages.hpp"
#include "surface.hpp"

namespace vn::typing::key_specs {

namespace {

constexpr const char* kSerializationKey = "vorn.typing.TupleKey";

TupleKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<TupleKeyObject*>(o); }
HoldCounter& hold_of(PyObject* o) noexcept { return key_hold<TupleKeyObject>(o); }

using Index = std::optional<int64_t>;

// The index, read under a shared hold; false when the hold fails (the
// error is set unless the policy is Silent).
bool read(PyObject* self, HoldPolicy policy, Index& out) noexcept {
  SharedHold h(hold_of(self), policy);
  if (!h) return false;
  TupleKeyObject* k = as_key(self);
  out = k->has_index ? Index(k->index) : std::nullopt;
  return true;
}

// A blank instance of `type` (defined with the class below).
PyObject* alloc_key(PyTypeObject* type) noexcept;

PyObject* make(PyTypeObject* type, Index index) noexcept {
  PyObject* self = alloc_key(type);
  if (!self) return nullptr;
  TupleKeyObject* k = as_key(self);
  k->has_index = index.has_value();
  k->index = index.value_or(0);
  return self;
}

struct CtorArgs {
  PyObject* index;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"index", false, "None", true}, &CtorArgs::index}};
constexpr Entry<CtorArgs> kNew{"TupleKey.__new__", kCtorArgs, 1};

PyObject* construct(PyTypeObject* type, CtorArgs& a) {
  Index index;
  if (a.index) {
    int64_t v;
    if (!arg_int64("index", a.index, v)) return nullptr;
    index = v;
  }
  return make(type, index);
}
using Ctor = Constructor<CtorArgs, kNew, construct>;

using Reader = KeyReader<TupleKeyObject>;

constexpr Entry<KeyArg> kMatch{"TupleKey.match", kKeyArgs, 1};
PyObject* match(PyObject* self, KeyArg& a) {
  if (!PyLong_Check(a.key)) Py_RETURN_FALSE;
  TupleKeyObject* k = as_key(self);
  if (!k->has_index) Py_RETURN_TRUE;
  int64_t key;
  if (!to_int64(a.key, key)) return nullptr;
  return PyBool_FromLong(key == k->index);
}

// An unset index takes the base's (unset included); two set indices must agree.
constexpr Entry<BaseArg> kExtend{"TupleKey.extend", kBaseArgs, 1};
PyObject* extend(PyObject* self, BaseArg& a) {
  if (!is_tuple_key(a.base)) return extend_reject(PyExc_TypeError, self, a.base, msg::kIncompatibleType), nullptr;
  Index mine, base;
  if (!read(self, HoldPolicy::Internal, mine) || !read(a.base, HoldPolicy::Internal, base)) return nullptr;
  if (!mine) {
    ExclusiveHold h(hold_of(self), HoldPolicy::Internal);
    if (!h) return nullptr;
    as_key(self)->has_index = base.has_value();
    as_key(self)->index = base.value_or(0);
  } else if (base && *base != *mine) {
    return extend_reject(PyExc_KeyError, self, a.base, msg::kUnmatchedIndex), nullptr;
  }
  return Py_NewRef(self);
}

PyObject* render(PyObject* self) {
  Index index;
  if (!read(self, HoldPolicy::Receiver, index)) return nullptr;
  Ref text = Ref::steal(opt_int_text(index));
  return text ? PyUnicode_FromFormat(msg::kTupleKeyText, PyUnicode_AsUTF8(text.get())) : nullptr;
}

constexpr Entry<NoArgs> kFormat{"TupleKey.format", true, true};
PyObject* format(PyObject* self, NoArgs&, ParsedExtras&) { return render(self); }

constexpr Entry<NoArgs> kToJson{"TupleKey.to_json", false, true};
PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras&) {
  Index index;
  if (!read(self, HoldPolicy::Receiver, index)) return nullptr;
  Ref d = Ref::steal(json_dict(kSerializationKey));
  if (!d || (index && set_int_entry(d.get(), "index", *index) < 0)) return nullptr;
  return d.release();
}

constexpr Entry<JsonArg> kFromJson{"TupleKey.from_json", kJsonArgs, 1, false, true};
PyObject* from_json(PyObject*, JsonArg& a, ParsedExtras&) {
  if (!require_dict(a.json_value)) return nullptr;
  Index index;
  if (!json_opt_int(a.json_value, "index", index)) return nullptr;
  PyTypeObject* t = tuple_key_type();
  return t ? make(t, index) : nullptr;
}

PyObject* copy(PyObject* self, PyObject*) {
  Index index;
  return read(self, HoldPolicy::Receiver, index) ? make(Py_TYPE(self), index) : nullptr;
}

constexpr Entry<MemoArg> kDeepcopy{"TupleKey.__deepcopy__", kMemoArgs, 1};
PyObject* deepcopy(PyObject* self, MemoArg&) { return copy(self, nullptr); }

int key_eq(PyObject* self, PyObject* other) noexcept {
  Index a, b;
  if (!read(self, HoldPolicy::Silent, a)) return 2;
  if (!is_tuple_key(other)) return 0;
  if (!read(other, HoldPolicy::Internal, b)) return -1;
  return a == b;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return compare_result(key_eq(self, other), op);
}

PyObject* get_is_const(PyObject*) noexcept { Py_RETURN_FALSE; }
PyObject* get_none(PyObject*) noexcept { Py_RETURN_NONE; }
PyObject* get_index(PyObject* self) noexcept {
  TupleKeyObject* k = as_key(self);
  return k->has_index ? PyLong_FromLongLong(k->index) : Py_NewRef(Py_None);
}

PyGetSetDef kGetSet[] = {
    property_def<get_is_const>("is_const", "Whether the key spec accepts exactly one key."),
    property_def<get_none>("const_text", "None: the key spec accepts more than one key."),
    property_def<get_index, Reader>("index", "The position accepted (int), or None for any."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    method_def<KeyArg, kMatch, match, Reader>("match", 0, "$self",
                                                "Whether `key` is an int at the accepted position."),
    method_def<BaseArg, kExtend, extend>("extend", 0, "$self",
                                         "Narrow `base`: return self, taking its index when unset."),
    with_doc(method_def<NoArgs, kFormat, format>("format", 0, "$self", nullptr), kFormatDoc),
    with_doc(method_def<NoArgs, kToJson, to_json>("to_json", 0, "$self", nullptr), kToJsonDoc),
    with_doc(method_def<JsonArg, kFromJson, from_json>("from_json", METH_CLASS, "$cls", nullptr),
             kFromJsonDoc),
    {"__copy__", copy, METH_NOARGS, "__copy__($self)\n--\n\nA new key spec with the same index."},
    method_def<MemoArg, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self", "A new key spec with the same index."),
    {nullptr, nullptr, 0, nullptr},
};

// Equality without a hash: instances are unhashable.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_str, reinterpret_cast<void*>(render)},
    {Py_tp_repr, reinterpret_cast<void*>(render)},
    {0, nullptr},
};

int init_class(PyTypeObject* t) noexcept { return init_key_class(t, kSerializationKey, false); }

const ClassDef kClass{.name = "vorn_core._native.TupleKey",
                      .doc = "TupleKey(index=None)\n--\n\n"
                             "A key spec that accepts one tuple position, or any position.",
                      .basicsize = sizeof(TupleKeyObject),
                      .slots = kSlots,
                      .init_class = init_class};
using Class = NativeClass<kClass, &TupleKeyObject::hold>;

PyObject* alloc_key(PyTypeObject* type) noexcept { return Class::alloc(type); }

}  // namespace

PyTypeObject* tuple_key_type() noexcept { return Class::type(); }
bool is_tuple_key(PyObject* obj) noexcept { return Class::exact(obj); }

PyObject* new_tuple_key(std::optional<int64_t> index) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make(t, index) : nullptr;
}

}  // namespace vn::typing::key_specs
