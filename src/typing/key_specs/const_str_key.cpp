// ConstStrKey: exactly one string key. Hashes like its text and compares
// equal to it, comparing UTF-8 bytes without building an object.
#include <cstring>

#include "../../errors.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "messages.hpp"
#include "surface.hpp"

namespace vn::typing::key_specs {

namespace {

constexpr const char* kSerializationKey = "vorn.typing.ConstStrKey";

ConstStrKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<ConstStrKeyObject*>(o); }

// The exact str the key keeps, after the '.' check and the UTF-8 check;
// nullptr with the error.
PyObject* checked_text(PyObject* text) noexcept {
  Ref t = Ref::steal(PyUnicode_CheckExact(text) ? Py_NewRef(text) : PyUnicode_FromObject(text));
  if (!t) return nullptr;
  Py_ssize_t dot = PyUnicode_FindChar(t.get(), '.', 0, PyUnicode_GetLength(t.get()), 1);
  if (dot == -2) return nullptr;
  if (dot >= 0) {
    Ref m = Ref::steal(PyUnicode_FromFormat(msg::kDotInKey, t.get()));
    if (m) PyErr_SetObject(PyExc_KeyError, m.get());
    return nullptr;
  }
  return PyUnicode_AsUTF8AndSize(t.get(), nullptr) ? t.release() : nullptr;
}

PyObject* make(PyTypeObject* type, PyObject* text) noexcept {
  Ref t = Ref::steal(checked_text(text));
  if (!t) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self) as_key(self)->text = std::move(t);
  return self;
}

// Byte equality of the key's text with a str: 1 / 0, -1 with the error.
int text_equals(PyObject* self, PyObject* str) noexcept {
  Py_ssize_t na = 0, nb = 0;
  const char* a = PyUnicode_AsUTF8AndSize(as_key(self)->text.get(), &na);
  const char* b = PyUnicode_AsUTF8AndSize(str, &nb);
  if (!a || !b) return -1;
  return na == nb && std::memcmp(a, b, static_cast<size_t>(na)) == 0;
}

int key_eq(PyObject* self, PyObject* other) noexcept {
  if (PyUnicode_Check(other)) return text_equals(self, other);
  if (is_const_str_key(other)) return text_equals(self, as_key(other)->text.get());
  return 0;
}

struct TextArg {
  PyObject* text;
};
constexpr Arg<TextArg> kCtorArgs[] = {{{"text", true}, &TextArg::text}};
constexpr Entry<TextArg> kNew{"ConstStrKey.__new__", kCtorArgs, 1};

PyObject* construct(PyTypeObject* type, TextArg& a) {
  if (!PyUnicode_Check(a.text)) return raise_arg_cast_error("text", a.text, "str");
  return make(type, a.text);
}
using Ctor = Constructor<TextArg, kNew, construct>;

constexpr Entry<KeyArg> kMatch{"ConstStrKey.match", kKeyArgs, 1};
PyObject* match(PyObject* self, KeyArg& a) {
  return bool_result(PyObject_RichCompareBool(as_key(self)->text.get(), a.key, Py_EQ));
}

constexpr Entry<BaseArg> kExtend{"ConstStrKey.extend", kBaseArgs, 1};
PyObject* extend(PyObject* self, BaseArg& a) {
  int eq = PyObject_RichCompareBool(self, a.base, Py_EQ);
  if (eq < 0) return nullptr;
  if (!eq) return extend_reject(PyExc_KeyError, self, a.base, msg::kKeysDifferent), nullptr;
  return Py_NewRef(self);
}

PyObject* render(PyObject* self) { return Py_NewRef(as_key(self)->text.get()); }

constexpr Entry<NoArgs> kFormat{"ConstStrKey.format", true, true};
PyObject* format(PyObject* self, NoArgs&, ParsedExtras&) { return render(self); }

constexpr Entry<NoArgs> kToJson{"ConstStrKey.to_json", false, true};
PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras&) {
  Ref d = Ref::steal(json_dict(kSerializationKey));
  if (!d || PyDict_SetItemString(d.get(), "text", as_key(self)->text.get()) < 0) return nullptr;
  return d.release();
}

constexpr Entry<JsonArg> kFromJson{"ConstStrKey.from_json", kJsonArgs, 1, false, true};
PyObject* from_json(PyObject*, JsonArg& a, ParsedExtras&) {
  if (!require_dict(a.json_value)) return nullptr;
  Ref text;
  int found = from_json_field(a.json_value, "text", text);
  if (found < 0) return nullptr;
  if (!found) {
    Ref m = Ref::steal(PyUnicode_FromFormat(msg::kMissingEntry, "text"));
    if (m) PyErr_SetObject(PyExc_KeyError, m.get());
    return nullptr;
  }
  if (!PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return make(const_str_key_type(), text.get());
}

PyObject* copy(PyObject* self, PyObject*) { return make(Py_TYPE(self), as_key(self)->text.get()); }

constexpr Entry<MemoArg> kDeepcopy{"ConstStrKey.__deepcopy__", kMemoArgs, 1};
PyObject* deepcopy(PyObject* self, MemoArg&) { return copy(self, nullptr); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return compare_result(key_eq(self, other), op);
}

Py_hash_t hash(PyObject* self) { return PyObject_Hash(as_key(self)->text.get()); }

PyObject* get_is_const(PyObject*, void*) { Py_RETURN_TRUE; }
PyObject* get_text(PyObject* self, void*) { return Py_NewRef(as_key(self)->text.get()); }

PyGetSetDef kGetSet[] = {
    {"is_const", get_is_const, nullptr, "Whether the key spec accepts exactly one key.", nullptr},
    {"const_text", get_text, nullptr, "The one key accepted (str).", nullptr},
    {"text", get_text, nullptr, "The key text.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    method_def<KeyArg, kMatch, match>("match", 0, "$self", "Whether `key` equals the text."),
    method_def<BaseArg, kExtend, extend>("extend", 0, "$self",
                                         "Return self when it equals `base`; KeyError otherwise."),
    with_doc(method_def<NoArgs, kFormat, format>("format", 0, "$self", nullptr), kFormatDoc),
    with_doc(method_def<NoArgs, kToJson, to_json>("to_json", 0, "$self", nullptr), kToJsonDoc),
    with_doc(method_def<JsonArg, kFromJson, from_json>("from_json", METH_CLASS, "$cls", nullptr),
             kFromJsonDoc),
    {"__copy__", copy, METH_NOARGS, "__copy__($self)\n--\n\nA new key spec with the same text."},
    method_def<MemoArg, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self", "A new key spec with the same text."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(hash)},
    {Py_tp_str, reinterpret_cast<void*>(render)},
    {Py_tp_repr, reinterpret_cast<void*>(render)},
    {0, nullptr},
};

const OwnedRef kOwned[] = {{VN_OWNED(ConstStrKeyObject, text)}};

int init_class(PyTypeObject* t) noexcept { return init_key_class(t, kSerializationKey, true); }

const ClassDef kClass{.name = "vorn_core._native.ConstStrKey",
                      .doc = "ConstStrKey(text)\n--\n\nA key spec that accepts exactly one string key.",
                      .basicsize = sizeof(ConstStrKeyObject),
                      .owned = kOwned,
                      .slots = kSlots,
                      .init_class = init_class};
using Class = NativeClass<kClass>;

}  // namespace

PyTypeObject* const_str_key_type() noexcept { return Class::type(); }
bool is_const_str_key(PyObject* obj) noexcept { return Class::exact(obj); }

PyObject* new_const_str_key(PyObject* text) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make(t, text) : nullptr;
}

}  // namespace vn::typing::key_specs
