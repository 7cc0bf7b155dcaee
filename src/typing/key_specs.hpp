// Key specs: which keys a field accepts. Four final classes of the module,
// `ConstStrKey`, `StrKey`, `ListKey` and `TupleKey`, with one shared Python
// surface (match, extend, format, to_json, from_json, copies, equality).
//
// A `ConstStrKey` hashes like its text and compares equal to that `str`, so
// dict lookups by the text and by the key spec hit the same slot. Key specs
// are immutable except for the fill-in of `ListKey.extend` / `TupleKey.extend`,
// which writes under an exclusive hold of the receiver.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "../hold.hpp"
#include "../ref.hpp"

namespace vn::typing::value_spec {
class NativeRegex;
}

namespace vn::typing::key_specs {

struct ConstStrKeyObject {
  PyObject_HEAD
  Ref text;  // an exact str without '.', encodable as UTF-8
};

struct StrKeyObject {
  PyObject_HEAD
  Ref regex;  // the compiled pattern, or empty for none
  // The native matcher of `regex`, when its pattern has one (value_spec/regex_match.hpp).
  std::shared_ptr<const value_spec::NativeRegex> matcher;
};

struct ListKeyObject {
  PyObject_HEAD
  HoldCounter hold;
  int64_t min_value;
  int64_t max_value;  // meaningful when has_max
  bool has_max;
};

struct TupleKeyObject {
  PyObject_HEAD
  HoldCounter hold;
  int64_t index;  // meaningful when has_index
  bool has_index;
};

// The classes (borrowed; made on first use), or nullptr with the error set.
PyTypeObject* const_str_key_type() noexcept;
PyTypeObject* str_key_type() noexcept;
PyTypeObject* list_key_type() noexcept;
PyTypeObject* tuple_key_type() noexcept;

// Exact-class tests (the classes are final); false before first use.
bool is_const_str_key(PyObject* obj) noexcept;
bool is_str_key(PyObject* obj) noexcept;
bool is_list_key(PyObject* obj) noexcept;
bool is_tuple_key(PyObject* obj) noexcept;

// The UTF-8 text of a str, as a lookup among constant keys reads it: 1 with
// `out` set (valid while the str lives); 0 for a str without a UTF-8 form
// (a lone surrogate), which is no constant key's text (its encoding error
// cleared); -1 with any other error set.
int const_key_utf8(PyObject* str, std::string_view& out) noexcept;

// The text of a ConstStrKey (borrowed exact str; the key is immutable).
inline PyObject* const_text(PyObject* const_str_key) noexcept {
  return reinterpret_cast<ConstStrKeyObject*>(const_str_key)->text.get();
}

// New key specs, as their constructors make them (new references).
// `text` must be a str: KeyError for a '.', UnicodeEncodeError for text
// that is not UTF-8 encodable.
PyObject* new_const_str_key(PyObject* text) noexcept;
PyObject* new_list_key(int64_t min_value, std::optional<int64_t> max_value) noexcept;
PyObject* new_tuple_key(std::optional<int64_t> index) noexcept;

// The one refusal text of every extend: "{str(self)} cannot extend
// {str(base)}{suffix}", raised as `exc_type`. Always returns -1.
int extend_reject(PyObject* exc_type, PyObject* self, PyObject* base, const char* suffix) noexcept;

// Reads one entry of a JSON form from the dict's own storage: 1 with `out`
// set, 0 when absent, -1 with the error set.
int from_json_field(PyObject* json_value, const char* name, Ref& out) noexcept;

}  // namespace vn::typing::key_specs
