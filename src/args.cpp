// Argument parsing of fastcall entry points and the typed argument conversions.
#include "args.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors.hpp"
#include "hot.hpp"
#include "nomem.hpp"

namespace vn {

namespace {

// Separators depend on the count: two names give 'a' and 'b', three give 'a', 'b', and 'c', and a
// single name gets none.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  size_t n = names.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

// Runs after binding, when a null slot in `out` means nothing was passed for that parameter.
// Returns true with no error set when every required slot is filled.
bool report_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> pos, kwonly;
  for (int i = 0; i < sig.nparams; ++i) {
    if (!sig.param(i).required || out[i]) continue;
    (i < sig.npositional ? pos : kwonly).push_back(sig.param(i).name);
  }
  // Missing positionals are reported alone; keyword-only names come up only once no positional is
  // missing.
  const auto& miss = pos.empty() ? kwonly : pos;
  if (miss.empty()) return true;
  const char* kind = pos.empty() ? "keyword-only" : "positional";
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", sig.fname, miss.size(),
               kind, miss.size() == 1 ? "" : "s", quoted_list(miss).c_str());
  return false;
}

// Parameters with defaults turn the count into a range: three positionals of which one is required
// read "from 1 to 3". The singular "argument" is used only for exactly one positional that is also
// required.
void report_too_many(const Signature& sig, Py_ssize_t nargs) {
  int nreq = 0;
  for (int i = 0; i < sig.npositional; ++i) nreq += sig.param(i).required ? 1 : 0;
  std::string takes = (nreq == sig.npositional) ? std::to_string(sig.npositional)
                                                 : "from " + std::to_string(nreq) + " to " +
                                                       std::to_string(sig.npositional);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", sig.fname,
               takes.c_str(), sig.npositional == 1 && nreq == 1 ? "" : "s", nargs,
               nargs == 1 ? "was" : "were");
}

// The signature's interned names, made once (never freed: signatures are static).
VN_HOT PyObject** names_of(const Signature& sig) {
  // The acquire load pairs with the exchange below, so a thread that sees the pointer also sees
  // the filled array.
  if (PyObject** names = sig.interned_names.load(std::memory_order_acquire)) return names;
  auto* names = new (std::nothrow) PyObject*[sig.nparams > 0 ? sig.nparams : 1]();
  if (!names) {
    PyErr_NoMemory();
    return nullptr;
  }
  for (int i = 0; i < sig.nparams; ++i) {
    names[i] = PyUnicode_InternFromString(sig.param(i).name);
    if (!names[i]) {
      // Only the entries before `i` hold references; the failed one is null.
      for (int j = 0; j < i; ++j) Py_DECREF(names[j]);
      delete[] names;
      return nullptr;
    }
  }
  PyObject** expected = nullptr;
  // Threads may build the array at the same time, and one exchange wins. A loser drops its own
  // references and array and returns the winner's, which the failed exchange left in `expected`.
  if (sig.interned_names.compare_exchange_strong(expected, names)) return names;
  for (int i = 0; i < sig.nparams; ++i) Py_DECREF(names[i]);
  delete[] names;
  return expected;
}

// -1 when not a parameter; -2 on error.
int find_param(const Signature& sig, PyObject* key) {
  PyObject** names = names_of(sig);
  if (!names) return -2;
  // Pointers first, since keywords are mostly interned. The second pass compares text, for an
  // equal string that is a different object, such as a key built at run time.
  for (int i = 0; i < sig.nparams; ++i) {
    if (names[i] == key) return i;
  }
  for (int i = 0; i < sig.nparams; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_Compare(names[i], key) == 0) return i;
  }
  return -1;
}

bool take_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out,
                  ParsedExtras* extras) {
  int i = find_param(sig, key);
  if (i == -2) return false;
  if (i >= 0) {
    // A filled slot was bound by position or by an earlier keyword. Values stored in `out` are
    // borrowed, whereas the dict of unknown keywords takes its own references.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.fname,
                   sig.param(i).name);
      return false;
    }
    out[i] = value;
    return true;
  }
  if (!sig.varkw) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.fname, key);
    return false;
  }
  // Made at the first unknown keyword, so a call without any leaves `kwargs` null.
  if (!extras->kwargs) {
    extras->kwargs = Ref::steal(PyDict_New());
    if (!extras->kwargs) return false;
  }
  return PyDict_SetItem(extras->kwargs.get(), key, value) == 0;
}

// Callers mostly pass keywords in parameter order, so the search for each
// keyword starts after the previous match; -1 when no interned name is it.
int find_interned(PyObject** names, int n, PyObject* key, int from) {
  // Visits each index once, wrapping at the end: with n = 4 and from = 2 the order is 2, 3, 0, 1.
  for (int step = 0, i = from; step < n; ++step, i = (i + 1 == n ? 0 : i + 1)) {
    if (names[i] == key) return i;
  }
  return -1;
}

// Binds a call whose keywords are all the interned parameter names, each
// once, with every required argument present. Anything else (unknown or
// repeated names, missing arguments, extras) is left to the general binder,
// which also words the errors.
bool bind_by_identity(const Signature& sig, PyObject** names, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) {
  // Returning false here sets no exception; it only sends the call to the general path.
  if (nargs > sig.npositional || sig.nparams == 0 || sig.varargs) return false;
  for (int i = 0; i < sig.nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  // The first keyword is expected right after the positionals: with two of them the search starts
  // at index 2.
  int next = nargs < sig.nparams ? static_cast<int>(nargs) : 0;
  for (Py_ssize_t k = 0, nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; k < nkw; ++k) {
    int i = find_interned(names, sig.nparams, PyTuple_GET_ITEM(kwnames, k), next);
    if (i < 0 || out[i]) return false;
    out[i] = args[nargs + k];
    next = i + 1 < sig.nparams ? i + 1 : 0;
  }
  for (int i = 0; i < sig.nparams; ++i) {
    if (sig.param(i).required && !out[i]) return false;
  }
  return true;
}

}  // namespace

VN_HOT bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, ParsedExtras* extras) noexcept {
  // Stands in when the caller passes no extras, so the code below can fill them without null
  // checks; they are released on return.
  ParsedExtras dropped;
  if (!extras) extras = &dropped;
  PyObject** names = names_of(sig);
  if (!names) return false;
  if (bind_by_identity(sig, names, args, nargs, kwnames, out)) return true;
  // The attempt above may have bound some slots before giving up. Left in place, they would make
  // `take_keyword` report repeated values.
  for (int i = 0; i < sig.nparams; ++i) out[i] = nullptr;
  Py_ssize_t npos = nargs < sig.npositional ? nargs : sig.npositional;
  if (nargs > sig.npositional && !sig.varargs) {
    // Wording the message builds a std::string, which can throw, and this function is noexcept.
    return guarded(false, [&] {
      report_too_many(sig, nargs);
      return false;
    });
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  if (sig.varargs) {
    // With five positionals for two parameters this holds three. When none are left over it is an
    // empty tuple, not null. Each item needs a new reference because PyTuple_SET_ITEM steals one.
    extras->args = Ref::steal(PyTuple_New(nargs - npos));
    if (!extras->args) return false;
    for (Py_ssize_t i = npos; i < nargs; ++i)
      PyTuple_SET_ITEM(extras->args.get(), i - npos, Py_NewRef(args[i]));
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // Keyword values follow the positionals in `args`, so keyword k has its value at nargs + k.
    if (!take_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extras)) {
      return false;
    }
  }
  return guarded(false, [&] { return report_missing(sig, out); });
}

// Rebuilds the fastcall layout and hands it to `parse_args`: args (a, b) with kwargs {'c': x}
// become the array [a, b, x] and the names ('c',).
VN_HOT bool parse_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
                      ParsedExtras* extras) noexcept {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  // Both counts are bounded by the sizes of the caller's tuple and dict.
  auto* flat = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(nargs + nkw + 1)));
  if (!flat) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
  Ref names;
  // Without keywords `names` stays null, which `parse_args` takes as none given.
  if (nkw) {
    names = Ref::steal(PyTuple_New(nkw));
    if (!names) {
      PyMem_Free(flat);
      return false;
    }
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // The tuple owns its keys, hence the new reference; the value goes in borrowed at the
      // matching position.
      PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
      flat[nargs + k++] = value;
    }
  }
  // The values stay alive through `args` and `kwargs`, which the caller holds.
  bool ok = parse_args(sig, flat, nargs, names.get(), out, extras);
  // `out` holds the object pointers themselves, not addresses inside this array, so freeing it
  // leaves them valid.
  PyMem_Free(flat);
  return ok;
}

bool is_numpy_bool(PyObject* value) noexcept {
  // The type's full name, or its module and name (a class made at run time
  // keeps its module in its dict); numpy itself is never imported.
  PyTypeObject* t = Py_TYPE(value);
  if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) return true;
  Ref module = Ref::steal(PyType_GetModuleName(t));
  // A failed module lookup skips the name lookup, so one test of `name` covers both failures.
  Ref name = Ref::steal(module ? PyType_GetName(t) : nullptr);
  if (!name) {
    swallow_error();  // an unnamed class is no NumPy bool
    return false;
  }
  auto is = [](const Ref& s, const char* text) {
    return PyUnicode_Check(s.get()) && PyUnicode_CompareWithASCIIString(s.get(), text) == 0;
  };
  return is(module, "numpy") && (is(name, "bool") || is(name, "bool_"));
}

// Compares with the two singletons, so the ints 1 and 0 are refused like any other type.
int strict_bool(PyObject* value) noexcept {
  if (value == Py_True) return 1;
  if (value == Py_False) return 0;
  if (is_numpy_bool(value)) return PyObject_IsTrue(value);
  if (PyErr_Occurred()) return -1;  // an error the type probe must not swallow
  raise_cast_error(value, "bool");
  return -1;
}

// A null value succeeds and leaves `*out` as the caller set it. A failed conversion stores false
// there and returns false with the error set.
VN_HOT bool opt_bool_arg(const char* name, PyObject* value, bool* out) noexcept {
  if (!value) return true;
  int b = strict_bool_arg(name, value);
  *out = b > 0;
  return b >= 0;
}

int strict_bool_arg(const char* name, PyObject* value) noexcept {
  if (value == Py_True) return 1;
  if (value == Py_False) return 0;
  if (is_numpy_bool(value)) return PyObject_IsTrue(value);
  // Without this check the cast error would replace the pending one.
  if (PyErr_Occurred()) return -1;  // an error the type probe must not swallow
  raise_arg_cast_error(name, value, "bool");
  return -1;
}

bool non_negative_arg(const char* name, PyObject* value, Py_ssize_t& out) noexcept {
  if (!PyLong_Check(value)) return raise_arg_cast_error(name, value, "int"), false;
  out = PyLong_AsSsize_t(value);
  // -1 is both a real value and the error mark, so the pending error decides. After an overflow is
  // cleared, `out` is still -1 and falls through to the same range error as a negative int.
  if (out == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
  }
  if (out >= 0) return true;
  PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for a non-negative count", name);
  return false;
}

bool int64_arg(const char* name, PyObject* value, long long& out) noexcept {
  if (!PyLong_Check(value)) return raise_arg_cast_error(name, value, "int"), false;
  out = PyLong_AsLongLong(value);
  // Negative values are valid here, so -1 with no error pending is returned as an ordinary result.
  if (out != -1 || !PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // The interpreter's overflow error gives way to one that names the argument.
  PyErr_Clear();
  PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for a signed 64-bit integer", name);
  return false;
}

}  // namespace vn
