// The KeyPath object: its lifecycle, construction, the native entries other
// subsystems call, and the type itself.
#include "keypath.hpp"

#include <new>

#include "../args.hpp"
#include "../errors.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"
#include "../types.hpp"
#include "keypath_entries.hpp"

namespace vn::topology {

namespace {

constexpr const char* kNotEquivalent = "%R is not a valid KeyPath equivalence.";

SetOnceObj g_type;

void dealloc(PyObject* self) {
  KeyPath* p = KeyPath::cast(self);
  PyTypeObject* tp = Py_TYPE(self);
  p->keys.~KeyList();
  p->text.~Ref();
  p->hold.~HoldCounter();
  tp->tp_free(self);
  Py_DECREF(tp);
}

bool push_key(KeyList& keys, PyObject* value) {
  Key k = Key::from_py(value);
  if (!k) return false;
  keys.push_back(std::move(k));
  return true;
}

// A list or tuple adds one key per element; anything else is one key.
bool add_keys(KeyList& keys, PyObject* key_or_list) {
  bool list = PyList_Check(key_or_list);
  if (!list && !PyTuple_Check(key_or_list)) return push_key(keys, key_or_list);
  // Key::from_py runs no Python code, so the sequence cannot change meanwhile.
  Py_ssize_t n = list ? PyList_GET_SIZE(key_or_list) : PyTuple_GET_SIZE(key_or_list);
  keys.reserve(keys.size() + static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GET_ITEM(key_or_list, i) : PyTuple_GET_ITEM(key_or_list, i);
    if (!push_key(keys, item)) return false;
  }
  return true;
}

bool copy_parent_keys(PyObject* parent, KeyList& keys) {
  KeyPath* p = KeyPath::cast(parent);
  SharedHold h(p->hold, HoldPolicy::Internal);
  if (!h) return false;
  keys.reserve(p->keys.size() + 1);
  keys = p->keys;
  return true;
}

PyObject* construct(PyObject* key, PyObject* parent) {
  KeyList keys;
  if (parent && parent != Py_None) {
    if (!KeyPath::check(parent)) return raise_arg_cast_error("parent", parent, "KeyPath");
    if (!copy_parent_keys(parent, keys)) return nullptr;
  }
  if (key && key != Py_None && !add_keys(keys, key)) return nullptr;
  return KeyPath::make(std::move(keys));
}

const Param kCtorParams[] = {{"key_or_key_list", false}, {"parent", false}};
const Signature kCtorSig{"KeyPath", kCtorParams, 2, 2};

PyObject* vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kCtorSig, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
  return construct(a[0], a[1]);
}

PyObject* tp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!parse_args_tuple(kCtorSig, args, kwargs, a)) return nullptr;
  return construct(a[0], a[1]);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("KeyPath(key_or_key_list=None, parent=None)\n--\n\n"
                                  "The path of keys from the root of a tree to one node.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(vectorcall)},
    {Py_tp_repr, reinterpret_cast<void*>(keypath_entries::text)},
    {Py_tp_str, reinterpret_cast<void*>(keypath_entries::text)},
    {Py_tp_hash, reinterpret_cast<void*>(keypath_entries::hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(keypath_entries::richcompare)},
    {Py_nb_add, reinterpret_cast<void*>(keypath_entries::add)},
    {Py_nb_subtract, reinterpret_cast<void*>(keypath_entries::subtract)},
    {Py_nb_bool, reinterpret_cast<void*>(keypath_entries::truth)},
    {Py_sq_length, reinterpret_cast<void*>(keypath_entries::length)},
    {Py_tp_methods, keypath_entries::kMethods},
    {Py_tp_getset, keypath_entries::kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec{"vorn_core._native.KeyPath", sizeof(KeyPath), 0,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

int init_class_attrs(PyTypeObject* t) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(kKeyPathSerializationKey));
  if (!key) return -1;
  if (set_class_attr(t, "__vorn_formattable__", Py_True) < 0) return -1;
  return set_class_attr(t, "__serialization_key__", key.get());
}

PyObject* path_from_str(PyObject* value) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(value, &n);
  if (!u) return nullptr;
  KeyList keys;
  std::string_view text(u, static_cast<size_t>(n));
  if (n == 0 || text.find_first_of(".[]") != std::string_view::npos) {
    if (!KeyPath::scan(value, keys)) return nullptr;
  } else if (!push_key(keys, value)) {
    return nullptr;
  }
  return KeyPath::make(std::move(keys));
}

}  // namespace

PyTypeObject* KeyPath::type() noexcept {
  if (PyObject* t = g_type.get()) return reinterpret_cast<PyTypeObject*>(t);
  Ref t = Ref::steal(PyType_FromSpec(&kSpec));
  if (!t || init_class_attrs(reinterpret_cast<PyTypeObject*>(t.get())) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(g_type.offer(std::move(t)));
}

PyObject* KeyPath::make(KeyList&& keys) noexcept {
  PyTypeObject* t = type();
  if (!t) return nullptr;
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) return nullptr;
  KeyPath* p = cast(o);
  new (&p->keys) KeyList(std::move(keys));
  new (&p->text) Ref();
  new (&p->hold) HoldCounter();
  return o;
}

PyObject* KeyPath::from_value_inner(PyObject* value) noexcept {
  if (check(value)) return Py_NewRef(value);
  if (PyUnicode_Check(value)) return path_from_str(value);
  if (PyLong_Check(value)) {
    KeyList keys;
    if (!push_key(keys, value)) return nullptr;
    return make(std::move(keys));
  }
  return PyErr_Format(PyExc_ValueError, kNotEquivalent, value);
}

PyObject* child_key_path(PyObject* key, PyObject* parent) noexcept {
  bool no_parent = !parent || parent == Py_None;
  if (PyList_Check(key) || PyTuple_Check(key) || !(no_parent || KeyPath::check(parent))) {
    PyTypeObject* t = KeyPath::type();
    if (!t) return nullptr;
    PyObject* args[2] = {key, no_parent ? Py_None : parent};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(t), args, 2, nullptr);
  }
  KeyList keys;
  if (!no_parent && !copy_parent_keys(parent, keys)) return nullptr;
  if (key != Py_None && !push_key(keys, key)) return nullptr;
  return KeyPath::make(std::move(keys));
}

PathEq keypaths_eq(PyObject* a, PyObject* b) noexcept {
  if (!KeyPath::check(a) || !KeyPath::check(b)) return PathEq::Undecided;
  KeyPath* x = KeyPath::cast(a);
  KeyPath* y = KeyPath::cast(b);
  SharedHold hx(x->hold, HoldPolicy::Internal);
  if (!hx) return PathEq::Error;
  SharedHold hy(y->hold, HoldPolicy::Internal);
  if (!hy) return PathEq::Error;
  size_t n = x->keys.size();
  if (n != y->keys.size()) return PathEq::Unequal;
  for (size_t i = 0; i < n; ++i) {
    int r = Key::py_eq(x->keys[i], y->keys[i]);
    if (r < 0) return PathEq::Error;
    if (r == 0) return PathEq::Unequal;
  }
  return PathEq::Equal;
}

int register_keypath(PyObject* module) noexcept { return add_type(module, KeyPath::type()); }

}  // namespace vn::topology
