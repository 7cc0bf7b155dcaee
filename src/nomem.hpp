// Native allocations (std::string, std::vector, operator new) report running
// out of memory by throwing, while the interpreter expects MemoryError and a
// failure value; an exception that reaches a noexcept function or a C caller
// ends the process. Allocating C++ code runs through `guarded` (or one of the
// shorthands below it) at the point where the exception would otherwise
// escape, and the failure comes back as MemoryError.
#pragma once
#include <Python.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace vn {

// Runs `fn` and returns its result. When it throws std::bad_alloc, or
// std::length_error (a size beyond what the container can hold), MemoryError
// is set and `fail` is returned instead. Destructors of `fn`'s locals have
// run by then, so everything it took is released.
template <class R, class Fn>
R guarded(R fail, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PyErr_NoMemory();
  return fail;
}

// v.push_back(item); false with MemoryError when the vector cannot grow
// (`item` is then left as it was).
template <class Vec, class T>
bool try_push_back(Vec& v, T&& item) noexcept {
  return guarded(false, [&] {
    v.push_back(std::forward<T>(item));
    return true;
  });
}

// std::make_unique<T>(args...); null with MemoryError when it fails.
template <class T, class... Args>
std::unique_ptr<T> try_make_unique(Args&&... args) noexcept {
  return guarded(std::unique_ptr<T>(), [&] { return std::make_unique<T>(std::forward<Args>(args)...); });
}

}  // namespace vn
