// ConstStrKey: exactly one string key. Hashes like its text and compares
// equal to it, comparing UTF-8 bytes without building an object.
#include <string_view>

#include "../../errors.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "messages.hpp"
#include "key_class.hpp"

namespace vn::typing::key_specs {

namespace {

// Builds, compares and serialises a key spec that holds one piece of text. The constructor, the
// JSON rebuild, the copies and the native factory all end in make, which runs checked_text before
// it allocates, so a refused text leaves no half-made instance. Equality compares UTF-8 bytes
// through const_key_utf8, while match uses Python's own comparison on the text. Nothing here
// writes the text after make, so the methods read it without a hold.
ConstStrKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<ConstStrKeyObject*>(o); }

// The exact str the key keeps, after the '.' check and the UTF-8 check;
// nullptr with the error.
PyObject* checked_text(PyObject* text) noexcept {
  // A str subclass instance is converted to an exact str, so an overridden __eq__ or __hash__ of
  // that subclass plays no part in later lookups.
  Ref t = Ref::steal(PyUnicode_CheckExact(text) ? Py_NewRef(text) : PyUnicode_FromObject(text));
  if (!t) return nullptr;
  // The search answers an index, -1 for not found or -2 for an error. "a.b" gives 1 and is refused
  // with a KeyError; "ab" gives -1 and goes on to the encoding check.
  Py_ssize_t dot = PyUnicode_FindChar(t.get(), '.', 0, PyUnicode_GetLength(t.get()), 1);
  if (dot == -2) return nullptr;
  if (dot >= 0) {
    Ref m = Ref::steal(PyUnicode_FromFormat(msg::kDotInKey, t.get()));
    if (m) PyErr_SetObject(PyExc_KeyError, m.get());
    return nullptr;
  }
  // Encoding now makes a lone surrogate fail at construction. The str keeps its UTF-8 form, so
  // later calls of const_key_utf8 on the key's text find the bytes ready.
  return PyUnicode_AsUTF8AndSize(t.get(), nullptr) ? t.release() : nullptr;
}

PyObject* make(PyTypeObject* type, PyObject* text) noexcept {
  Ref t = Ref::steal(checked_text(text));
  if (!t) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self) as_key(self)->text = std::move(t);
  return self;
}

// Byte equality of the key's text with a str: 1 / 0, -1 with the error. A
// str without a UTF-8 form equals no key.
int text_equals(PyObject* self, PyObject* str) noexcept {
  std::string_view a, b;
  int r = const_key_utf8(as_key(self)->text.get(), a);
  // The other str is read only when the key's own text was readable; otherwise r already is the
  // answer, 0 for unequal or -1 for an error.
  if (r > 0) r = const_key_utf8(str, b);
  return r > 0 ? a == b : r;
}

// Subclasses of str are compared by their characters as well. An object of another type is plainly
// unequal (0), not NotImplemented (2).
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

PyObject* match(PyObject* self, KeyArg& a) {
  // Unlike key_eq, this lets the key's own __eq__ take part. A ConstStrKey given as the key
  // therefore matches when its text is the same, because str leaves the comparison to it.
  return bool_result(PyObject_RichCompareBool(as_key(self)->text.get(), a.key, Py_EQ));
}

PyObject* render(PyObject* self) { return Py_NewRef(as_key(self)->text.get()); }

int json_entries(PyObject* self, PyObject* d) noexcept {
  return PyDict_SetItemString(d, "text", as_key(self)->text.get());
}

PyObject* from_json(PyTypeObject* type, PyObject* json_value) noexcept {
  Ref text;
  int found = from_json_field(json_value, "text", text);
  if (found < 0) return nullptr;
  // The text has no default, so a JSON form without the entry is a KeyError.
  if (!found) {
    Ref m = Ref::steal(PyUnicode_FromFormat(msg::kMissingEntry, "text"));
    if (m) PyErr_SetObject(PyExc_KeyError, m.get());
    return nullptr;
  }
  // Tested before make so that a wrong entry raises the cast error, not the one
  // PyUnicode_FromObject would set.
  if (!PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return make(type, text.get());
}

// The stored text is an exact str that already passed the checks, so the new key shares the same
// str object.
PyObject* copy(PyObject* self) noexcept { return make(Py_TYPE(self), as_key(self)->text.get()); }

Py_hash_t hash(PyObject* self) { return PyObject_Hash(as_key(self)->text.get()); }

PyObject* get_text(PyObject* self) noexcept { return Py_NewRef(as_key(self)->text.get()); }

struct ConstStrKeyClass : KeyClassDefaults {
  using Object = ConstStrKeyObject;
  static constexpr Text kName{"ConstStrKey"};
  static constexpr const char* kDoc = "ConstStrKey(text)\n--\n\nA key spec that accepts exactly one string key.";
  using Ctor = key_specs::Ctor;
  static constexpr bool kConst = true;
  static constexpr bool kStrKey = true;
  static constexpr const char* kMatchDoc = "Whether `key` equals the text.";
  static constexpr const char* kExtendDoc = "Return self when it equals `base`; KeyError otherwise.";
  static constexpr const char* kConstTextDoc = "The one key accepted (str).";
  static constexpr Text kCopyDoc{"A new key spec with the same text."};
  static constexpr KeyOps kOps{match, extend_when_equal, render, json_entries, from_json, copy, key_eq};
  static constexpr auto const_text = get_text;
  // The qualifier is needed: inside the class the bare name would refer to the member being
  // declared, not to the function above.
  static constexpr auto hash = key_specs::hash;
  static constexpr std::array<PyGetSetDef, 1> kProperties{property_def<get_text>("text", "The key text.")};
  static constexpr OwnedRef kOwnedRows[] = {{VN_OWNED(ConstStrKeyObject, text)}};
  static constexpr std::span<const OwnedRef> kOwned{kOwnedRows};
  template <const ClassDef& D>
  using Native = NativeClass<D>;
};
using Class = KeyClass<ConstStrKeyClass>::Class;

}  // namespace

int const_key_utf8(PyObject* str, std::string_view& out) noexcept {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s) {
    out = std::string_view(s, static_cast<size_t>(n));
    return 1;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
  PyErr_Clear();
  return 0;
}

PyTypeObject* const_str_key_type() noexcept { return Class::type(); }
bool is_const_str_key(PyObject* obj) noexcept { return Class::exact(obj); }

PyObject* new_const_str_key(PyObject* text) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make(t, text) : nullptr;
}

}  // namespace vn::typing::key_specs
