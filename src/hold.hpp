// Per-object hold counter: 0 free, n > 0 shared holders, -1 one exclusive
// holder. One primitive and one scoped guard; a policy picks how a conflict
// is reported, and a light shared hold only checks that nobody writes.
#pragma once
#include <Python.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "ref.hpp"

namespace vn {

// With the interpreter lock every caller is serialized and none gives the
// lock up between the test and the update, so plain loads and stores do;
// a free-threaded build needs the read-modify-write forms.
class HoldCounter {
 public:
#ifdef Py_GIL_DISABLED
  bool try_shared() noexcept {
    int32_t n = n_.load(std::memory_order_relaxed);
    while (n >= 0) {
      if (n_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { n_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    int32_t expected = 0;
    return n_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
#else
  bool try_shared() noexcept {
    int32_t n = n_.load(std::memory_order_relaxed);
    if (n < 0) return false;
    n_.store(n + 1, std::memory_order_relaxed);
    return true;
  }
  void release_shared() noexcept { n_.store(n_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }
  bool try_exclusive() noexcept {
    if (n_.load(std::memory_order_relaxed) != 0) return false;
    n_.store(-1, std::memory_order_relaxed);
    return true;
  }
#endif
  void release_exclusive() noexcept { n_.store(0, std::memory_order_release); }
  bool is_exclusive() const noexcept { return n_.load(std::memory_order_acquire) < 0; }
  bool is_free() const noexcept { return n_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<int32_t> n_{0};
};

// How a conflict is reported.
enum class HoldPolicy {
  Receiver,  // RuntimeError "Already mutably borrowed" / "Already borrowed"
  Internal,  // the internal-error exception, "...: HoldConflictError"
  Mutation,  // RuntimeError with the engine's long mutation message
  Silent,    // no error: the caller answers otherwise (e.g. NotImplemented)
};

// Sets the error for a failed shared (exclusive=false) or exclusive hold.
void raise_hold_conflict(HoldPolicy policy, bool exclusive) noexcept;

enum class HoldMode {
  Shared,
  Exclusive,
  // A shared hold for readers that run no Python code meanwhile: it only
  // checks that no writer holds the object, without touching the counter.
  Light,
};

// A scoped hold. Test with `if (!guard) return nullptr;`: the error is set
// unless the policy is Silent.
class Hold {
 public:
  Hold(HoldCounter& c, HoldMode mode, HoldPolicy policy) noexcept : mode_(mode) {
    bool ok;
    switch (mode) {
      case HoldMode::Shared: ok = c.try_shared(); break;
      case HoldMode::Exclusive: ok = c.try_exclusive(); break;
      default: ok = !c.is_exclusive(); break;
    }
    ok_ = ok;
    if (ok && mode != HoldMode::Light) c_ = &c;
    if (!ok && policy != HoldPolicy::Silent) raise_hold_conflict(policy, mode == HoldMode::Exclusive);
  }
  Hold(Hold&& o) noexcept : c_(std::exchange(o.c_, nullptr)), mode_(o.mode_), ok_(o.ok_) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Hold& operator=(Hold&&) = delete;
  ~Hold() { release(); }
  // Gives the hold up early (idempotent).
  void release() noexcept {
    if (!c_) return;
    if (mode_ == HoldMode::Exclusive) {
      c_->release_exclusive();
    } else {
      c_->release_shared();
    }
    c_ = nullptr;
  }
  explicit operator bool() const noexcept { return ok_; }

 private:
  HoldCounter* c_ = nullptr;
  HoldMode mode_;
  bool ok_ = false;
};

class SharedHold : public Hold {
 public:
  SharedHold(HoldCounter& c, HoldPolicy p) noexcept : Hold(c, HoldMode::Shared, p) {}
};

class ExclusiveHold : public Hold {
 public:
  ExclusiveHold(HoldCounter& c, HoldPolicy p) noexcept : Hold(c, HoldMode::Exclusive, p) {}
};

// A derived value that any reader may compute and store: the last writer
// wins, readers never fail or wait on a holder, and the value is dropped by
// the object's mutators. Guarded by its own lock (on a free-threaded build),
// never by the object's hold and never across a call into Python code. `T`
// is an owned handle that is empty when default-made: `Ref` (get() takes a
// new reference) or a `std::shared_ptr` to an immutable record (get()
// shares it).
template <class T>
class CacheCell {
 public:
  CacheCell() noexcept = default;
  CacheCell(const CacheCell&) = delete;
  CacheCell& operator=(const CacheCell&) = delete;
  // The cached value, or an empty one; never sets an error.
  T get() const noexcept {
    lock();
    T v = copy(value_);
    unlock();
    return v;
  }
  // Stores `v` (empty to empty the cell). The previous value is released
  // after the lock is dropped, since freeing it may run Python code.
  void set(T v) noexcept {
    lock();
    std::swap(value_, v);
    unlock();
  }
  void clear() noexcept { set(T()); }
  // `f(value)` on the current value (maybe empty) without copying the
  // handle; `f` returns an int and must neither run Python code nor touch
  // the cell.
  template <class F>
  int with(F&& f) const noexcept {
    lock();
    int r = f(static_cast<const T&>(value_));
    unlock();
    return r;
  }
  // The value without the lock, for the collector only (the world is
  // stopped or the object unreachable).
  const T& peek() const noexcept { return value_; }

 private:
  // The interpreter lock already serializes readers and writers (neither
  // runs Python code inside); only a free-threaded build needs the mutex.
#ifdef Py_GIL_DISABLED
  void lock() const noexcept { PyMutex_Lock(&mu_); }
  void unlock() const noexcept { PyMutex_Unlock(&mu_); }
#else
  void lock() const noexcept {}
  void unlock() const noexcept {}
#endif
  static Ref copy(const Ref& v) noexcept { return Ref::borrow(v.get()); }
  template <class P>
  static std::shared_ptr<P> copy(const std::shared_ptr<P>& v) noexcept {
    return v;
  }

  mutable PyMutex mu_{};
  T value_;
};

}  // namespace vn
