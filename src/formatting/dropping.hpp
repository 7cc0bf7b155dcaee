// Clean-up steps whose failures are dropped: leaving the markdown isolation
// and removing a memo key. An error already pending (the rendering's own)
// is set aside during the step and restored afterwards.
#pragma once
#include <Python.h>

#include "../errors.hpp"

namespace vn::formatting {

// Runs `step` (returning < 0 on error) with the pending error set aside.
// An Exception raised by the step is dropped. Anything else (the internal
// error, KeyboardInterrupt, SystemExit) is kept, with the set-aside error as
// its context; the function then returns false.
template <class Step>
bool run_dropping_errors(Step&& step) noexcept {
  PyObject* saved = PyErr_GetRaisedException();
  if (step() >= 0 || swallow_error()) {
    if (saved) PyErr_SetRaisedException(saved);
    return true;
  }
  if (saved) {
    PyObject* escaped = PyErr_GetRaisedException();
    if (escaped != saved) {
      PyException_SetContext(escaped, saved);  // steals `saved`
    } else {
      Py_DECREF(saved);
    }
    PyErr_SetRaisedException(escaped);
  }
  return false;
}

}  // namespace vn::formatting
