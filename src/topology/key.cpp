// One key of a key path: string, integer or other object.
#include "key.hpp"

#include <charconv>
#include <cstring>

#include "../errors.hpp"
#include "../hot.hpp"
#include "../ref.hpp"

namespace vn::topology {

bool cmp_op_from_py(int py_op, CmpOp* out) noexcept {
  switch (py_op) {
    case Py_LT: *out = CmpOp::Lt; return true;
    case Py_LE: *out = CmpOp::Le; return true;
    case Py_GT: *out = CmpOp::Gt; return true;
    case Py_GE: *out = CmpOp::Ge; return true;
    case Py_EQ: *out = CmpOp::Eq; return true;
    default: return false;
  }
}

int cmp_op_to_py(CmpOp op) noexcept {
  switch (op) {
    case CmpOp::Lt: return Py_LT;
    case CmpOp::Le: return Py_LE;
    case CmpOp::Gt: return Py_GT;
    case CmpOp::Ge: return Py_GE;
    case CmpOp::Eq: return Py_EQ;
  }
  return Py_EQ;
}

namespace {

template <class T>
bool apply_three_way(CmpOp op, T c) noexcept {
  switch (op) {
    case CmpOp::Lt: return c < 0;
    case CmpOp::Le: return c <= 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Ge: return c >= 0;
    case CmpOp::Eq: return c == 0;
  }
  return false;
}

int python_cmp(const Key& a, const Key& b, int py_op) noexcept {
  Ref x = Ref::steal(a.to_object());
  Ref y = Ref::steal(b.to_object());
  if (!x || !y) return -1;
  Ref r = Ref::steal(PyObject_RichCompare(x.get(), y.get(), py_op));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The decimal text of an integer key, without allocation.
struct IntText {
  char buf[24];
  size_t len;
  explicit IntText(int64_t v) noexcept : len(std::to_chars(buf, buf + sizeof buf, v).ptr - buf) {}
  std::string_view view() const noexcept { return {buf, len}; }
};

}  // namespace

bool apply_ord(CmpOp op, std::string_view lhs, std::string_view rhs) noexcept {
  if (op == CmpOp::Eq) return lhs.size() == rhs.size() && std::memcmp(lhs.data(), rhs.data(), lhs.size()) == 0;
  // string_view compares through char_traits<char>, which orders bytes unsigned.
  return apply_three_way(op, lhs.compare(rhs));
}

bool apply_ord(CmpOp op, int64_t lhs, int64_t rhs) noexcept {
  return apply_three_way(op, lhs < rhs ? -1 : (lhs > rhs ? 1 : 0));
}

Key Key::of_int(int64_t v) noexcept {
  Key k;
  k.kind_ = Kind::Int;
  k.u_.i = v;
  return k;
}

Key Key::of_wide_str(PyObject* stolen_str) noexcept {
  // Caches the UTF-8 form in the str, so utf8() never fails later.
  if (!PyUnicode_AsUTF8AndSize(stolen_str, nullptr)) {
    Py_DECREF(stolen_str);
    return Key();
  }
  Key k;
  k.kind_ = Kind::Str;
  k.u_.obj = stolen_str;
  return k;
}

Key Key::of_other(PyObject* stolen) noexcept {
  Key k;
  k.u_.obj = stolen;
  return k;
}

VN_HOT Key Key::from_py(PyObject* value) noexcept {
  if (PyUnicode_Check(value)) {
    if (!PyUnicode_AsUTF8AndSize(value, nullptr)) {
      // A lone surrogate has no UTF-8 form: the key keeps the object itself.
      if (!swallow_error()) return Key();
      return of_other(Py_NewRef(value));
    }
    // A subclass instance is copied into a plain str with the same text.
    return of_str(PyUnicode_CheckExact(value) ? Py_NewRef(value) : PyUnicode_FromObject(value));
  }
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return of_int(v);
    if (overflow == 0 && !swallow_error()) return Key();
  }
  return of_other(Py_NewRef(value));
}

std::string_view Key::utf8_slow() const noexcept {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(u_.obj, &n);
  return {s, static_cast<size_t>(n)};
}

bool Key::str_equals(std::string_view text) const noexcept {
  return kind_ == Kind::Str && utf8() == text;
}

PyObject* Key::to_object() const noexcept {
  if (kind_ == Kind::Int) return PyLong_FromInt64(u_.i);
  return Py_NewRef(u_.obj);
}

void Key::str_form(std::string& out) const {
  if (kind_ == Kind::Int) {
    out.append(IntText(u_.i).view());
  } else {
    out.append(utf8());
  }
}

// An Other key indexes only when it holds True or False.
bool Key::bool_index(int64_t* out) const noexcept {
  if (u_.obj != Py_True && u_.obj != Py_False) return false;
  *out = u_.obj == Py_True ? 1 : 0;
  return true;
}

int Key::py_eq(const Key& a, const Key& b) noexcept {
  if (a.kind_ == Kind::Str && b.kind_ == Kind::Str) {
    return a.u_.obj == b.u_.obj || a.utf8() == b.utf8();
  }
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) return a.u_.i == b.u_.i;
  if (a.kind_ != Kind::Other && b.kind_ != Kind::Other) return 0;
  return python_cmp(a, b, Py_EQ);
}

int Key::wrapper_cmp(const Key& a, const Key& b, CmpOp op) noexcept {
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) return apply_ord(op, a.u_.i, b.u_.i);
  if (a.kind_ == Kind::Other || b.kind_ == Kind::Other) return python_cmp(a, b, cmp_op_to_py(op));
  // A Str against an Int orders by the integer's decimal text.
  if (a.kind_ == Kind::Str && b.kind_ == Kind::Str) return apply_ord(op, a.utf8(), b.utf8());
  if (a.kind_ == Kind::Int) return apply_ord(op, IntText(a.u_.i).view(), b.utf8());
  return apply_ord(op, a.utf8(), IntText(b.u_.i).view());
}

}  // namespace vn::topology
