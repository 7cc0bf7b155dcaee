// SymDict reads: the item read, get and the attribute fallback (inferential
// values resolved), the raw symbolic reads, and the iterators in schema order.
// Storage is read through the dict's own C-level operations only, so a
// subclass's overrides of the dict protocol never change what is seen.
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../messages.hpp"
#include "../../names.hpp"
#include "../../typing/key_specs.hpp"
#include "../../typing/value_spec/base.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// KeyError whose argument is `key` (a tuple key stays one argument).
PyObject* raise_key_error(PyObject* key) noexcept {
  Ref err = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, key));
  if (err) PyErr_SetRaisedException(err.release());
  return nullptr;
}

// The stored value under `key`, an inferential one resolved: 1 with `out`
// set, 0 when absent (an AttributeError of `infer()` counts so), -1.
int resolve_read(PyObject* d, PyObject* key, Ref& out) noexcept {
  PyObject* raw;
  int found = PyDict_GetItemRef(d, key, &raw);
  if (found <= 0) return found;
  out = Ref::steal(raw);
  int inferential = markers::is_inferential(raw);
  if (inferential <= 0) return inferential < 0 ? -1 : 1;
  out = Ref::steal(call_method(raw, Name::infer));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// A listed key no longer stored: the dict changed while it was read, which
// is reported as a dict walk reports it against the size noted at the start.
PyObject* changed_during_read(PyObject* d, Py_ssize_t size) noexcept {
  return internal_error(PyDict_GET_SIZE(d) != size ? ::vn::msg::kDictChangedSize : ::vn::msg::kDictKeysChanged);
}

// The raw values (or (key, value) pairs) for `keys`, each still stored; `size`
// is the dict's size when the read began.
PyObject* values_for(PyObject* d, PyObject* keys, bool pairs, Py_ssize_t size) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(keys);
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys, i);
    PyObject* value;
    int found = PyDict_GetItemRef(d, key, &value);
    if (found < 0) return nullptr;
    if (found == 0) return changed_during_read(d, size);
    PyObject* item = pairs ? PyTuple_Pack(2, key, value) : value;
    if (pairs) Py_DECREF(value);
    if (!item) return nullptr;
    PyList_SET_ITEM(out.get(), i, item);
  }
  return out.release();
}

enum class View { Keys, Values, Items };

// A list of the dict's keys, values or items: schema order when schemaful,
// else a snapshot of the storage.
PyObject* ordered(PyObject* d, View view) noexcept {
  Ref schema;
  if (schema_of(d, schema) < 0) return nullptr;
  if (!schema) {
    switch (view) {
      case View::Keys: return PyDict_Keys(d);
      case View::Values: return PyDict_Values(d);
      default: return PyDict_Items(d);
    }
  }
  Py_ssize_t size = PyDict_GET_SIZE(d);
  Ref keys = Ref::steal(schema_ordered_keys(d, schema.get()));
  if (!keys || view == View::Keys) return keys.release();
  return values_for(d, keys.get(), view == View::Items, size);
}

PyObject* iterate(PyObject* list) noexcept {
  Ref l = Ref::steal(list);
  return l ? PyObject_GetIter(l.get()) : nullptr;
}

// --- the Python surface ---

struct KeyArg {
  PyObject* key;
};
struct GetArgs {
  PyObject* key;
  PyObject* default_;
};
constexpr Arg<KeyArg> kKeyArgs[] = {{{"key", true}, &KeyArg::key}};
constexpr Arg<GetArgs> kGetArgs[] = {{{"key", true}, &GetArgs::key},
                                     {{"default", false, "None"}, &GetArgs::default_}};
constexpr Entry<GetArgs> kGet{"SymDict.get", kGetArgs, 2};
constexpr Entry<KeyArg> kHasAttr{"SymDict.sym_hasattr", kKeyArgs, 1};
constexpr Entry<KeyArg> kGetRaw{"SymDict._sym_getattr", kKeyArgs, 1};
constexpr Entry<NoArgs> kSymKeys{"SymDict.sym_keys"};
constexpr Entry<NoArgs> kSymValues{"SymDict.sym_values"};
constexpr Entry<NoArgs> kSymItems{"SymDict.sym_items"};

PyObject* get(PyObject* self, GetArgs& a) {
  Ref v;
  int found = resolve_read(self, a.key, v);
  if (found < 0) return nullptr;
  if (found) return v.release();
  return Py_NewRef(a.default_ ? a.default_ : Py_None);
}

PyObject* sym_hasattr(PyObject* self, KeyArg& a) {
  int found = PyDict_Contains(self, a.key);
  return found < 0 ? nullptr : PyBool_FromLong(found);
}

PyObject* sym_getattr_raw(PyObject* self, KeyArg& a) {
  PyObject* v;
  int found = PyDict_GetItemRef(self, a.key, &v);
  if (found < 0) return nullptr;
  return found ? v : raise_key_error(a.key);
}

template <View V>
PyObject* view_iter(PyObject* self, NoArgs&) {
  return iterate(ordered(self, V));
}

PyMethodDef kMethods[] = {
    method_def<GetArgs, kGet, get>("get", 0, "$self",
                                   "The value under `key`, an inferential value resolved; `default` when absent."),
    method_def<KeyArg, kHasAttr, sym_hasattr>("sym_hasattr", 0, "$self", "Whether `key` is stored."),
    method_def<KeyArg, kGetRaw, sym_getattr_raw>("_sym_getattr", 0, "$self",
                                                 "The value stored under `key`, as stored."),
    method_def<NoArgs, kSymKeys, view_iter<View::Keys>>("sym_keys", 0, "$self",
                                                        "An iterator over the keys, in schema order."),
    method_def<NoArgs, kSymValues, view_iter<View::Values>>(
        "sym_values", 0, "$self", "An iterator over the stored values, in schema order."),
    method_def<NoArgs, kSymItems, view_iter<View::Items>>(
        "sym_items", 0, "$self", "An iterator over (key, stored value) pairs, in schema order."),
};

}  // namespace

std::span<const PyMethodDef> read_methods() noexcept { return kMethods; }

PyObject* subscript(PyObject* self, PyObject* key) {
  Ref v;
  int found = resolve_read(self, key, v);
  if (found < 0) return nullptr;
  return found ? v.release() : raise_key_error(key);
}

VN_HOT PyObject* getattro(PyObject* self, PyObject* name) {
  PyObject* attr = PyObject_GenericGetAttr(self, name);
  if (attr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return attr;
  PyErr_Clear();
  PyObject* raw;
  int found = PyDict_GetItemRef(self, name, &raw);
  if (found < 0) return nullptr;
  if (found == 0) {
    return PyErr_Format(PyExc_AttributeError, msg::kNoAttribute, name, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  }
  Ref value = Ref::steal(raw);
  int inferential = markers::is_inferential(raw);
  if (inferential < 0) return nullptr;
  return inferential ? call_method(raw, Name::infer) : value.release();
}

VN_HOT int exact_spec_schema(PyObject* spec, Ref& out) noexcept {
  namespace vs = typing::value_spec;
  PyTypeObject* dict_spec = vs::dict_type();
  if (!dict_spec || Py_TYPE(spec) != dict_spec) return 0;
  vs::SpecObject* s = vs::as_spec(spec);
  // As the class's own `schema` property reads it.
  Hold h(s->hold, HoldMode::Light, HoldPolicy::Receiver);
  if (!h) return -1;
  const auto* payload = s->engine.kind.get_if<vs::kind::Dict>();
  if (!payload) return 0;
  out = payload->has_schema() ? Ref::borrow(payload->schema.get()) : Ref();
  return 1;
}

VN_HOT int schema_of(PyObject* d, Ref& out, bool* quiet, Ref* spec_out) noexcept {
  out.reset();
  Ref own;
  Ref& spec = spec_out ? *spec_out : own;
  {
    Hold h = light_read(d);
    if (!h) return -1;
    spec = Ref::borrow(state(d).value_spec.get());
  }
  if (!spec) return 0;
  int native = exact_spec_schema(spec.get(), out);
  if (native != 0) return native < 0 ? -1 : 0;
  if (quiet) *quiet = false;
  Ref schema = Ref::steal(get_attr(spec.get(), Name::schema));
  if (!schema) return -1;
  if (schema.get() != Py_None) out = std::move(schema);
  return 0;
}

int lenient_schema(PyObject* spec, Ref& out) noexcept {
  out.reset();
  if (!spec) return 0;
  out = Ref::steal(get_attr(spec, Name::schema));
  if (!out) return swallow_error() ? 0 : -1;
  if (out.get() == Py_None) out.reset();
  return 0;
}

PyObject* schema_ordered_keys(PyObject* d, PyObject* schema) noexcept {
  Ref result = Ref::steal(PyList_New(0));
  Ref seen = Ref::steal(PySet_New(nullptr));
  if (!result || !seen) return nullptr;
  Ref specs = Ref::steal(call_method(schema, Name::keys));
  Ref it = Ref::steal(specs ? PyObject_GetIter(specs.get()) : nullptr);
  if (!it) return nullptr;
  PyTypeObject* const_key = typing::key_specs::const_str_key_type();
  if (!const_key) return nullptr;
  while (Ref spec = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyObject_TypeCheck(spec.get(), const_key)) continue;
    int present = PyDict_Contains(d, spec.get());
    if (present < 0) return nullptr;
    if (!present) continue;
    Ref text = Ref::steal(get_attr(spec.get(), Name::text));
    if (!text || PyList_Append(result.get(), text.get()) < 0 || PySet_Add(seen.get(), text.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(seen.get()) >= PyDict_GET_SIZE(d)) return result.release();
  Ref keys = Ref::steal(PyDict_Keys(d));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    int listed = PySet_Contains(seen.get(), key);
    if (listed < 0 || (!listed && PyList_Append(result.get(), key) < 0)) return nullptr;
  }
  return result.release();
}

PyObject* sym_items(PyObject* d) noexcept { return iterate(ordered(d, View::Items)); }

PyObject* sym_items_list(PyObject* d) noexcept { return ordered(d, View::Items); }

}  // namespace vn::symbolic::sym_dict
