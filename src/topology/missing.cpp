// The absent-value marker class and its canonical instance.
#include "missing.hpp"

#include "../entry.hpp"
#include "../hot.hpp"
#include "../names.hpp"
#include "../ref.hpp"
#include "../set_once.hpp"
#include "../types.hpp"

namespace vn::topology {

namespace {

// Defines a stateless Python marker type whose instances are interchangeable: they share one text
// and one hash, and compare equal to each other. Construction, copying and JSON loading go through
// new_instance and yield fresh objects, while missing_singleton builds one instance on first use
// and keeps it in g_singleton. Equality, not identity, is therefore how to recognise a missing
// value. The type object must exist before an instance is allocated.
constexpr const char* kText = "MISSING_VALUE";
// Shared by to_json and the __serialization_key__ class attribute, so the two cannot drift apart.
constexpr const char* kSerializationKey = "vorn.topology._missing.MissingValue";
// The reported module name followed directly by the class name.
constexpr const char* kHashSource = "vorn.topology._missingMissingValue";

SetOnceObj g_singleton;
SetOnceValue<Py_hash_t> g_hash;  // 0 means not computed yet

// Returns a new reference, or nullptr with the error set. missing_type() must be non-null here,
// since PyType_GenericAlloc dereferences it.
PyObject* new_instance() noexcept { return PyType_GenericAlloc(missing_type(), 0); }

constexpr Entry<NoArgs> kNew{"MissingValue"};

PyObject* construct_bound(PyTypeObject*, NoArgs&) { return new_instance(); }
using Ctor = Constructor<NoArgs, kNew, construct_bound>;

PyObject* missing_text(PyObject*) { return PyUnicode_FromString(kText); }

// Hashes a fixed string once and caches the result, so equal instances hash equally. Python seeds
// str hashes per process by default, so the value should not be persisted.
Py_hash_t missing_hash(PyObject*) {
  if (Py_hash_t h = g_hash.get()) return h;
  Ref s = Ref::steal(PyUnicode_FromString(kHashSource));
  if (!s) return -1;
  Py_hash_t h = PyObject_Hash(s.get());
  // -1 is Python's error signal and must not reach the cache.
  if (h == -1) return -1;
  g_hash.offer(h);
  return g_hash.get();
}

// Ordering operators get NotImplemented. For equality, self may be a subclass instance but other
// must have exactly this type: two separate MissingValue() objects give True for == and False for
// !=, and comparing with None gives the reverse.
PyObject* missing_richcompare(PyObject* self, PyObject* other, int op) {
  if (!PyObject_TypeCheck(self, missing_type())) Py_RETURN_NOTIMPLEMENTED;
  bool same = Py_TYPE(other) == missing_type();
  if (op == Py_EQ) return PyBool_FromLong(same);
  if (op == Py_NE) return PyBool_FromLong(!same);
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* m_copy(PyObject*, PyObject*) { return new_instance(); }

// Produces (type, ()), so unpickling calls the type without arguments and gets a new instance, not
// the singleton.
PyObject* m_reduce(PyObject* self, PyObject*) {
  return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// Whatever the flags, the text is the same.
constexpr Entry<NoArgs> kFormat{"MissingValue.format", true, true};
// missing_text ignores its argument, which is why nullptr can be passed.
PyObject* m_format(PyObject*, NoArgs&, ParsedExtras&) { return missing_text(nullptr); }

struct MemoArgs {
  PyObject* memo;
};
constexpr Arg<MemoArgs> kMemoArgs[] = {{{"_memo", true}, &MemoArgs::memo}};
constexpr Entry<MemoArgs> kDeepcopy{"MissingValue.__deepcopy__", kMemoArgs, 1};
// The memo is accepted for the copy protocol but is neither read nor updated.
PyObject* m_deepcopy(PyObject*, MemoArgs&) { return new_instance(); }

constexpr Entry<NoArgs> kToJson{"MissingValue.to_json", false, true};
PyObject* m_to_json(PyObject*, NoArgs&, ParsedExtras&) {
  return json_head(kSerializationKey);
}

struct JsonArgs {
  PyObject* json_value;
};
constexpr Arg<JsonArgs> kJsonArgs[] = {{{"_json_value", true}, &JsonArgs::json_value}};
constexpr Entry<JsonArgs> kFromJson{"MissingValue.from_json", kJsonArgs, 1, false, true};
// The JSON value is not inspected, because an instance has no state to restore.
PyObject* m_from_json(PyObject*, JsonArgs&, ParsedExtras&) { return new_instance(); }

PyMethodDef kMethods[] = {
    method_def<NoArgs, kFormat, m_format>("format", 0, "$self, /",
                                          "The text MISSING_VALUE, whatever the flags."),
    noargs_def<m_copy>("__copy__", "__copy__($self, /)\n--\n\nA new missing value."),
    method_def<MemoArgs, kDeepcopy, m_deepcopy>("__deepcopy__", 0, "$self, /", "A new missing value."),
    noargs_def<m_reduce>("__reduce__", "__reduce__($self, /)\n--\n\n"),
    method_def<NoArgs, kToJson, m_to_json>("to_json", 0, "$self, /", "The JSON form {\"_type\": ...}."),
    method_def<JsonArgs, kFromJson, m_from_json>("from_json", METH_CLASS, "$cls, /", "A new missing value."),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    slot_def<Py_tp_repr, missing_text>(),
    slot_def<Py_tp_str, missing_text>(),
    slot_def<Py_tp_hash, missing_hash>(),
    slot_def<Py_tp_richcompare, missing_richcompare>(),
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Returns -1 with the error set on failure.
int init_class_attrs(PyTypeObject* t) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(kSerializationKey));
  if (!key) return -1;
  if (set_class_attr(t, "__vorn_formattable__", Py_True) < 0) return -1;
  return set_class_attr(t, "__serialization_key__", key.get());
}

// Turns the borrowed singleton into the new reference a Python function must return; Py_XNewRef
// lets nullptr through on failure.
PyObject* singleton_fn(PyObject*, PyObject*) { return Py_XNewRef(missing_singleton()); }

PyMethodDef kSingletonDef[] = {
    noargs_def<singleton_fn>("missing_value_singleton",
                             "missing_value_singleton()\n--\n\nThe process-wide canonical missing value."),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kMissingClass{
    .name = "vorn.topology._missing.MissingValue",
    .doc = "MissingValue()\n--\n\nValue placeholder for an unassigned symbolic field.",
    .basicsize = sizeof(PyObject),
    .slots = kSlots,
    .init_class = init_class_attrs,
};

using MissingClass = NativeClass<kMissingClass>;

}  // namespace

VN_HOT PyTypeObject* missing_type() noexcept { return MissingClass::type(); }

// The type is checked before allocating because new_instance does not check it. The result comes
// from offer, as s has been moved from by then.
PyObject* missing_singleton() noexcept {
  if (PyObject* s = g_singleton.get()) return s;
  if (!missing_type()) return nullptr;
  Ref s = Ref::steal(new_instance());
  if (!s) return nullptr;
  return g_singleton.offer(std::move(s));
}

int register_missing_class(PyObject* module) noexcept { return MissingClass::add_to(module); }

int register_missing_singleton_fn(PyObject* module) noexcept {
  return PyModule_AddFunctions(module, kSingletonDef);
}

}  // namespace vn::topology
