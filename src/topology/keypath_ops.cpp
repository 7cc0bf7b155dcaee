// KeyPath text, hash, length, comparison and arithmetic slots.
#include <algorithm>
#include <string_view>

#include "../errors.hpp"
#include "keypath.hpp"
#include "keypath_entries.hpp"
#include "keypath_set.hpp"

namespace vn::topology::keypath_entries {

namespace {

// Implements what a KeyPath does as a Python object: text, hash, length, truth, comparison and the
// `+` and `-` operators. Comparison and arithmetic choose a helper by the type of the other
// operand: a str, a path or a single key. Keys are read under a PathRead hold; `add` and
// `subtract` keep the receiver's hold while their helpers run, so those helpers hold only the
// right path. Joined and parsed paths are collected in a PathBuilder, and a null or -1 result goes
// up as a Python error.
constexpr const char* kCompareUnsupported =
    "Comparison is not supported between instances of 'KeyPath' and '%U'.";
constexpr const char* kSubtractUnsupported = "Cannot subtract KeyPath(%U) by %R.";
constexpr const char* kSubtractAncestor =
    "KeyPath subtraction failed: left path %U is an ancestor of right path %U.";
constexpr const char* kSubtractDiverged =
    "KeyPath subtraction failed: left path %U and right path %U are in different subtree.";

// The view points into the UTF-8 buffer cached on `s`, so it is valid only while `s` lives;
// text_cmp keeps its `text` reference to the end for this reason.
bool utf8_of(PyObject* s, std::string_view* out) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s, &n);
  if (!u) return false;
  *out = {u, static_cast<size_t>(n)};
  return true;
}

// The receiver's cached text against a str, by UTF-8 bytes: 1, 0 or -1.
int text_cmp(PyObject* self, PyObject* s, CmpOp op) {
  Ref text = Ref::steal(KeyPath::cached_path(as_path(self), HoldPolicy::Receiver));
  std::string_view a, b;
  if (!text || !utf8_of(text.get(), &a) || !utf8_of(s, &b)) return -1;
  return apply_ord(op, a, b);
}

// An operand that is neither a str nor a path is simply unequal, where `order` raises TypeError
// for it.
int eq(PyObject* self, PyObject* other) {
  if (PyUnicode_Check(other)) return text_cmp(self, other, CmpOp::Eq);
  if (!KeyPath::check(other)) return 0;
  PathRead hold(as_path(self), HoldPolicy::Receiver);
  if (!hold) return -1;
  PathEq r = keypaths_eq(self, other);
  return r == PathEq::Error ? -1 : r == PathEq::Equal;
}

// Keys tie by wrapper equality; the first pair that does not tie decides.
int path_cmp(KeyPath* a, KeyPath* b, CmpOp op) {
  PathRead ra(a, HoldPolicy::Receiver);
  if (!ra) return -1;
  PathRead rb(b, HoldPolicy::Internal);
  if (!rb) return -1;
  std::span<const Key> xs = a->keys(), ys = b->keys();
  size_t n = std::min(xs.size(), ys.size());
  for (size_t i = 0; i < n; ++i) {
    int tie = Key::wrapper_cmp(xs[i], ys[i], CmpOp::Eq);
    if (tie < 0) return -1;
    if (!tie) return Key::wrapper_cmp(xs[i], ys[i], op);
  }
  // All shared positions tied, so the shorter path sorts first: a against a.b compares 1 with 2,
  // which makes `<` true.
  return apply_ord(op, static_cast<int64_t>(xs.size()), static_cast<int64_t>(ys.size()));
}

int order(PyObject* self, PyObject* other, CmpOp op) {
  if (PyUnicode_Check(other)) return text_cmp(self, other, op);
  if (KeyPath::check(other)) return path_cmp(as_path(self), as_path(other), op);
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(other)));
  if (name) PyErr_Format(PyExc_TypeError, kCompareUnsupported, name.get());
  return -1;
}

PyObject* concat(KeyPath* left, KeyPath* right) {
  PathRead r(right, HoldPolicy::Internal);
  if (!r) return nullptr;
  PathBuilder b(left->depth() + right->depth());
  return b.append(left->keys()) && b.append(right->keys()) ? b.finish() : nullptr;
}

PyObject* append_text(KeyPath* left, PyObject* s) {
  // Text that has no UTF-8 form, such as a lone surrogate, fails here before it is parsed. ASCII
  // text needs no encoding step.
  if (!PyUnicode_IS_ASCII(s) && !PyUnicode_AsUTF8AndSize(s, nullptr)) return nullptr;
  PathBuilder b(left->depth() + 1);
  return b.append(left->keys()) && KeyPath::scan(s, b) ? b.finish() : nullptr;
}

PyObject* append_one(KeyPath* left, PyObject* key) {
  PathBuilder b(left->depth() + 1);
  return b.append(left->keys()) && b.push(Key::from_py(key)) ? b.finish() : nullptr;
}

PyObject* single(PyObject* key) {
  PathBuilder b(1);
  return b.push(Key::from_py(key)) ? b.finish() : nullptr;
}

// The right operand of `-` as a path (new reference), or the TypeError.
PyObject* subtrahend(KeyPath* left, PyObject* right) {
  if (PyUnicode_Check(right)) {
    if (!PyUnicode_AsUTF8AndSize(right, nullptr)) return nullptr;
    PathBuilder b;
    return KeyPath::scan(right, b) ? b.finish() : nullptr;
  }
  // bool is a subclass of int, so True and False are taken as keys too.
  if (PyLong_Check(right)) return single(right);
  if (KeyPath::check(right)) return Py_NewRef(right);
  Ref text = Ref::steal(KeyPath::render_keys(left->keys(), true));
  // PyErr_Format returns null, so both arms fail; the test only keeps an error from rendering from
  // being replaced.
  return text ? PyErr_Format(PyExc_TypeError, kSubtractUnsupported, text.get(), right) : nullptr;
}

PyObject* raise_subtract(const char* fmt, KeyPath* left, KeyPath* right) {
  Ref a = Ref::steal(KeyPath::render_keys(left->keys(), true));
  Ref b = a ? Ref::steal(KeyPath::render_keys(right->keys(), true)) : Ref();
  return b ? PyErr_Format(PyExc_ValueError, fmt, a.get(), b.get()) : nullptr;
}

PyObject* relative(KeyPath* left, KeyPath* right) {
  PathRead hold(right, HoldPolicy::Internal);
  if (!hold) return nullptr;
  std::span<const Key> xs = left->keys(), ys = right->keys();
  size_t n = xs.size(), m = ys.size();
  for (size_t i = 0; i < std::max(n, m); ++i) {
    if (i == n) return raise_subtract(kSubtractAncestor, left, right);
    if (i == m) return KeyPath::make(xs.subspan(m));
    int r = Key::py_eq(xs[i], ys[i]);
    if (r < 0) return nullptr;
    if (!r) return raise_subtract(kSubtractDiverged, left, right);
  }
  // Both paths ended together with every key equal, so nothing is left over.
  return root_key_path();
}

}  // namespace

PyObject* text(PyObject* self) { return KeyPath::cached_path(as_path(self), HoldPolicy::Receiver); }

// Hashing the text gives a path the same hash as a str that equals it, as dict lookups need.
Py_hash_t hash(PyObject* self) {
  Ref t = Ref::steal(text(self));
  if (!t) return -1;
  Py_hash_t h = PyObject_Hash(t.get());
  // -1 is the slot's error value, so it may not leave here as a real hash.
  return h == -1 && !PyErr_Occurred() ? -2 : h;
}

Py_ssize_t length(PyObject* self) {
  PathRead r(as_path(self), HoldPolicy::Receiver);
  return r ? static_cast<Py_ssize_t>(as_path(self)->depth()) : -1;
}

int truth(PyObject* self) {
  Py_ssize_t n = length(self);
  return n < 0 ? -1 : n > 0;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  int r;
  CmpOp cop;
  if (op == Py_EQ || op == Py_NE) {
    r = eq(self, other);
    if (r >= 0 && op == Py_NE) r = !r;
  } else {
    cmp_op_from_py(op, &cop);
    // A failed ordering raises instead of answering NotImplemented, so Python does not try the
    // reflected comparison.
    r = order(self, other, cop);
  }
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject* add(PyObject* left, PyObject* right) {
  // Python also calls this slot when only the right operand is a KeyPath.
  if (!KeyPath::check(left)) Py_RETURN_NOTIMPLEMENTED;
  if (right == Py_None) return Py_NewRef(left);
  if (KeyPathSet::check(right)) return KeyPathSet::prefixed_copy(left, right);
  KeyPath* l = as_path(left);
  PathRead r(l, HoldPolicy::Receiver);
  if (!r) return nullptr;
  if (PyUnicode_Check(right)) return append_text(l, right);
  if (KeyPath::check(right)) return concat(l, as_path(right));
  // This must stay last: it takes any object as one key, while a str is parsed and may add
  // several.
  return append_one(l, right);
}

PyObject* subtract(PyObject* left, PyObject* right) {
  if (!KeyPath::check(left)) Py_RETURN_NOTIMPLEMENTED;
  if (right == Py_None) return Py_NewRef(left);
  KeyPath* l = as_path(left);
  PathRead hold(l, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  Ref r = Ref::steal(subtrahend(l, right));
  return r ? relative(l, as_path(r.get())) : nullptr;
}

}  // namespace vn::topology::keypath_entries
