// Shared routines of the key specs and their registration.
#include "../key_specs.hpp"

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../registry.hpp"
#include "../../types.hpp"
#include "messages.hpp"
#include "surface.hpp"

namespace vn::typing::key_specs {

bool to_int64(PyObject* value, int64_t& out) noexcept {
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool arg_int64(const char* name, PyObject* value, int64_t& out) noexcept {
  if (to_int64(value, out)) return true;
  prefix_pending_type_error(name);
  return false;
}

PyObject* opt_int_text(std::optional<int64_t> v) noexcept {
  if (!v) return PyUnicode_FromString("None");
  return PyUnicode_FromFormat("%lld", static_cast<long long>(*v));
}

PyObject* json_dict(const char* serialization_key) noexcept { return json_head(serialization_key); }

int set_int_entry(PyObject* dict, const char* name, int64_t v) noexcept {
  Ref n = Ref::steal(PyLong_FromLongLong(v));
  return n ? PyDict_SetItemString(dict, name, n.get()) : -1;
}

bool require_dict(PyObject* json_value) noexcept {
  if (PyDict_Check(json_value)) return true;
  raise_cast_error(json_value, "dict");
  return false;
}

bool json_opt_int(PyObject* json_value, const char* name, std::optional<int64_t>& out) noexcept {
  Ref v;
  int found = from_json_field(json_value, name, v);
  if (found <= 0) return found == 0;
  int64_t n;
  if (!to_int64(v.get(), n)) return false;
  out = n;
  return true;
}

PyObject* compare_result(int eq, int op) noexcept {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (eq < 0) return nullptr;
  if (eq == 2) Py_RETURN_NOTIMPLEMENTED;
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

int init_key_class(PyTypeObject* type, const char* serialization_key, bool str_key) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(serialization_key));
  if (!key || set_class_attr(type, "__serialization_key__", key.get()) < 0) return -1;
  if (set_class_attr(type, "__vorn_formattable__", Py_True) < 0) return -1;
  return str_key ? set_class_attr(type, "__vorn_str_key__", Py_True) : 0;
}

PyObject* extend_when_equal(PyObject* self, BaseArg& a) noexcept {
  int eq = PyObject_RichCompareBool(self, a.base, Py_EQ);
  if (eq < 0) return nullptr;
  if (!eq) return extend_reject(PyExc_KeyError, self, a.base, msg::kKeysDifferent), nullptr;
  return Py_NewRef(self);
}

int extend_reject(PyObject* exc_type, PyObject* self, PyObject* base, const char* suffix) noexcept {
  Ref text = Ref::steal(PyUnicode_FromFormat(msg::kExtend, self, base, suffix));
  if (text) PyErr_SetObject(exc_type, text.get());
  return -1;
}

int from_json_field(PyObject* json_value, const char* name, Ref& out) noexcept {
  PyObject* v = nullptr;
  int r = PyDict_GetItemStringRef(json_value, name, &v);
  out = Ref::steal(v);
  return r;
}

}  // namespace vn::typing::key_specs

namespace vn {

int register_key_specs(PyObject* module) noexcept {
  using namespace typing::key_specs;
  PyTypeObject* types[] = {const_str_key_type(), str_key_type(), list_key_type(), tuple_key_type()};
  for (PyTypeObject* t : types) {
    if (!t || PyModule_AddType(module, t) < 0) return -1;
  }
  return 0;
}

}  // namespace vn
