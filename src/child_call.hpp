// Calls with keyword arguments between the formatting functions. Nested
// values re-enter `format` through its function object; the keywords of one
// container are laid out once and reused for every item, and keyword names
// are interned so that the callee binds them by identity (see parse_args).
#pragma once
#include <Python.h>

#include "../args.hpp"
#include "../ref.hpp"

namespace vn::formatting {

// The keyword arguments of one container's nested calls: `names` with
// `values` (borrowed, alive while this object is used), then every extra
// keyword of `extras` (a dict or null) in its order, then `tail_names` with
// `tail_values`.
class ChildCall {
 public:
  ChildCall() noexcept = default;
  ~ChildCall();
  ChildCall(const ChildCall&) = delete;
  ChildCall& operator=(const ChildCall&) = delete;

  int init(PyObject* names, PyObject* const* values, PyObject* extras,
           PyObject* tail_names = nullptr, PyObject* const* tail_values = nullptr) noexcept;
  // fn(arg, **kw), new reference or nullptr.
  PyObject* call(PyObject* fn, PyObject* arg) noexcept;
  // self.name(**kw), new reference or nullptr.
  PyObject* call_method(PyObject* name, PyObject* self) noexcept;

 private:
  static constexpr Py_ssize_t kInline = 16;
  PyObject* inline_[kInline];
  PyObject** buf_ = inline_;  // [0] spare for the callee, [1] the argument, then keyword values
  Ref kwnames_;
};

}  // namespace vn::formatting
