// The boundary between native slot bodies and the interpreter: a C++
// exception never crosses it. Running out of memory becomes MemoryError;
// any other escaping exception (a panic) becomes RuntimeError with a fixed
// text, the payload discarded.
#pragma once
#include <Python.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace vn::kernel {

// Thrown by a slot body that cannot go on (e.g. its receiver is held
// exclusively elsewhere).
struct SlotPanic {};

template <class R, class Fn>
R panic_guarded(R fail, const char* panic_text, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, panic_text);
  }
  return fail;
}

}  // namespace vn::kernel
