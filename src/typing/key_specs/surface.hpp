// Pieces shared by the four key-spec classes: argument tables, integer
// conversions, JSON dict building, comparison results and class attributes.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>

#include "../../entry.hpp"
#include "../../ref.hpp"

namespace vn::typing::key_specs {

struct KeyArg {
  PyObject* key;
};
struct BaseArg {
  PyObject* base;
};
struct JsonArg {
  PyObject* json_value;
};
struct MemoArg {
  PyObject* memo;
};
// The hold of a key spec whose record `K` has a `hold` member, and the
// receiver's shared hold over it.
template <class K>
HoldCounter& key_hold(PyObject* o) noexcept {
  return reinterpret_cast<K*>(o)->hold;
}
template <class K>
using KeyReader = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, key_hold<K>>;

inline constexpr Arg<KeyArg> kKeyArgs[] = {{{"key", true}, &KeyArg::key}};
inline constexpr Arg<BaseArg> kBaseArgs[] = {{{"base", true}, &BaseArg::base}};
inline constexpr Arg<JsonArg> kJsonArgs[] = {{{"json_value", true}, &JsonArg::json_value}};
inline constexpr Arg<MemoArg> kMemoArgs[] = {{{"_memo", true}, &MemoArg::memo}};

// The docstrings of the three entries whose parameters are placeholders.
inline constexpr const char* kFormatDoc =
    "format($self, *_args, **_kwargs)\n--\n\nThe text of the key spec; arguments are ignored.";
inline constexpr const char* kToJsonDoc =
    "to_json($self, **_kwargs)\n--\n\nThe JSON form of the key spec; arguments are ignored.";
inline constexpr const char* kFromJsonDoc =
    "from_json($cls, json_value, **_kwargs)\n--\n\nRebuild a key spec from its JSON form.";

// A method row with its docstring replaced.
inline PyMethodDef with_doc(PyMethodDef row, const char* doc) noexcept {
  row.ml_doc = doc;
  return row;
}

// 0 / 1 as a bool; -1 passes the error on.
inline PyObject* bool_result(int r) noexcept { return r < 0 ? nullptr : PyBool_FromLong(r); }

// The interpreter's integer conversion to a signed 64-bit value (int, bool,
// __index__); its TypeError / OverflowError stays pending.
bool to_int64(PyObject* value, int64_t& out) noexcept;
// The same for a constructor argument: a TypeError names the argument.
bool arg_int64(const char* name, PyObject* value, int64_t& out) noexcept;
// "None" or the decimal text of an optional value (new str).
PyObject* opt_int_text(std::optional<int64_t> v) noexcept;

// A new dict {"_type": serialization_key}.
PyObject* json_dict(const char* serialization_key) noexcept;
int set_int_entry(PyObject* dict, const char* name, int64_t v) noexcept;
// The JSON value, which must be a dict (TypeError otherwise): true when it is.
bool require_dict(PyObject* json_value) noexcept;
// An optional integer entry: `out` stays empty when absent; false on error.
bool json_opt_int(PyObject* json_value, const char* name, std::optional<int64_t>& out) noexcept;

// Rich comparison from an equality answer: `eq` is 0 / 1, -1 for an error,
// 2 for NotImplemented. Ordering is always NotImplemented.
PyObject* compare_result(int eq, int op) noexcept;

// `extend` of the key specs that only extend an equal one: self, or
// KeyError when the two differ.
PyObject* extend_when_equal(PyObject* self, BaseArg& a) noexcept;

// The class attributes of every key-spec class.
int init_key_class(PyTypeObject* type, const char* serialization_key, bool str_key) noexcept;

}  // namespace vn::typing::key_specs
