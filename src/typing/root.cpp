// Small shared routines of the typing side: bridge accessors, predicates, memo helpers.
#include "root.hpp"

#include "../errors.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "../ref.hpp"
#include "bridge.hpp"

namespace vn::typing {

namespace {

int bool_result(PyObject* result) noexcept {
  if (!result) return -1;
  Ref r = Ref::steal(result);
  if (!PyBool_Check(result)) {
    raise_cast_error(result, "bool");
    return -1;
  }
  return result == Py_True;
}

int call_bool_handle(BridgeSlot slot, PyObject* a, PyObject* b) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  PyObject* args[2] = {a, b};
  return bool_result(PyObject_Vectorcall((*br)[slot], args, b ? 2 : 1, nullptr));
}

PyObject* id_key(PyObject* obj) noexcept { return PyLong_FromVoidPtr(obj); }

}  // namespace

int is_missing(PyObject* value) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  PyObject* missing = br->missing_type();
  // For a class whose metaclass is `type` and a value of exactly one of the
  // common builtin scalar classes (whose `__class__`, which the
  // interpreter's test would read, is that class), the test is the
  // subclass test alone.
  PyTypeObject* t = Py_TYPE(value);
  if ((value == Py_None || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type) &&
      PyType_CheckExact(missing))
    return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(missing));
  return PyObject_IsInstance(value, missing);
}

PyObject* fresh_missing() noexcept {
  const TypingBridge* br = bridge();
  return br ? PyObject_CallNoArgs(br->missing_type()) : nullptr;
}

int callable_eq(PyObject* a, PyObject* b) noexcept { return call_bool_handle(BridgeSlot::callable_eq, a, b); }
int call_is_generic(PyObject* t) noexcept { return call_bool_handle(BridgeSlot::is_generic, t, nullptr); }
int call_is_instance(PyObject* v, PyObject* t) noexcept { return call_bool_handle(BridgeSlot::is_instance, v, t); }
int call_is_subclass(PyObject* a, PyObject* b) noexcept { return call_bool_handle(BridgeSlot::is_subclass, a, b); }

PyObject* call_to_json(PyObject* value, PyObject* kwargs) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, value));
  return args ? PyObject_Call(br->to_json(), args.get(), kwargs) : nullptr;
}

std::string message_on_path(std::string_view message, std::string_view path) {
  std::string s;
  s.reserve(message.size() + path.size() + 8);
  s.append(message).append(" (path=").append(path).append(")");
  return s;
}

PyTypeObject* const* any_fast_scalar_types() noexcept {
  static PyTypeObject* const types[kAnyFastScalarCount] = {
      &PyLong_Type, &PyUnicode_Type, &PyFloat_Type,  &PyBool_Type,     Py_TYPE(Py_None),
      &PyBytes_Type, &PyTuple_Type,  &PySet_Type,    &PyFrozenSet_Type};
  return types;
}

bool is_any_fast_type(PyObject* value, bool containers) noexcept {
  if (value == Py_None) return true;
  PyTypeObject* t = Py_TYPE(value);
  for (int i = 0; i < kAnyFastScalarCount; ++i) {
    if (any_fast_scalar_types()[i] == t) return true;
  }
  return containers && (t == &PyDict_Type || t == &PyList_Type);
}

int is_custom_typing(PyObject* v) noexcept {
  return type_has_attr(v, Name::dunder_vorn_custom_typing);
}
int is_maybe_partial(PyObject* v) noexcept {
  return type_has_attr(v, Name::dunder_vorn_maybe_partial);
}
int is_copy_if_default(PyObject* v) noexcept {
  return type_has_attr(v, Name::dunder_vorn_copy_if_default);
}

int read_sym_partial(PyObject* obj) noexcept {
  if (PartialProbeFn probe = partial_probe()) {
    Tri t = probe(obj);
    if (t != Tri::Undecided) return static_cast<int>(t);
  }
  return attr_truth(obj, Name::sym_partial);
}

bool is_plain_value_type(PyObject* t) noexcept {
  if (!PyTuple_Check(t)) return Py_IS_TYPE(t, &PyType_Type);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
    if (!Py_IS_TYPE(PyTuple_GET_ITEM(t, i), &PyType_Type)) return false;
  }
  return true;
}

bool is_primitive_value_type(PyObject* t) noexcept {
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  return tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyUnicode_Type || tp == &PyBool_Type;
}

bool py_repr(PyObject* obj, std::string& out) noexcept {
  Ref r = Ref::steal(PyObject_Repr(obj));
  if (!r) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (!s) return false;
  return guarded(false, [&] {
    out.assign(s, static_cast<size_t>(n));
    return true;
  });
}

PyObject* deepcopy_memo_hit(PyObject* memo, PyObject* obj) noexcept {
  if (!PyDict_Check(memo)) return nullptr;
  Ref key = Ref::steal(id_key(obj));
  if (!key) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(memo, key.get(), &found) < 0) return nullptr;
  return found;
}

int deepcopy_memo_register(PyObject* memo, PyObject* obj, PyObject* copy) noexcept {
  if (!PyDict_Check(memo)) return 0;
  Ref key = Ref::steal(id_key(obj));
  if (!key || PyDict_SetItem(memo, key.get(), copy) < 0) return -1;
  Ref memo_key = Ref::steal(id_key(memo));
  if (!memo_key) return -1;
  PyObject* keep = nullptr;
  if (PyDict_GetItemRef(memo, memo_key.get(), &keep) < 0) return -1;
  Ref keep_ref = Ref::steal(keep);
  if (keep) {
    // One argument as it is: a tuple object is kept whole, not spread.
    Ref r = Ref::steal(call_method(keep, Name::append, obj));
    return r ? 0 : -1;
  }
  Ref list = Ref::steal(PyList_New(1));
  if (!list) return -1;
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(obj));
  return PyDict_SetItem(memo, memo_key.get(), list.get());
}

int spec_storage(PyObject* value_spec, bool fallback) noexcept {
  Ref v = Ref::steal(get_attr(value_spec, Name::symbolic));
  if (!v) return swallow_error() ? fallback : -1;
  if (!PyBool_Check(v.get())) return fallback;
  return v.get() == Py_True;
}

}  // namespace vn::typing
