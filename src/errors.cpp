// The internal-error exception and the common ways of raising errors.
#include "errors.hpp"

#include "messages.hpp"
#include "ref.hpp"
#include "set_once.hpp"

namespace vn {

namespace {
// Raises and filters Python errors for the rest of the native code. The raising functions return
// null, so a caller can return their result directly; if building a message fails, that failure
// stays pending instead. Looking at a pending error means taking it off the thread, so it is put
// back afterwards or another takes its place. The internal-error class is created on first use and
// kept.
SetOnceObj g_internal_error;
}

PyObject* internal_error_type() noexcept {
  if (PyObject* t = g_internal_error.get()) return t;
  Ref t = Ref::steal(PyErr_NewExceptionWithDoc(
      "vorn_core._native.NativeInternalError",
      "A broken internal expectation of the native core, or a bridge used before installation.",
      PyExc_BaseException, nullptr));
  if (!t) return nullptr;
  return g_internal_error.offer(std::move(t));
}

PyObject* internal_error(const char* msg) noexcept {
  if (PyObject* t = internal_error_type()) PyErr_SetString(t, msg);
  return nullptr;
}

bool error_is_swallowable() noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return false;
  // Tests the type and its bases directly, so no Python-level __subclasscheck__ hook can run here.
  bool ok = PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
  PyErr_SetRaisedException(exc);
  return ok;
}

bool swallow_error() noexcept {
  if (!error_is_swallowable()) return false;
  PyErr_Clear();
  return true;
}

int keep_failure(PyObject* failure, PyObject* obj) noexcept {
  if (PyErr_Occurred()) {
    if (!error_is_swallowable() || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyObject* own = PyErr_GetRaisedException();
      // This call and the next each take over the reference they are given, so neither `failure`
      // nor `own` is released here.
      PyException_SetContext(own, failure);
      PyErr_SetRaisedException(own);
      return -1;
    }
    // Reporting also clears the pending error, which leaves room to set `failure` below.
    PyErr_WriteUnraisable(obj);
  }
  PyErr_SetRaisedException(failure);
  return -1;
}

PyObject* cast_error_message(PyObject* value, const char* expected) noexcept {
  if (value == Py_None) return PyUnicode_FromFormat(msg::kNoneNotInstance, expected);
  Ref qn = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
  if (!qn) return nullptr;
  return PyUnicode_FromFormat(msg::kNotInstance, qn.get(), expected);
}

PyObject* raise_cast_error(PyObject* value, const char* expected) noexcept {
  Ref m = Ref::steal(cast_error_message(value, expected));
  if (m) PyErr_SetObject(PyExc_TypeError, m.get());
  return nullptr;
}

PyObject* raise_arg_cast_error(const char* name, PyObject* value, const char* expected) noexcept {
  Ref m = Ref::steal(cast_error_message(value, expected));
  if (m) PyErr_Format(PyExc_TypeError, msg::kArgPrefix, name, m.get());
  return nullptr;
}

PyObject* raise_built(PyObject* exc) noexcept {
  if (PyExceptionInstance_Check(exc)) {
    // SetRaisedException takes over a reference, while `exc` stays the caller's.
    PyErr_SetRaisedException(Py_NewRef(exc));
  } else {
    PyErr_SetString(PyExc_TypeError, msg::kRaiseNonException);
  }
  return nullptr;
}

// Needs a pending error. Errors other than TypeError stay untouched, and a TypeError subclass
// comes back as plain TypeError. If str() of the exception fails, that new error remains.
void prefix_pending_type_error(const char* name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_DECREF(exc);
  if (text) PyErr_Format(PyExc_TypeError, msg::kArgPrefix, name, text.get());
}

}  // namespace vn
