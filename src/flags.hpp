// Per-thread flag scopes: five tri-state flags that the host's context
// managers force for the code running inside them on the current thread.
#pragma once
#include <Python.h>
#include <cstdint>

namespace vn::flags {

enum FlagId : uint8_t {
  kSealed = 0,
  kAccessorWritable = 1,
  kAllowPartial = 2,
  kOriginTracking = 3,
  kChangeNotification = 4,
};
inline constexpr int kFlagCount = 5;

enum State : uint8_t { kForcedFalse = 0, kForcedTrue = 1, kForcedNone = 2, kAbsent = 3 };

// The raw state of a flag on the calling thread.
State state(FlagId id) noexcept;

// States 0 and 1 force the answer; otherwise the reader's own value stands.
inline bool resolve(FlagId id, bool own) noexcept {
  State s = state(id);
  return s == kForcedTrue ? true : s == kForcedFalse ? false : own;
}
inline bool forced_true(FlagId id) noexcept { return state(id) == kForcedTrue; }
inline bool forced_false(FlagId id) noexcept { return state(id) == kForcedFalse; }

// Adds the four functions and five constants, in that order.
int register_module(PyObject* module) noexcept;

}  // namespace vn::flags
