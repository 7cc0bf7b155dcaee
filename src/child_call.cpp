// The keyword layout of a parent's calls to its children.
#include "child_call.hpp"

namespace vn {

namespace {

Py_ssize_t size_of(PyObject* tuple) { return tuple ? PyTuple_GET_SIZE(tuple) : 0; }

void put_names(PyObject* dst, Py_ssize_t& at, PyObject* src) {
  for (Py_ssize_t i = 0, n = size_of(src); i < n; ++i)
    PyTuple_SET_ITEM(dst, at++, Py_NewRef(PyTuple_GET_ITEM(src, i)));
}

}  // namespace

// Vectorcall pairs names with values by position, so both are filled in one order: fixed, extras,
// tail.
int ChildCall::init(PyObject* names, PyObject* const* values, PyObject* extras,
                    PyObject* tail_names, PyObject* const* tail_values) noexcept {
  Py_ssize_t nfixed = size_of(names), ntail = size_of(tail_names);
  Py_ssize_t nextra = extras ? PyDict_GET_SIZE(extras) : 0;
  Py_ssize_t nkw = nfixed + nextra + ntail;
  // Three slots precede the keywords, so 14 fit inline; 15 need 18 slots and go to the heap.
  if (kKeywords + nkw > kInline) {
    buf_ = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(kKeywords + nkw)));
    if (!buf_) {
      // Later writes go through buf_, so it must not stay null.
      buf_ = inline_;
      PyErr_NoMemory();
      return -1;
    }
  }
  PyObject** kw = buf_ + kKeywords;
  for (Py_ssize_t i = 0; i < nfixed; ++i) *kw++ = values[i];
  // Fixed names alone need no new tuple: the caller's is borrowed and must outlive the calls.
  if (nextra == 0 && ntail == 0) {
    kwnames_ = names;
    return 0;
  }
  owned_ = Ref::steal(PyTuple_New(nkw));
  if (!owned_) return -1;
  Py_ssize_t at = 0;
  put_names(owned_.get(), at, names);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // The count is tested first, so PyDict_Next is not reached with null extras when only tail
  // keywords were added.
  while (at < nfixed + nextra && PyDict_Next(extras, &pos, &key, &value)) {
    PyTuple_SET_ITEM(owned_.get(), at++, Py_NewRef(key));
    *kw++ = value;  // the extras dict is owned by the calling frame and never changed
  }
  put_names(owned_.get(), at, tail_names);
  for (Py_ssize_t i = 0; i < ntail; ++i) *kw++ = tail_values[i];
  kwnames_ = owned_.get();
  return 0;
}

}  // namespace vn
