// The five per-thread tri-state flag scopes and their module functions.
#include "flags.hpp"

#include "entry.hpp"
#include "errors.hpp"
#include "hot.hpp"

namespace vn::flags {

namespace {

// Keeps one forced state per flag for each thread and lets Python code read, set, test and clear
// it. Access goes through current(), which fills the thread's record on first use; no locking is
// needed, as threads never share a record. The module functions turn flag_id into an index in two
// steps, a byte conversion and then a range check, before they use a state. Native readers pass a
// FlagId to state() and skip both steps.
struct ThreadFlags {
  uint8_t states[kFlagCount];
  bool ready;
};
thread_local ThreadFlags t_flags{};

// The thread's record, its address computed once.
ThreadFlags& current() noexcept {
  ThreadFlags& f = t_flags;
  // Zeroed storage would read as kForcedFalse (0), not kAbsent (3), so the states must be filled
  // before the first read.
  if (!f.ready) {
    for (auto& s : f.states) s = kAbsent;
    f.ready = true;
  }
  return f;
}

constexpr const char* kInvalidId = "Invalid native flag id: %d.";

// Converts flag_id to a byte; -1 with the error set.
int flag_byte(PyObject* obj) noexcept {
  long v = PyLong_AsLong(obj);
  // -1 is also a legal conversion result, so only a pending error marks failure; a real -1 goes on
  // to the range check.
  if (v == -1 && PyErr_Occurred()) {
    prefix_pending_type_error("flag_id");
    return -1;
  }
  // 300 fails here with OverflowError, while 7 passes and is refused later by checked_id with
  // ValueError.
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return -1;
  }
  return static_cast<int>(v);
}

// The byte as a valid flag id after the thread's record exists; -1 on error.
int checked_id(int byte) noexcept {
  current();
  if (byte >= kFlagCount) {
    PyErr_Format(PyExc_ValueError, kInvalidId, byte);
    return -1;
  }
  return byte;
}

int parse_id(PyObject* obj) noexcept {
  int b = flag_byte(obj);
  return b < 0 ? -1 : checked_id(b);
}

struct IdArgs {
  PyObject* flag_id;
};
struct IdValueArgs {
  PyObject* flag_id;
  PyObject* value;
};
constexpr Arg<IdArgs> kIdArgs[] = {{{"flag_id", true}, &IdArgs::flag_id}};
// `default` binds to the `value` field, so get and set can share one struct.
constexpr Arg<IdValueArgs> kGetArgs[] = {{{"flag_id", true}, &IdValueArgs::flag_id},
                                         {{"default", true}, &IdValueArgs::value}};
constexpr Arg<IdValueArgs> kSetArgs[] = {{{"flag_id", true}, &IdValueArgs::flag_id},
                                         {{"value", true}, &IdValueArgs::value}};
constexpr Entry<IdValueArgs> kGet{"_flag_scope_get", kGetArgs, 2};
constexpr Entry<IdValueArgs> kSet{"_flag_scope_set", kSetArgs, 2};
constexpr Entry<IdArgs> kHas{"_flag_scope_has", kIdArgs, 1};
constexpr Entry<IdArgs> kDel{"_flag_scope_del", kIdArgs, 1};

PyObject* scope_get(PyObject*, IdValueArgs& a) {
  int id = parse_id(a.flag_id);
  if (id < 0) return nullptr;
  switch (current().states[id]) {
    case kForcedFalse: Py_RETURN_FALSE;
    case kForcedTrue: Py_RETURN_TRUE;
    case kForcedNone: Py_RETURN_NONE;
    // Reached for kAbsent alone, so a scope that forces None is told apart from no scope at all.
    default: return Py_NewRef(a.value);
  }
}

PyObject* scope_set(PyObject*, IdValueArgs& a) {
  int b = flag_byte(a.flag_id);
  if (b < 0) return nullptr;
  uint8_t st = kForcedNone;
  // The value is checked between the two id steps, so flag id 9 with value 1 raises TypeError, not
  // ValueError. Only None and real bools pass; the integer 1 does not.
  if (a.value != Py_None) {
    if (!PyBool_Check(a.value)) return raise_cast_error(a.value, "bool");
    st = a.value == Py_True ? kForcedTrue : kForcedFalse;
  }
  int id = checked_id(b);
  if (id < 0) return nullptr;
  current().states[id] = st;
  Py_RETURN_NONE;
}

PyObject* scope_has(PyObject*, IdArgs& a) {
  int id = parse_id(a.flag_id);
  if (id < 0) return nullptr;
  // A flag forced to None counts as set.
  return PyBool_FromLong(current().states[id] != kAbsent);
}

PyObject* scope_del(PyObject*, IdArgs& a) {
  int id = parse_id(a.flag_id);
  if (id < 0) return nullptr;
  current().states[id] = kAbsent;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    method_def<IdValueArgs, kGet, scope_get>(
        "_flag_scope_get", 0, "$module, /",
        "The calling thread's forced state of a flag, or `default` when no scope is active."),
    method_def<IdValueArgs, kSet, scope_set>("_flag_scope_set", 0, "$module, /",
                                             "Force a flag to True, False or None on the calling thread."),
    method_def<IdArgs, kHas, scope_has>("_flag_scope_has", 0, "$module, /",
                                        "Whether a scope sets the flag on the calling thread."),
    method_def<IdArgs, kDel, scope_del>("_flag_scope_del", 0, "$module, /",
                                        "Make the flag absent again on the calling thread."),
    {nullptr, nullptr, 0, nullptr},
};

// The position is the flag id, so the order must match FlagId: index 3 is _FLAG_ORIGIN_TRACKING
// and kOriginTracking is 3.
const char* const kConstNames[kFlagCount] = {"_FLAG_SEALED", "_FLAG_ACCESSOR_WRITABLE",
                                             "_FLAG_ALLOW_PARTIAL", "_FLAG_ORIGIN_TRACKING",
                                             "_FLAG_CHANGE_NOTIFICATION"};

}  // namespace

VN_HOT State state(FlagId id) noexcept { return static_cast<State>(current().states[id]); }

int register_module(PyObject* module) noexcept {
  if (PyModule_AddFunctions(module, kMethods) < 0) return -1;
  for (int i = 0; i < kFlagCount; ++i) {
    if (PyModule_AddIntConstant(module, kConstNames[i], i) < 0) return -1;
  }
  return 0;
}

}  // namespace vn::flags
