// The interned-name table: the texts of the names and their set-once cells.
#include "names.hpp"
#include "hot.hpp"

#include <utility>

namespace vn {

namespace {

#define VN_NAME_TEXT(x) #x,
#define VN_DUNDER_TEXT(x) "__" #x "__",
#define VN_TEXT_TEXT(id, text) text,
constexpr const char* kTexts[] = {VN_NAMES(VN_NAME_TEXT, VN_DUNDER_TEXT, VN_TEXT_TEXT)};
#undef VN_NAME_TEXT
#undef VN_DUNDER_TEXT
#undef VN_TEXT_TEXT
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<size_t>(Name::kCount));

SetOnceObj g_cells[static_cast<size_t>(Name::kCount)];

}  // namespace

const char* text_of(Name n) noexcept { return kTexts[static_cast<size_t>(n)]; }

VN_HOT PyObject* interned(Name n) noexcept {
  size_t i = static_cast<size_t>(n);
  return interned(g_cells[i], kTexts[i]);
}

PyObject* get_attr(PyObject* obj, Name n) noexcept {
  PyObject* s = interned(n);
  return s ? PyObject_GetAttr(obj, s) : nullptr;
}

PyObject* call_method(PyObject* obj, Name n) noexcept {
  PyObject* s = interned(n);
  return s ? PyObject_CallMethodNoArgs(obj, s) : nullptr;
}

PyObject* call_method(PyObject* obj, Name n, PyObject* arg) noexcept {
  PyObject* s = interned(n);
  return s ? PyObject_CallMethodOneArg(obj, s, arg) : nullptr;
}

int attr_truth(PyObject* obj, Name n) noexcept {
  Ref v = Ref::steal(get_attr(obj, n));
  return v ? PyObject_IsTrue(v.get()) : -1;
}

int has_attr(PyObject* obj, Name n, Ref* out) noexcept {
  PyObject* s = interned(n);
  if (!s) return -1;
  PyObject* found = nullptr;
  int r = PyObject_GetOptionalAttr(obj, s, &found);
  Ref attr = Ref::steal(found);
  if (out) *out = std::move(attr);
  return r;
}

int set_item(PyObject* dict, Name n, PyObject* value) noexcept {
  PyObject* s = interned(n);
  return s ? PyDict_SetItem(dict, s, value) : -1;
}

PyObject* json_head(PyObject* type_key) noexcept {
  Ref d = Ref::steal(PyDict_New());
  if (!d || set_item(d.get(), Name::_type, type_key) < 0) return nullptr;
  return d.release();
}

PyObject* json_head(const char* type_key) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(type_key));
  return key ? json_head(key.get()) : nullptr;
}

namespace detail {

PyObject* make_names_tuple(SetOnceObj& cell, const Name* names, int n) noexcept {
  Ref t = Ref::steal(PyTuple_New(n));
  if (!t) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* s = interned(names[i]);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(t.get(), i, Py_NewRef(s));
  }
  return cell.offer(std::move(t));
}

}  // namespace detail

}  // namespace vn
