// KeyPath: the immutable sequence of keys that addresses a node, and the
// native entries other subsystems use to build and compare paths cheaply.
#pragma once
#include <Python.h>

#include "../hold.hpp"
#include "../ref.hpp"
#include "key.hpp"

namespace vn::topology {

inline constexpr const char* kKeyPathSerializationKey = "vorn.topology.KeyPath";

struct KeyPath {
  PyObject_HEAD
  KeyList keys;  // never changed after construction
  Ref text;      // the path text, filled on first demand and never cleared
  HoldCounter hold;

  static PyTypeObject* type() noexcept;
  static bool check(PyObject* o) noexcept { return Py_IS_TYPE(o, type()); }
  static KeyPath* cast(PyObject* o) noexcept { return reinterpret_cast<KeyPath*>(o); }

  // A new path holding `keys`, with no cached text (new reference).
  static PyObject* make(KeyList&& keys) noexcept;
  // A KeyPath (the same object), a str (parsed when empty or holding . [ ]),
  // or an int; anything else is ValueError "... is not a valid KeyPath equivalence.".
  static PyObject* from_value_inner(PyObject* value) noexcept;

  // Path text (path_text.cpp).
  // Appends the keys scanned from `text` (a str that encodes as UTF-8).
  static bool scan(PyObject* text, KeyList& out) noexcept;
  // Appends the key for text[start, end), a plain or a bracketed segment.
  static bool append_key(KeyList& keys, PyObject* text, Py_ssize_t start, Py_ssize_t end,
                         bool bracketed) noexcept;
  // The parent's keys followed by the keys of `path_str` (new path).
  static PyObject* parse(PyObject* path_str, KeyPath* parent) noexcept;
  // The text of keys[0, n) (new str).
  static PyObject* render_keys(const Key* keys, size_t n, bool preserve_complex_keys) noexcept;
  static PyObject* render_keys(const KeyList& keys, bool preserve_complex_keys) noexcept {
    return render_keys(keys.data(), keys.size(), preserve_complex_keys);
  }
  // The cached path text (new str). The caller must not hold the path: the
  // first call stores the text under an exclusive hold.
  static PyObject* cached_path(KeyPath* p, HoldPolicy policy = HoldPolicy::Internal) noexcept;
};

// KeyPath(key, parent) for native callers; a scalar key under a KeyPath or
// absent parent is built without calling into Python. `parent` may be null.
PyObject* child_key_path(PyObject* key, PyObject* parent) noexcept;

enum class PathEq { Error = -1, Unequal = 0, Equal = 1, Undecided = 2 };
// Key-wise equality of two paths; Undecided when either is not a KeyPath.
PathEq keypaths_eq(PyObject* a, PyObject* b) noexcept;

// The empty path (new reference).
inline PyObject* root_key_path() noexcept { return KeyPath::make(KeyList{}); }

}  // namespace vn::topology
