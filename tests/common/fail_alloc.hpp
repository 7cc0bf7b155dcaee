// Failing native allocations on demand, for the test-only modules. Include
// it in exactly one unit of a module: it replaces operator new for that
// module's own copy of the core (the real module keeps the standard one), so
// a test can make every C++ allocation of a call fail and see MemoryError
// come back instead of the process ending.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nomem.hpp"

namespace {
std::atomic<bool> g_fail_new{false};
}  // namespace

void* operator new(std::size_t n) {
  if (!g_fail_new.load(std::memory_order_relaxed)) {
    if (void* p = std::malloc(n ? n : 1)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array and no-throw forms too: the standard ones would reach this
// module's operator new only when the loader happens to bind them to it.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vn::test_alloc {
namespace {

// fn() with every native allocation of this module's core failing.
template <class Fn>
auto with_failing_new(Fn&& fn) {
  g_fail_new.store(true);
  auto r = fn();
  g_fail_new.store(false);
  return r;
}

// fail_native_alloc(fn, *args): fn(*args) with every native allocation of
// this module's core failing.
PyObject* fail_native_alloc(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n < 1) return PyErr_Format(PyExc_TypeError, "fail_native_alloc needs a callable");
  g_fail_new.store(true);
  PyObject* r = PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(n - 1), nullptr);
  g_fail_new.store(false);
  return r;
}

// Whether failing allocations take effect here: a sanitizer runtime loaded
// first brings its own operator new, which a module cannot replace.
void* volatile g_sink;
PyObject* native_alloc_fails(PyObject*, PyObject*) {
  g_fail_new.store(true);
  bool failed = !guarded(false, [] {
    g_sink = ::operator new(16);
    return true;
  });
  g_fail_new.store(false);
  if (!failed) {
    ::operator delete(g_sink);
    Py_RETURN_FALSE;
  }
  PyErr_Clear();
  Py_RETURN_TRUE;
}

}  // namespace
}  // namespace vn::test_alloc
