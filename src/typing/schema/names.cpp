/*
 * Gives the schema code its attribute reads and method calls by enumerator instead of by string.
 * Each helper asks name() for the interned string, which is kept in a process-wide slot, and
 * passes a failure on as nullptr or -1 with the error set.
 */
#include "names.hpp"

#include "../../ref.hpp"
#include "../../set_once.hpp"

namespace vn::typing::schema {

namespace {

constexpr const char* kTexts[] = {
    "key",        "value",         "origin",      "set_origin",  "enable_init",
    "validator",  "is_const",      "const_text",  "regex",       "match",
    "fast_apply_info", "is_eligible", "value_type", "_is_inherit_marker", "fields",
    "metadata",   "name",          "is_compatible", "keys",      "values",
    "items",      "deepcopy",
};
// Compares only the counts. The order must match the enum by hand: `is_const` is enumerator 6 and
// has to be text 6.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<size_t>(Name::kCount));

SetOnceObj g_names[static_cast<int>(Name::kCount)];

}  // namespace

PyObject* name(Name n) noexcept {
  int i = static_cast<int>(n);
  return interned(g_names[i], kTexts[i]);
}

PyObject* get_attr(PyObject* obj, Name n) noexcept {
  PyObject* attr = name(n);
  return attr ? PyObject_GetAttr(obj, attr) : nullptr;
}

PyObject* call_method(PyObject* obj, Name n) noexcept {
  PyObject* attr = name(n);
  return attr ? PyObject_CallMethodNoArgs(obj, attr) : nullptr;
}

PyObject* call_method(PyObject* obj, Name n, PyObject* arg) noexcept {
  PyObject* attr = name(n);
  return attr ? PyObject_CallMethodOneArg(obj, attr, arg) : nullptr;
}

int attr_truth(PyObject* obj, Name n) noexcept {
  Ref v = Ref::steal(get_attr(obj, n));
  return v ? PyObject_IsTrue(v.get()) : -1;
}

}  // namespace vn::typing::schema
