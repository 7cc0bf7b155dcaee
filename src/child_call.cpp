// Keyword calls between the formatting functions, with keyword layouts reused per container.
#include "child_call.hpp"

namespace vn::formatting {

namespace {

constexpr size_t kOffsetCall = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;

Py_ssize_t size_of(PyObject* tuple) { return tuple ? PyTuple_GET_SIZE(tuple) : 0; }

void put_names(PyObject* dst, Py_ssize_t& at, PyObject* src) {
  for (Py_ssize_t i = 0, n = size_of(src); i < n; ++i)
    PyTuple_SET_ITEM(dst, at++, Py_NewRef(PyTuple_GET_ITEM(src, i)));
}

}  // namespace

ChildCall::~ChildCall() {
  if (buf_ != inline_) PyMem_Free(buf_);
}

int ChildCall::init(PyObject* names, PyObject* const* values, PyObject* extras,
                    PyObject* tail_names, PyObject* const* tail_values) noexcept {
  Py_ssize_t nfixed = size_of(names), ntail = size_of(tail_names);
  Py_ssize_t nextra = extras ? PyDict_GET_SIZE(extras) : 0;
  Py_ssize_t nkw = nfixed + nextra + ntail;
  if (2 + nkw > kInline) {
    buf_ = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(2 + nkw)));
    if (!buf_) {
      buf_ = inline_;
      PyErr_NoMemory();
      return -1;
    }
  }
  PyObject** kw = buf_ + 2;
  for (Py_ssize_t i = 0; i < nfixed; ++i) *kw++ = values[i];
  if (nextra == 0 && ntail == 0) {
    kwnames_ = Ref::borrow(names);
    return 0;
  }
  kwnames_ = Ref::steal(PyTuple_New(nkw));
  if (!kwnames_) return -1;
  Py_ssize_t at = 0;
  put_names(kwnames_.get(), at, names);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (at < nfixed + nextra && PyDict_Next(extras, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames_.get(), at++, Py_NewRef(key));
    *kw++ = value;  // the extras dict is owned by the calling frame and never changed
  }
  put_names(kwnames_.get(), at, tail_names);
  for (Py_ssize_t i = 0; i < ntail; ++i) *kw++ = tail_values[i];
  return 0;
}

PyObject* ChildCall::call(PyObject* fn, PyObject* arg) noexcept {
  buf_[1] = arg;
  return PyObject_Vectorcall(fn, buf_ + 1, kOffsetCall, kwnames_.get());
}

PyObject* ChildCall::call_method(PyObject* name, PyObject* self) noexcept {
  buf_[1] = self;
  return PyObject_VectorcallMethod(name, buf_ + 1, kOffsetCall, kwnames_.get());
}

}  // namespace vn::formatting
