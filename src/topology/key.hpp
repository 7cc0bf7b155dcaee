// One step of a key path: a string key, an integer key, or any other Python
// object used as a key.
#pragma once
#include <Python.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn::topology {

// The comparison operations key comparisons take (Python's <, <=, >, >=, ==).
enum class CmpOp : uint8_t { Lt, Le, Gt, Ge, Eq };

// The operation for a rich-comparison opcode; Py_NE has none (false).
bool cmp_op_from_py(int py_op, CmpOp* out) noexcept;
int cmp_op_to_py(CmpOp op) noexcept;

// Orders byte strings by unsigned byte value, a prefix before the longer text.
bool apply_ord(CmpOp op, std::string_view lhs, std::string_view rhs) noexcept;
bool apply_ord(CmpOp op, int64_t lhs, int64_t rhs) noexcept;

class Key {
 public:
  enum class Kind : uint8_t { Str, Int, Other };

  // An empty key stands for a failed construction (the error is set).
  Key() noexcept = default;
  Key(const Key& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (kind_ != Kind::Int) Py_XINCREF(u_.obj);
  }
  Key(Key&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.u_.obj = nullptr; o.kind_ = Kind::Other; }
  Key& operator=(const Key& o) noexcept {
    Key tmp(o);
    swap(tmp);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    Key tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Key() {
    if (kind_ != Kind::Int) Py_XDECREF(u_.obj);
  }
  void swap(Key& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  // The key for a Python value: Str for str (when it encodes as UTF-8), Int
  // for an int that fits 64 bits (bool excluded), Other for anything else.
  // Fails only when memory runs out.
  static Key from_py(PyObject* value) noexcept;
  static Key of_int(int64_t v) noexcept;
  // Takes over an exact str; fails (empty key, error set) if it cannot be
  // encoded as UTF-8.
  static Key of_str(PyObject* stolen_str) noexcept {
    if (!stolen_str || !PyUnicode_IS_ASCII(stolen_str)) return stolen_str ? of_wide_str(stolen_str) : Key();
    Key k;
    k.kind_ = Kind::Str;
    k.u_.obj = stolen_str;
    return k;
  }
  // Takes over any object as an Other key.
  static Key of_other(PyObject* stolen) noexcept;

  explicit operator bool() const noexcept { return kind_ == Kind::Int || u_.obj != nullptr; }
  Kind kind() const noexcept { return kind_; }
  bool is_str() const noexcept { return kind_ == Kind::Str; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_other() const noexcept { return kind_ == Kind::Other; }
  int64_t int_value() const noexcept { return u_.i; }
  // The str of a Str key or the object of an Other key (borrowed).
  PyObject* object() const noexcept { return u_.obj; }
  // The UTF-8 text of a Str key (an ASCII str is its own UTF-8; any other
  // caches its UTF-8 form when the key is made).
  std::string_view utf8() const noexcept {
    if (PyUnicode_IS_ASCII(u_.obj)) {
      return {static_cast<const char*>(PyUnicode_DATA(u_.obj)), static_cast<size_t>(PyUnicode_GET_LENGTH(u_.obj))};
    }
    return utf8_slow();
  }
  // Whether this is a Str key with exactly this text.
  bool str_equals(std::string_view text) const noexcept;

  // The Python object of the key (new reference).
  PyObject* to_object() const noexcept;
  // The text of a Str or Int key, appended to `out` (throws std::bad_alloc).
  void str_form(std::string& out) const;
  // An index for list and tuple access: an Int key, or the object True / False.
  bool index(int64_t* out) const noexcept {
    if (kind_ == Kind::Int) {
      *out = u_.i;
      return true;
    }
    return kind_ == Kind::Other && bool_index(out);
  }

  // Key equality: 1, 0, or -1 with the error of a Python comparison.
  static int py_eq(const Key& a, const Key& b) noexcept;
  // The ordering comparison of key paths: 1, 0, or -1 with the error set.
  static int wrapper_cmp(const Key& a, const Key& b, CmpOp op) noexcept;

 private:
  std::string_view utf8_slow() const noexcept;
  bool bool_index(int64_t* out) const noexcept;
  static Key of_wide_str(PyObject* stolen_str) noexcept;
  Kind kind_ = Kind::Other;
  union {
    int64_t i;
    PyObject* obj;
  } u_{.obj = nullptr};
};

using KeyList = std::vector<Key>;

}  // namespace vn::topology
