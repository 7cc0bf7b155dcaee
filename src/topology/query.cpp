// Query by path: walking nested dicts, lists, tuples, symbolic values and any
// value with an item protocol, one key at a time.
#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "keypath.hpp"
#include "keypath_entries.hpp"

namespace vn::topology::keypath_entries {

namespace {

// Resolves a key path against a value, one key at a time. walk holds the current value and
// replaces it with the child that step returns, stopping at the first failure. step chooses the
// access from the kind of key and value: exact lists, tuples and dicts take direct routes, then
// come symbolic values, then the general item protocol. Absent keys and missing protocol methods
// raise KeyError, which get turns into the default and exists into False, while query lets it
// through. Other exceptions leave all three unchanged.
constexpr const char* kAbsentKey = "Path %U does not exist: key %R is absent from innermost value %R.";
constexpr const char* kNoLen = "Cannot query index (%lld) on object (%R): '__len__' does not exist.";
constexpr const char* kNoContains = "Cannot query key (%R) on object (%R): '__contains__' does not exist.";
constexpr const char* kNoGetItem =
    "Cannot query sub-key %R of object (%R): '__getitem__' does not exist. (path=%U)";

// The keys are a view into the path object, not a copy, so a Walk must not outlive that path.
struct Walk {
  std::span<const Key> keys;
  bool use_inferred;
};

// Raises the KeyError for keys[d] missing from `value`; returns nullptr.
PyObject* absent_key_error(const Walk& w, size_t d, PyObject* key, PyObject* value) {
  // The rendered path ends with the failing key: with d = 1 in a three-key path, it covers the
  // first two keys.
  Ref path = Ref::steal(KeyPath::render_keys(w.keys.first(d + 1), true));
  Ref msg = path ? Ref::steal(PyUnicode_FromFormat(kAbsentKey, path.get(), key, value)) : Ref();
  if (msg) PyErr_SetObject(PyExc_KeyError, msg.get());
  return nullptr;
}

// Takes ownership of msg. Null is accepted so that callers can pass a formatting result directly;
// the formatting error then stays pending.
PyObject* raise_key_error(PyObject* msg) {
  if (msg) PyErr_SetObject(PyExc_KeyError, msg);
  Py_XDECREF(msg);
  return nullptr;
}

// The value must be an exact list or tuple, since the size and item macros check nothing.
PyObject* exact_sequence_item(const Walk& w, size_t d, PyObject* value, int64_t idx) {
  Py_ssize_t n = PyList_CheckExact(value) ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
  if (idx >= n) {
    // The key object is needed only for the message, so a successful lookup never builds one.
    Ref k = Ref::steal(w.keys[d].to_object());
    return k ? absent_key_error(w, d, k.get(), value) : nullptr;
  }
  // With three items, -1 becomes 2 and -3 becomes 0, while -4 falls through.
  if (idx >= -n) {
    Py_ssize_t i = static_cast<Py_ssize_t>(idx < 0 ? idx + n : idx);
    return Py_NewRef(PyList_CheckExact(value) ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
  }
  // Beyond the start: the sequence's own IndexError.
  Ref i = Ref::steal(PyLong_FromInt64(idx));
  // This IndexError is not a KeyError, so get and exists pass it on instead of treating the item
  // as absent.
  return i ? PyObject_GetItem(value, i.get()) : nullptr;
}

PyObject* exact_dict_item(const Walk& w, size_t d, PyObject* value, PyObject* key) {
  PyObject* item = nullptr;
  // Gives 1 with a new reference, 0 when the key is absent and -1 when hashing or comparing
  // raised.
  int r = PyDict_GetItemRef(value, key, &item);
  if (r == 0) return absent_key_error(w, d, key, value);
  return r < 0 ? nullptr : item;
}

PyObject* symbolic_item(const Walk& w, size_t d, PyObject* value, PyObject* key, PyObject* hasattr_fn) {
  // Asking first gives an absent key the message with its path, rather than whatever the getter
  // would raise.
  Ref has = Ref::steal(PyObject_CallOneArg(hasattr_fn, key));
  if (!has) return nullptr;
  int t = PyObject_IsTrue(has.get());
  if (t < 0) return nullptr;
  if (!t) return absent_key_error(w, d, key, value);
  return call_method(value, w.use_inferred ? Name::sym_inferred : Name::sym_getattr, key);
}

PyObject* indexed_item(const Walk& w, size_t d, PyObject* value, PyObject* key, int64_t idx) {
  int has_len = has_attr(value, Name::dunder_len);
  if (has_len < 0) return nullptr;
  if (!has_len) return raise_key_error(PyUnicode_FromFormat(kNoLen, static_cast<long long>(idx), value));
  Py_ssize_t n = PyObject_Size(value);
  if (n < 0) return nullptr;
  // Only the upper bound is tested: with length 3, index 3 is absent, but a negative index goes
  // unchanged to the value's own item lookup.
  if (idx >= n) return absent_key_error(w, d, key, value);
  Ref i = Ref::steal(PyLong_FromInt64(idx));
  return i ? PyObject_GetItem(value, i.get()) : nullptr;
}

PyObject* named_item(const Walk& w, size_t d, PyObject* value, PyObject* key) {
  int has_contains = has_attr(value, Name::dunder_contains);
  if (has_contains < 0) return nullptr;
  if (!has_contains) return raise_key_error(PyUnicode_FromFormat(kNoContains, key, value));
  // Testing membership first also keeps a lookup from creating entries: a defaultdict reports an
  // absent key here and gains no item.
  int in = PySequence_Contains(value, key);
  if (in < 0) return nullptr;
  if (!in) return absent_key_error(w, d, key, value);
  return PyObject_GetItem(value, key);
}

// The child of `value` for keys[d] (new reference).
PyObject* step(const Walk& w, size_t d, PyObject* value) {
  const Key& k = w.keys[d];
  int64_t idx = 0;
  bool is_index = k.index(&idx);
  // Subclasses fail the exact checks and go through the protocol below, so their overrides are
  // honoured.
  if (is_index && (PyList_CheckExact(value) || PyTuple_CheckExact(value))) {
    return exact_sequence_item(w, d, value, idx);
  }
  // A name key's object is the key's own str or object: no new reference needed.
  if (!is_index && PyDict_CheckExact(value)) return exact_dict_item(w, d, value, k.object());
  Ref key = Ref::steal(k.to_object());
  if (!key) return nullptr;
  Ref hasattr_fn;
  // Tested before the item protocol, so a value offering both is read as symbolic.
  int sym = has_attr(value, Name::sym_hasattr, &hasattr_fn);
  if (sym < 0) return nullptr;
  if (sym) return symbolic_item(w, d, value, key.get(), hasattr_fn.get());
  int getitem = has_attr(value, Name::dunder_getitem);
  if (getitem < 0) return nullptr;
  if (getitem) {
    return is_index ? indexed_item(w, d, value, key.get(), idx) : named_item(w, d, value, key.get());
  }
  // Here the path stops before the current key, because the message names that key separately as
  // the sub-key.
  Ref path = Ref::steal(KeyPath::render_keys(w.keys.first(d), true));
  return path ? raise_key_error(PyUnicode_FromFormat(kNoGetItem, key.get(), value, path.get())) : nullptr;
}

// The keys never change after construction, and the caller keeps the path
// alive, so the walk reads them in place under a light hold of the entry.
PyObject* walk(PyObject* self, PyObject* src, bool use_inferred) {
  KeyPath* p = KeyPath::cast(self);
  Walk w{p->keys(), use_inferred};
  Ref cur = Ref::borrow(src);
  // An empty path skips the loop and returns src itself as a new reference.
  for (size_t d = 0; d < w.keys.size(); ++d) {
    // The child is owned before the assignment drops its parent, which may have held the only
    // other reference to it.
    cur = Ref::steal(step(w, d, cur.get()));
    if (!cur) return nullptr;
  }
  return cur.release();
}

// Each struct lists its fields in parameter order, so calls bind straight into it.
struct QueryArgs {
  PyObject* src;
  PyObject* use_inferred;
};
struct GetArgs {
  PyObject* src;
  PyObject* default_value;
  PyObject* use_inferred;
};
constexpr Arg<QueryArgs> kQueryArgs[] = {{{"src", true}, &QueryArgs::src},
                                         {{"use_inferred", false, "False"}, &QueryArgs::use_inferred}};
constexpr Arg<GetArgs> kGetArgs[] = {{{"src", true}, &GetArgs::src},
                                     {{"default_value", false, "None"}, &GetArgs::default_value},
                                     {{"use_inferred", false, "False"}, &GetArgs::use_inferred}};
// Leaves use_inferred out, as exists walks with it off.
constexpr Arg<QueryArgs> kExistsArgs[] = {{{"src", true}, &QueryArgs::src}};
constexpr Entry<QueryArgs> kQuery{"KeyPath.query", kQueryArgs, 2};
constexpr Entry<GetArgs> kGet{"KeyPath.get", kGetArgs, 3};
constexpr Entry<QueryArgs> kExists{"KeyPath.exists", kExistsArgs, 1};

using WalksPath = HoldOn<HoldMode::Light, HoldPolicy::Receiver, path_hold>;

PyObject* query(PyObject* self, QueryArgs& a) {
  bool inferred = false;
  if (!opt_bool_arg("use_inferred", a.use_inferred, &inferred)) return nullptr;
  return walk(self, a.src, inferred);
}

PyObject* get(PyObject* self, GetArgs& a) {
  bool inferred = false;
  if (!opt_bool_arg("use_inferred", a.use_inferred, &inferred)) return nullptr;
  PyObject* r = walk(self, a.src, inferred);
  // The result is tested first because matching an exception requires one to be pending.
  if (r || !PyErr_ExceptionMatches(PyExc_KeyError)) return r;
  PyErr_Clear();
  // An omitted default and an explicit None give the same result.
  return Py_NewRef(a.default_value ? a.default_value : Py_None);
}

PyObject* exists(PyObject* self, QueryArgs& a) {
  Ref r = Ref::steal(walk(self, a.src, false));
  if (r) Py_RETURN_TRUE;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
  PyErr_Clear();
  Py_RETURN_FALSE;
}

}  // namespace

// Like the two rows below, pairs an implementation with its parameter table and the hold under
// which walk reads the keys in place.
PyMethodDef query_row() noexcept {
  return method_def<QueryArgs, kQuery, query, WalksPath>("query", 0, "$self, /",
                                                        "The value at this path inside `src`.");
}

PyMethodDef get_row() noexcept {
  return method_def<GetArgs, kGet, get, WalksPath>(
      "get", 0, "$self, /", "The value at this path, or `default_value` when a key is absent.");
}

PyMethodDef exists_row() noexcept {
  return method_def<QueryArgs, kExists, exists, WalksPath>("exists", 0, "$self, /",
                                                          "Whether this path exists inside `src`.");
}

}  // namespace vn::topology::keypath_entries
