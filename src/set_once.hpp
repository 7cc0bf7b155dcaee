// Process-wide cells that are filled at most once and never emptied. A racing
// second fill loses and its value is released; readers see the value or nothing.
#pragma once
#include <Python.h>
#include <atomic>
#include <memory>

#include "ref.hpp"

namespace vn {

// Holds one Python object. The interpreter lock must be held when a losing
// value is released.
class SetOnceObj {
 public:
  // Returns the value that stands in the cell afterwards (borrowed).
  PyObject* offer(Ref v) noexcept {
    PyObject* expected = nullptr;
    PyObject* raw = v.get();
    if (cell_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
      v.release();
      return raw;
    }
    return expected;  // v releases the loser
  }
  PyObject* get() const noexcept { return cell_.load(std::memory_order_acquire); }
  explicit operator bool() const noexcept { return get() != nullptr; }

 private:
  std::atomic<PyObject*> cell_{nullptr};
};

// Holds one native record. The loser of a racing fill is destroyed.
template <class T>
class SetOnce {
 public:
  T* offer(std::unique_ptr<T> v) noexcept {
    T* expected = nullptr;
    T* raw = v.get();
    if (cell_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
      v.release();
      return raw;
    }
    return expected;
  }
  T* get() const noexcept { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> cell_{nullptr};
};

// Holds a plain value (a function pointer, a hash) that is set once.
template <class T>
class SetOnceValue {
 public:
  bool offer(T v) noexcept {
    T expected{};
    return cell_.compare_exchange_strong(expected, v, std::memory_order_acq_rel);
  }
  T get() const noexcept { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<T> cell_{};
};

// An interned attribute name made once per process on first use.
PyObject* interned(SetOnceObj& cell, const char* text) noexcept;

}  // namespace vn
