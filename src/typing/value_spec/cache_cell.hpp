// A cell holding one cached Python object (a spec's compact repr text)
// behind its own mutex. The value is computed outside the lock; a racing
// second store simply replaces the first (the last writer wins).
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::value_spec {

class CacheCell {
 public:
  CacheCell() noexcept = default;
  // Moving happens only while the owner is private to one thread (an engine
  // being built or replaced), so the lock is not taken.
  CacheCell(CacheCell&& o) noexcept : v_(std::move(o.v_)) {}
  CacheCell& operator=(CacheCell&& o) noexcept {
    set(std::move(o.v_));
    return *this;
  }
  CacheCell(const CacheCell&) = delete;
  CacheCell& operator=(const CacheCell&) = delete;

  // A new reference to the cached object, or nullptr (no error set).
  PyObject* get() noexcept {
    PyMutex_Lock(&m_);
    PyObject* r = v_.new_ref();
    PyMutex_Unlock(&m_);
    return r;
  }
  // Replaces the cached object; the old one is released outside the lock.
  void set(Ref v) noexcept {
    PyMutex_Lock(&m_);
    std::swap(v_, v);
    PyMutex_Unlock(&m_);
  }
  void clear() noexcept { set(Ref()); }

 private:
  PyMutex m_{};
  Ref v_;
};

}  // namespace vn::typing::value_spec
