// The bound arguments of one `format` call. A null pointer means the
// argument was not passed; for the arguments whose explicit None means the
// same as absent, None is stored as null too.
#pragma once
#include <Python.h>

#include "levels.hpp"

namespace vn::formatting {

struct FormatArgs {
  PyObject* value = nullptr;
  PyObject* compact = nullptr;
  PyObject* verbose = nullptr;
  PyObject* root_indent = nullptr;
  PyObject* threshold = nullptr;
  PyObject* strip = nullptr;
  PyObject* include = nullptr;  // None: absent
  PyObject* exclude = nullptr;  // None: absent
  PyObject* markdown = nullptr;
  PyObject* max_str = nullptr;    // None: absent
  PyObject* max_bytes = nullptr;  // None: absent
  PyObject* custom = nullptr;     // None: absent
  PyObject* memo = nullptr;       // None: absent; the memo set in use once tracking begins
  PyObject* extras = nullptr;     // dict of extra keywords, or null

  // The effective values handed to nested calls (borrowed).
  PyObject* eff_compact() const noexcept { return compact ? compact : Py_False; }
  PyObject* eff_verbose() const noexcept { return verbose ? verbose : Py_True; }
  PyObject* eff_root_indent() const noexcept { return root_indent ? root_indent : int_zero(); }
  PyObject* eff_threshold() const noexcept { return threshold ? threshold : int_eighty(); }
  PyObject* eff_strip() const noexcept { return strip ? strip : Py_False; }
};

// Truthiness of a flag that may be absent (absent is off): 1, 0 or -1.
inline int flag_on(PyObject* flag) noexcept { return flag ? PyObject_IsTrue(flag) : 0; }

}  // namespace vn::formatting
