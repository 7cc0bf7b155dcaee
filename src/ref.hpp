// Owned-reference handle for PyObject*: every reference the module keeps is
// either one of these or documented as borrowed at its point of use.
#pragma once
#include <Python.h>
#include <utility>

namespace vn {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null, e.g. straight from a failing API call).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new reference for the caller, keeping ours.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = std::exchange(p_, stolen);
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

inline PyObject* new_ref(PyObject* p) noexcept { return Py_NewRef(p); }

// None standing in for a missing object (null or an empty Ref), borrowed:
// for argument arrays and other places that only pass the object on.
inline PyObject* borrowed_or_none(PyObject* p) noexcept { return p ? p : Py_None; }
inline PyObject* borrowed_or_none(const Ref& r) noexcept { return borrowed_or_none(r.get()); }
// The same as a new reference: for returning to the interpreter.
inline PyObject* new_ref_or_none(PyObject* p) noexcept { return Py_NewRef(borrowed_or_none(p)); }
inline PyObject* new_ref_or_none(const Ref& r) noexcept { return new_ref_or_none(r.get()); }
// True or False, borrowed (both are immortal): for argument arrays.
inline PyObject* borrowed_bool(bool b) noexcept { return b ? Py_True : Py_False; }
// The result of an operation whose Python value is None: None (a new
// reference) for a status of 0 or more, null for -1 (the error is set).
inline PyObject* none_or_null(int status) noexcept { return status < 0 ? nullptr : Py_NewRef(Py_None); }

}  // namespace vn
