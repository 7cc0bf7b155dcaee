// The boundary between native C++ code and the interpreter. C++ code
// reports running out of memory by throwing (std::bad_alloc, or
// std::length_error for a size beyond what a container can hold), and a
// body that cannot go on may throw anything else (a panic); the interpreter
// expects an error set and a failure value, and an exception that reaches a
// noexcept function or a C caller ends the process. One rule converts them:
// running out of memory is MemoryError, anything else RuntimeError with the
// text of the place it escaped from (the exception's own message is not
// shown), and the process goes on.
//
// The rule is applied once where each kind of entry meets the interpreter:
// method rows, properties and constructors (entry.hpp), type slots
// (`slot_def`, entry.hpp, and the kernel's trampolines), and `bounded` for a
// hand-written row. Collector callbacks (traverse, clear) and deallocators
// throw nothing. Inside a body `guarded` converts only where the C++ code
// must go on after the failure, or where a noexcept routine that other
// routines call allocates.
#pragma once
#include <Python.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "messages.hpp"

namespace vn {

// Thrown by a body that cannot go on; reported as any other panic.
struct Panic {};

// Runs `fn` and returns its result. When it throws, `fail` is returned
// instead with MemoryError set for running out of memory, or RuntimeError
// `panic_text` for anything else. Destructors of `fn`'s locals have run by
// then, so everything it took is released.
template <class R, class Fn>
R guarded(R fail, const char* panic_text, Fn&& fn) noexcept {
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

// The same inside a body, where a panic reads "panic in native code".
template <class R, class Fn>
R guarded(R fail, Fn&& fn) noexcept {
  return guarded(std::move(fail), msg::kPanicInCode, std::forward<Fn>(fn));
}

namespace detail {

// What a C entry returns on failure: null, or -1.
template <class R>
constexpr R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <const char* const& Text, class F, F Fn>
struct Bounded;

template <const char* const& Text, class R, class... A, R (*Fn)(A...)>
struct Bounded<Text, R (*)(A...), Fn> {
  static R call(A... a) noexcept { return guarded(failure_value<R>(), Text, [&] { return Fn(a...); }); }
};

// A function that throws nothing needs no conversion.
template <const char* const& Text, class R, class... A, R (*Fn)(A...) noexcept>
struct Bounded<Text, R (*)(A...) noexcept, Fn> {
  static R call(A... a) noexcept { return Fn(a...); }
};

}  // namespace detail

// `Fn` behind the boundary, with the same signature: a panic becomes
// RuntimeError `Text` (one of the msg::kPanicIn* texts).
template <const char* const& Text, auto Fn>
inline constexpr auto bounded = &detail::Bounded<Text, decltype(Fn), Fn>::call;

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
