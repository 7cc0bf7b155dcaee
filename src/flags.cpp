#include "flags.hpp"

#include "args.hpp"
#include "errors.hpp"

namespace vn::flags {

namespace {

struct ThreadFlags {
  uint8_t states[kFlagCount];
  bool ready;
};
thread_local ThreadFlags t_flags{};

ThreadFlags& current() noexcept {
  if (!t_flags.ready) {
    for (auto& s : t_flags.states) s = kAbsent;
    t_flags.ready = true;
  }
  return t_flags;
}

constexpr const char* kInvalidId = "Invalid native flag id: %d.";

// Converts flag_id to a byte; -1 with the error set.
int flag_byte(PyObject* obj) noexcept {
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    prefix_pending_type_error("flag_id");
    return -1;
  }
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

const Param kGetParams[] = {{"flag_id", true}, {"default", true}};
const Signature kGetSig{"_flag_scope_get", kGetParams, 2, 2};
const Param kSetParams[] = {{"flag_id", true}, {"value", true}};
const Signature kSetSig{"_flag_scope_set", kSetParams, 2, 2};
const Param kIdParams[] = {{"flag_id", true}};
const Signature kHasSig{"_flag_scope_has", kIdParams, 1, 1};
const Signature kDelSig{"_flag_scope_del", kIdParams, 1, 1};

PyObject* scope_get(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  if (!parse_args(kGetSig, args, n, kw, a)) return nullptr;
  int id = parse_id(a[0]);
  if (id < 0) return nullptr;
  switch (current().states[id]) {
    case kForcedFalse: Py_RETURN_FALSE;
    case kForcedTrue: Py_RETURN_TRUE;
    case kForcedNone: Py_RETURN_NONE;
    default: return Py_NewRef(a[1]);
  }
}

PyObject* scope_set(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  if (!parse_args(kSetSig, args, n, kw, a)) return nullptr;
  int b = flag_byte(a[0]);
  if (b < 0) return nullptr;
  uint8_t st = kForcedNone;
  if (a[1] != Py_None) {
    if (!PyBool_Check(a[1])) return raise_cast_error(a[1], "bool");
    st = a[1] == Py_True ? kForcedTrue : kForcedFalse;
  }
  int id = checked_id(b);
  if (id < 0) return nullptr;
  current().states[id] = st;
  Py_RETURN_NONE;
}

PyObject* scope_has(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kHasSig, args, n, kw, a)) return nullptr;
  int id = parse_id(a[0]);
  if (id < 0) return nullptr;
  return PyBool_FromLong(current().states[id] != kAbsent);
}

PyObject* scope_del(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kDelSig, args, n, kw, a)) return nullptr;
  int id = parse_id(a[0]);
  if (id < 0) return nullptr;
  current().states[id] = kAbsent;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"_flag_scope_get", VN_FASTCALL(scope_get), METH_FASTCALL | METH_KEYWORDS,
     "_flag_scope_get($module, /, flag_id, default)\n--\n\n"
     "The calling thread's forced state of a flag, or `default` when no scope is active."},
    {"_flag_scope_set", VN_FASTCALL(scope_set), METH_FASTCALL | METH_KEYWORDS,
     "_flag_scope_set($module, /, flag_id, value)\n--\n\n"
     "Force a flag to True, False or None on the calling thread."},
    {"_flag_scope_has", VN_FASTCALL(scope_has), METH_FASTCALL | METH_KEYWORDS,
     "_flag_scope_has($module, /, flag_id)\n--\n\nWhether a scope sets the flag on the calling thread."},
    {"_flag_scope_del", VN_FASTCALL(scope_del), METH_FASTCALL | METH_KEYWORDS,
     "_flag_scope_del($module, /, flag_id)\n--\n\nMake the flag absent again on the calling thread."},
    {nullptr, nullptr, 0, nullptr},
};

const char* const kConstNames[kFlagCount] = {"_FLAG_SEALED", "_FLAG_ACCESSOR_WRITABLE",
                                             "_FLAG_ALLOW_PARTIAL", "_FLAG_ORIGIN_TRACKING",
                                             "_FLAG_CHANGE_NOTIFICATION"};

}  // namespace

State state(FlagId id) noexcept { return static_cast<State>(current().states[id]); }

int register_module(PyObject* module) noexcept {
  if (PyModule_AddFunctions(module, kMethods) < 0) return -1;
  for (int i = 0; i < kFlagCount; ++i) {
    if (PyModule_AddIntConstant(module, kConstNames[i], i) < 0) return -1;
  }
  return 0;
}

}  // namespace vn::flags
