// StrKey: any string key, optionally only those a regular expression accepts
// at the start of the key.
#include "../../formatting/kvlist.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "../value_spec/engine/helpers.hpp"
#include "../value_spec/primitives.hpp"
#include "../value_spec/regex_match.hpp"
#include "messages.hpp"
#include "key_class.hpp"

namespace vn::typing::key_specs {

namespace {

StrKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<StrKeyObject*>(o); }

// The pattern's source text (new str), or empty for no pattern; false with
// the error set (a source that is not a str is a TypeError).
bool pattern_source(PyObject* self, Ref& out) noexcept {
  return value_spec::regex_pattern_str(as_key(self)->regex.get(), out) == 0;
}

PyObject* alloc(PyTypeObject* type) noexcept;

// A key over the compiled pattern `regex` (empty: none) and its native
// matcher (empty: none).
PyObject* make(PyTypeObject* type, Ref regex, std::shared_ptr<const value_spec::NativeRegex> matcher) noexcept {
  PyObject* self = alloc(type);
  if (!self) return nullptr;
  as_key(self)->regex = std::move(regex);
  as_key(self)->matcher = std::move(matcher);
  return self;
}

// The key of `regex` (anything `re.compile` takes; falsy: none), with the
// native matcher the Str value spec takes for the same pattern.
PyObject* make_from(PyTypeObject* type, PyObject* regex) noexcept {
  Ref compiled;
  if (!value_spec::compile_regex(regex, compiled)) return nullptr;
  std::shared_ptr<const value_spec::NativeRegex> matcher;
  if (compiled && value_spec::native_regex_of(compiled.get(), matcher) < 0) return nullptr;
  return make(type, std::move(compiled), std::move(matcher));
}

int key_eq(PyObject* self, PyObject* other) noexcept {
  if (!is_str_key(other)) return 0;
  PyObject* a = as_key(self)->regex.get();
  PyObject* b = as_key(other)->regex.get();
  if (!a || !b) return !a && !b;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

struct RegexArg {
  PyObject* regex;
};
constexpr Arg<RegexArg> kCtorArgs[] = {{{"regex", false, "None"}, &RegexArg::regex}};
constexpr Entry<RegexArg> kNew{"StrKey.__new__", kCtorArgs, 1};
PyObject* construct(PyTypeObject* type, RegexArg& a) { return make_from(type, a.regex); }
using Ctor = Constructor<RegexArg, kNew, construct>;

// A str the pattern's native matcher covers is told by it, in time linear
// in the key, whatever the answer; any other pattern is asked.
PyObject* match(PyObject* self, KeyArg& a) {
  if (!PyUnicode_Check(a.key)) Py_RETURN_FALSE;
  const StrKeyObject* k = as_key(self);
  if (!k->regex) Py_RETURN_TRUE;
  int matched = value_spec::pattern_matches(k->regex.get(), k->matcher.get(), a.key);
  return matched < 0 ? nullptr : PyBool_FromLong(matched);
}

// kvlist_str([("regex", source or None, None)], label="StrKey").
PyObject* render(PyObject* self) {
  Ref source;
  if (!pattern_source(self, source)) return nullptr;
  Ref kvlist = Ref::steal(Py_BuildValue("[(sOO)]", "regex", source ? source.get() : Py_None, Py_None));
  Ref args = Ref::steal(kvlist ? PyTuple_Pack(1, kvlist.get()) : nullptr);
  Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "label", "StrKey"));
  if (!args || !kwargs) return nullptr;
  return formatting::call_kvlist_str(args.get(), kwargs.get());
}

int json_entries(PyObject* self, PyObject* d) noexcept {
  Ref source;
  if (!pattern_source(self, source)) return -1;
  return source ? PyDict_SetItemString(d, "regex", source.get()) : 0;
}

PyObject* from_json(PyTypeObject* type, PyObject* json_value) noexcept {
  Ref regex;
  if (from_json_field(json_value, "regex", regex) < 0) return nullptr;
  return make_from(type, regex.get());
}

PyObject* copy(PyObject* self) noexcept {
  return make(Py_TYPE(self), Ref::borrow(as_key(self)->regex.get()), as_key(self)->matcher);
}

// hash(source), or hash(".*") without a pattern.
Py_hash_t hash(PyObject* self) {
  Ref source;
  if (!pattern_source(self, source)) return -1;
  if (!source && !(source = Ref::steal(PyUnicode_FromString(".*")))) return -1;
  return PyObject_Hash(source.get());
}


struct StrKeyClass : KeyClassDefaults {
  using Object = StrKeyObject;
  static constexpr Text kName{"StrKey"};
  static constexpr const char* kDoc =
      "StrKey(regex=None)\n--\n\nA key spec that accepts string keys, "
      "optionally only those a regular expression accepts at their start.";
  using Ctor = key_specs::Ctor;
  static constexpr const char* kMatchDoc = "Whether `key` is a str the pattern accepts at its start.";
  static constexpr const char* kExtendDoc = "Return self when it equals `base`; KeyError otherwise.";
  static constexpr Text kCopyDoc{"A new key spec sharing the pattern."};
  static constexpr KeyOps kOps{match, extend_when_equal, render, json_entries, from_json, copy, key_eq};
  static constexpr auto hash = key_specs::hash;
  static constexpr OwnedRef kOwnedRows[] = {{VN_OWNED(StrKeyObject, regex), "regex", "The compiled pattern, or None."}};
  static constexpr std::span<const OwnedRef> kOwned{kOwnedRows};
  template <const ClassDef& D>
  using Native = NativeClass<D, &StrKeyObject::matcher>;
};
using Class = KeyClass<StrKeyClass>::Class;

PyObject* alloc(PyTypeObject* type) noexcept { return Class::alloc(type); }

}  // namespace

PyTypeObject* str_key_type() noexcept { return Class::type(); }
bool is_str_key(PyObject* obj) noexcept { return Class::exact(obj); }

}  // namespace vn::typing::key_specs
