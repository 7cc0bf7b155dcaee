// Per-object hold counter: 0 free, n > 0 shared holders, -1 one exclusive
// holder. One primitive; callers pick how a conflict is reported.
#pragma once
#include <Python.h>
#include <atomic>
#include <cstdint>

namespace vn {

class HoldCounter {
 public:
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
};

// Sets the error for a failed shared (exclusive=false) or exclusive hold.
void raise_hold_conflict(HoldPolicy policy, bool exclusive) noexcept;

// Scoped holds. Test with `if (!guard) return nullptr;`; the error is set.
class SharedHold {
 public:
  SharedHold(HoldCounter& c, HoldPolicy p) noexcept : c_(c.try_shared() ? &c : nullptr) {
    if (!c_) raise_hold_conflict(p, false);
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  ~SharedHold() {
    if (c_) c_->release_shared();
  }
  explicit operator bool() const noexcept { return c_ != nullptr; }

 private:
  HoldCounter* c_;
};

class ExclusiveHold {
 public:
  ExclusiveHold(HoldCounter& c, HoldPolicy p) noexcept : c_(c.try_exclusive() ? &c : nullptr) {
    if (!c_) raise_hold_conflict(p, true);
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  ~ExclusiveHold() {
    if (c_) c_->release_exclusive();
  }
  explicit operator bool() const noexcept { return c_ != nullptr; }

 private:
  HoldCounter* c_;
};

}  // namespace vn
