// Root indents, thresholds and length limits read as machine integers when possible.
#include "levels.hpp"

#include <algorithm>

#include "../errors.hpp"
#include "../ref.hpp"
#include "../set_once.hpp"

namespace vn::formatting {

namespace {

SetOnceObj g_two_spaces;
// Indentation texts of the shallow levels, made once each.
constexpr int kCachedLevels = 32;
SetOnceObj g_indents[kCachedLevels];

PyObject* spaces(Py_ssize_t n) noexcept {
  PyObject* s = PyUnicode_New(n, 127);
  if (s) std::fill_n(static_cast<char*>(PyUnicode_DATA(s)), n, ' ');
  return s;
}

PyObject* indent_text(int64_t level) noexcept {
  if (level <= 0) level = 0;
  if (level < kCachedLevels) {
    SetOnceObj& cell = g_indents[level];
    if (PyObject* s = cell.get()) return Py_NewRef(s);
    Ref s = Ref::steal(spaces(static_cast<Py_ssize_t>(2 * level)));
    if (!s) return nullptr;
    return Py_NewRef(cell.offer(std::move(s)));
  }
  if (level > PY_SSIZE_T_MAX / 2) return PyErr_NoMemory();
  return spaces(static_cast<Py_ssize_t>(2 * level));
}

PyObject* two_spaces() noexcept {
  if (PyObject* s = g_two_spaces.get()) return s;
  Ref s = Ref::steal(PyUnicode_FromString("  "));
  if (!s) return nullptr;
  return g_two_spaces.offer(std::move(s));
}

// A Python comparison `left op right` reduced to its truthiness.
int compare(Py_ssize_t left, PyObject* right, int op) noexcept {
  Ref l = Ref::steal(PyLong_FromSsize_t(left));
  if (!l) return -1;
  Ref r = Ref::steal(PyObject_RichCompare(l.get(), right, op));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace

int read_i64(PyObject* obj, int64_t* out) noexcept {
  static_assert(sizeof(long long) == sizeof(int64_t));
  Ref index;
  if (!PyLong_Check(obj)) {
    if (!PyIndex_Check(obj)) return 0;
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) return swallow_error() ? 0 : -1;
    obj = index.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
  if (overflow) return 0;
  *out = v;
  return 1;
}

PyObject* indent_from(PyObject* level) noexcept {
  int64_t n;
  int r = read_i64(level, &n);
  if (r < 0) return nullptr;
  if (r > 0) return indent_text(n);
  PyObject* unit = two_spaces();
  if (!unit) return nullptr;
  Ref s = Ref::steal(PyNumber_Multiply(unit, level));
  if (s && !PyUnicode_Check(s.get())) return raise_cast_error(s.get(), "str");
  return s.release();
}

PyObject* ri_plus_one(PyObject* root_indent) noexcept {
  int64_t n;
  int r = read_i64(root_indent, &n);
  if (r < 0) return nullptr;
  if (r > 0 && n < INT64_MAX) return PyLong_FromLongLong(n + 1);
  Ref one = Ref::steal(PyLong_FromLong(1));
  return one ? PyNumber_Add(root_indent, one.get()) : nullptr;
}

namespace {

// `n > limit` (Py_GT) or `n <= limit` (Py_LE): natively for a limit that
// reads as a 64-bit int, else through the limit's own comparison. 1 / 0, or -1.
int against_limit(Py_ssize_t n, PyObject* limit, int op) noexcept {
  int64_t v;
  int r = read_i64(limit, &v);
  if (r < 0) return -1;
  if (r > 0) return op == Py_GT ? n > v : n <= v;
  return compare(n, limit, op);
}

}  // namespace

int over_max_len(Py_ssize_t length, PyObject* limit) noexcept { return against_limit(length, limit, Py_GT); }

int fits_threshold(Py_ssize_t count, PyObject* threshold) noexcept { return against_limit(count, threshold, Py_LE); }

PyObject* int_zero() noexcept {
  static PyObject* zero = PyLong_FromLong(0);  // a small int: immortal
  return zero;
}

PyObject* int_eighty() noexcept {
  static PyObject* eighty = PyLong_FromLong(80);  // a small int: immortal
  return eighty;
}

}  // namespace vn::formatting
