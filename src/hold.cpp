// The per-object hold counter, the scoped hold guards and the conflict reports.
#include "hold.hpp"

#include "errors.hpp"
#include "messages.hpp"

namespace vn {

void raise_hold_conflict(HoldPolicy policy, bool exclusive) noexcept {
  // A shared hold fails only against a writer; an exclusive one against anyone.
  const char* text = exclusive ? msg::kAlreadyBorrowed : msg::kAlreadyMutablyBorrowed;
  switch (policy) {
    case HoldPolicy::Receiver:
      PyErr_SetString(PyExc_RuntimeError, text);
      return;
    case HoldPolicy::Mutation:
      PyErr_SetString(PyExc_RuntimeError, msg::kMutationConflict);
      return;
    case HoldPolicy::Internal: {
      PyObject* t = internal_error_type();
      if (t) PyErr_Format(t, "%s: %s", text, msg::kHoldConflictTypeName);
      return;
    }
    case HoldPolicy::Silent:
      return;
  }
}

}  // namespace vn
