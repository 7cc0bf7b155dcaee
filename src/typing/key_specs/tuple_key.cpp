// TupleKey: one fixed tuple position, or any position.
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "messages.hpp"
#include "key_class.hpp"

namespace vn::typing::key_specs {

namespace {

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


PyObject* match(PyObject* self, KeyArg& a) {
  if (!PyLong_Check(a.key)) Py_RETURN_FALSE;
  TupleKeyObject* k = as_key(self);
  if (!k->has_index) Py_RETURN_TRUE;
  int64_t key;
  if (!to_int64(a.key, key)) return nullptr;
  return PyBool_FromLong(key == k->index);
}

// An unset index takes the base's (unset included); two set indices must agree.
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

int json_entries(PyObject* self, PyObject* d) noexcept {
  Index index;
  if (!read(self, HoldPolicy::Receiver, index)) return -1;
  return index ? set_int_entry(d, "index", *index) : 0;
}

PyObject* from_json(PyTypeObject* type, PyObject* json_value) noexcept {
  Index index;
  if (!json_opt_int(json_value, "index", index)) return nullptr;
  return make(type, index);
}

PyObject* copy(PyObject* self) noexcept {
  Index index;
  return read(self, HoldPolicy::Receiver, index) ? make(Py_TYPE(self), index) : nullptr;
}

int key_eq(PyObject* self, PyObject* other) noexcept {
  Index a, b;
  if (!read(self, HoldPolicy::Silent, a)) return 2;
  if (!is_tuple_key(other)) return 0;
  if (!read(other, HoldPolicy::Internal, b)) return -1;
  return a == b;
}

PyObject* get_index(PyObject* self) noexcept {
  TupleKeyObject* k = as_key(self);
  return k->has_index ? PyLong_FromLongLong(k->index) : Py_NewRef(Py_None);
}

struct TupleKeyClass : KeyClassDefaults {
  using Object = TupleKeyObject;
  static constexpr Text kName{"TupleKey"};
  static constexpr const char* kDoc =
      "TupleKey(index=None)\n--\n\nA key spec that accepts one tuple position, or any position.";
  using Ctor = key_specs::Ctor;
  using MatchHold = Reader;
  static constexpr const char* kMatchDoc = "Whether `key` is an int at the accepted position.";
  static constexpr const char* kExtendDoc = "Narrow `base`: return self, taking its index when unset.";
  static constexpr Text kCopyDoc{"A new key spec with the same index."};
  static constexpr KeyOps kOps{match, extend, render, json_entries, from_json, copy, key_eq};
  static constexpr std::array<PyGetSetDef, 1> kProperties{
      property_def<get_index, Reader>("index", "The position accepted (int), or None for any.")};
  template <const ClassDef& D>
  using Native = NativeClass<D, &TupleKeyObject::hold>;
};
using Class = KeyClass<TupleKeyClass>::Class;

PyObject* alloc_key(PyTypeObject* type) noexcept { return Class::alloc(type); }

}  // namespace

PyTypeObject* tuple_key_type() noexcept { return Class::type(); }
bool is_tuple_key(PyObject* obj) noexcept { return Class::exact(obj); }

PyObject* new_tuple_key(std::optional<int64_t> index) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make(t, index) : nullptr;
}

}  // namespace vn::typing::key_specs
