// Calls with keyword arguments from a parent to its children: the keywords of
// one parent's calls are laid out once and reused for every child, and
// keyword names are interned so that the callee binds them by identity (see
// parse_args). The pretty-printer re-enters `format` this way, and a spec's
// apply calls its children's `apply`.
#pragma once
#include <Python.h>

#include "ref.hpp"

namespace vn {

// The keyword arguments of one parent's calls: `names` with `values`
// (borrowed, alive while this object is used), then every extra keyword of
// `extras` (a dict or null) in its order, then `tail_names` with
// `tail_values`.
class ChildCall {
 public:
  ChildCall() noexcept = default;
  ~ChildCall() {
    if (buf_ != inline_) PyMem_Free(buf_);
  }
  ChildCall(const ChildCall&) = delete;
  ChildCall& operator=(const ChildCall&) = delete;

  // 0, or -1 with the error set.
  int init(PyObject* names, PyObject* const* values, PyObject* extras = nullptr,
           PyObject* tail_names = nullptr, PyObject* const* tail_values = nullptr) noexcept;
  // Whether `init` has laid the keywords out.
  bool ready() const noexcept { return kwnames_ != nullptr; }
  // Sets the value of keyword `i` (borrowed) for the calls that follow.
  void set(Py_ssize_t i, PyObject* value) noexcept { buf_[kKeywords + i] = value; }
  // fn(arg, **kw), new reference or nullptr.
  PyObject* call(PyObject* fn, PyObject* arg) noexcept {
    buf_[2] = arg;
    return PyObject_Vectorcall(fn, buf_ + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames_);
  }
  // self.name(**kw), new reference or nullptr.
  PyObject* call_method(PyObject* name, PyObject* self) noexcept {
    buf_[2] = self;
    return PyObject_VectorcallMethod(name, buf_ + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames_);
  }
  // self.name(arg, **kw), new reference or nullptr.
  PyObject* call_method(PyObject* name, PyObject* self, PyObject* arg) noexcept {
    buf_[1] = self;
    buf_[2] = arg;
    return PyObject_VectorcallMethod(name, buf_ + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames_);
  }

 private:
  // [0] spare for the callee, [1] the receiver of a method call with an
  // argument, [2] the argument, then the keyword values.
  static constexpr Py_ssize_t kKeywords = 3;
  static constexpr Py_ssize_t kInline = 17;
  PyObject* inline_[kInline];
  PyObject** buf_ = inline_;
  PyObject* kwnames_ = nullptr;  // `names`, or the tuple `owned_` holds
  Ref owned_;
};

}  // namespace vn
