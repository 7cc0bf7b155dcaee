// StrKey: any string key, optionally only those a regular expression accepts
// at the start of the key.
#include "../../formatting/kvlist.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "../value_spec/engine/helpers.hpp"
#include "../value_spec/primitives.hpp"
#include "messages.hpp"
#include "surface.hpp"

namespace vn::typing::key_specs {

namespace {

constexpr const char* kSerializationKey = "vorn.typing.StrKey";

StrKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<StrKeyObject*>(o); }

// The pattern's source text (new str), or empty for no pattern; false with
// the error set (a source that is not a str is a TypeError).
bool pattern_source(PyObject* self, Ref& out) noexcept {
  return value_spec::regex_pattern_str(as_key(self)->regex.get(), out) == 0;
}

PyObject* make(PyTypeObject* type, Ref regex) noexcept {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) as_key(self)->regex = std::move(regex);
  return self;
}

PyObject* make_from(PyTypeObject* type, PyObject* regex) noexcept {
  Ref compiled;
  if (!value_spec::compile_regex(regex, compiled)) return nullptr;
  return make(type, std::move(compiled));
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

constexpr Entry<KeyArg> kMatch{"StrKey.match", kKeyArgs, 1};
PyObject* match(PyObject* self, KeyArg& a) {
  if (!PyUnicode_Check(a.key)) Py_RETURN_FALSE;
  PyObject* regex = as_key(self)->regex.get();
  if (!regex) Py_RETURN_TRUE;
  Ref m = Ref::steal(call_method(regex, Name::match, a.key));
  if (!m) return nullptr;
  return PyBool_FromLong(m.get() != Py_None);
}

constexpr Entry<BaseArg> kExtend{"StrKey.extend", kBaseArgs, 1};
PyObject* extend(PyObject* self, BaseArg& a) {
  int eq = PyObject_RichCompareBool(self, a.base, Py_EQ);
  if (eq < 0) return nullptr;
  if (!eq) return extend_reject(PyExc_KeyError, self, a.base, msg::kKeysDifferent), nullptr;
  return Py_NewRef(self);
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

constexpr Entry<NoArgs> kFormat{"StrKey.format", true, true};
PyObject* format(PyObject* self, NoArgs&, ParsedExtras&) { return render(self); }

constexpr Entry<NoArgs> kToJson{"StrKey.to_json", false, true};
PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras&) {
  Ref source;
  if (!pattern_source(self, source)) return nullptr;
  Ref d = Ref::steal(json_dict(kSerializationKey));
  if (!d || (source && PyDict_SetItemString(d.get(), "regex", source.get()) < 0)) return nullptr;
  return d.release();
}

constexpr Entry<JsonArg> kFromJson{"StrKey.from_json", kJsonArgs, 1, false, true};
PyObject* from_json(PyObject*, JsonArg& a, ParsedExtras&) {
  if (!require_dict(a.json_value)) return nullptr;
  Ref regex;
  if (from_json_field(a.json_value, "regex", regex) < 0) return nullptr;
  PyTypeObject* t = str_key_type();
  return t ? make_from(t, regex.get()) : nullptr;
}

PyObject* copy(PyObject* self, PyObject*) {
  return make(Py_TYPE(self), Ref::borrow(as_key(self)->regex.get()));
}

constexpr Entry<MemoArg> kDeepcopy{"StrKey.__deepcopy__", kMemoArgs, 1};
PyObject* deepcopy(PyObject* self, MemoArg&) { return copy(self, nullptr); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return compare_result(key_eq(self, other), op);
}

// hash(source), or hash(".*") without a pattern.
Py_hash_t hash(PyObject* self) {
  Ref source;
  if (!pattern_source(self, source)) return -1;
  if (!source && !(source = Ref::steal(PyUnicode_FromString(".*")))) return -1;
  return PyObject_Hash(source.get());
}

PyObject* get_is_const(PyObject*, void*) { Py_RETURN_FALSE; }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef kGetSet[] = {
    {"is_const", get_is_const, nullptr, "Whether the key spec accepts exactly one key.", nullptr},
    {"const_text", get_none, nullptr, "None: the key spec accepts more than one key.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    method_def<KeyArg, kMatch, match>("match", 0, "$self",
                                      "Whether `key` is a str the pattern accepts at its start."),
    method_def<BaseArg, kExtend, extend>("extend", 0, "$self",
                                         "Return self when it equals `base`; KeyError otherwise."),
    with_doc(method_def<NoArgs, kFormat, format>("format", 0, "$self", nullptr), kFormatDoc),
    with_doc(method_def<NoArgs, kToJson, to_json>("to_json", 0, "$self", nullptr), kToJsonDoc),
    with_doc(method_def<JsonArg, kFromJson, from_json>("from_json", METH_CLASS, "$cls", nullptr),
             kFromJsonDoc),
    {"__copy__", copy, METH_NOARGS, "__copy__($self)\n--\n\nA new key spec sharing the pattern."},
    method_def<MemoArg, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self", "A new key spec sharing the pattern."),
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

const OwnedRef kOwned[] = {{VN_OWNED(StrKeyObject, regex), "regex", "The compiled pattern, or None."}};

int init_class(PyTypeObject* t) noexcept { return init_key_class(t, kSerializationKey, false); }

const ClassDef kClass{.name = "vorn_core._native.StrKey",
                      .doc = "StrKey(regex=None)\n--\n\nA key spec that accepts string keys, "
                             "optionally only those a regular expression accepts at their start.",
                      .basicsize = sizeof(StrKeyObject),
                      .owned = kOwned,
                      .slots = kSlots,
                      .init_class = init_class};
using Class = NativeClass<kClass>;

}  // namespace

PyTypeObject* str_key_type() noexcept { return Class::type(); }
bool is_str_key(PyObject* obj) noexcept { return Class::exact(obj); }

}  // namespace vn::typing::key_specs
