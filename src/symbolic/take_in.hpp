// What a symbolic dict or list initialised again with a plain spec shares
// with the apply of that spec over the whole container: the walk of that
// apply over one entry at a time, and the containers whose `__init__` again
// takes entries in on the calling thread.
#pragma once
#include <Python.h>

#include <atomic>

#include "../bind_claim.hpp"
#include "../hold.hpp"
#include "../messages.hpp"
#include "../ref.hpp"
#include "bind_claims.hpp"

namespace vn::symbolic::take_in {

// The walk that the container's own binding (`use_value_spec`) runs with
// its spec's apply, run over one stored entry at a time: the entry meets
// the spec's field, the field's transform and the write-back exactly as
// that apply over the whole container would meet it (the effective partial
// flag; the child transform of the container's own write, which the host
// makes for the container's own flag when it wraps), under that apply's
// scopes. The container is bound to the spec, so that its write-back
// completes what the field made as the construct's does.
class EntryApply {
 public:
  // `wrap` and `own_partial` are the container's; `path` its key path (may
  // be null). 0, or -1.
  int begin(PyObject* container, PyObject* spec, bool wrap, bool own_partial, PyObject* path) noexcept;
  // The stored entry at `key` (a dict key, or the list index as an int).
  // 0, or -1. `out`, when given, gets what the walk leaves for a list
  // element: its result, or the element it read.
  int entry(PyObject* key, Ref* out = nullptr) noexcept;

 private:
  PyObject* container_ = nullptr;  // borrowed: the caller keeps both alive
  PyObject* spec_ = nullptr;
  Ref transform_, path_;
  bool own_partial_ = false;
  bool effective_partial_ = false;
};

// How many containers take entries in on all threads.
inline std::atomic<int> g_running{0};

// For its lifetime on the calling thread: `__init__` again takes entries
// into `container`, whose binding claim it holds. Code it runs meanwhile (a
// validator, a transform) that would bind or unbind the container
// (`use_value_spec`) stops with the mutation-conflict RuntimeError, as an
// operation of another thread does. Scopes nest; the caller keeps the
// container alive.
class Running {
 public:
  explicit Running(PyObject* container) noexcept;
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  PyObject* container_;
  const Running* outer_;
  friend bool running_here(PyObject* container) noexcept;
};

// Whether `__init__` again takes entries into `container` on the calling
// thread. Runs no Python code.
bool running_here(PyObject* container) noexcept;

// The mutation-conflict RuntimeError naming `__init__` (-1) when
// `__init__` again takes entries into `container` on the calling thread,
// else 0.
inline int refuse_rebinding(PyObject* container) noexcept {
  if (g_running.load(std::memory_order_relaxed) == 0 || !running_here(container)) return 0;
  PyErr_SetString(PyExc_RuntimeError, ::vn::msg::kInitConflict);
  return -1;
}

// Whether the binding of a container initialised again (its state `s`,
// with `value_spec` and `node`, read under a light hold of `hold`) is still
// the one the call set: `spec` under a flag at least as wide as the call's
// `partial`. 0, or -1 with the mutation-conflict error (a binding changed
// under the call).
template <class S>
int still_bound(HoldCounter& hold, const S& s, PyObject* spec, bool partial) noexcept {
  bool same;
  {
    Hold h(hold, HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    same = s.value_spec.get() == spec && (s.node.allow_partial || !partial);
  }
  return same ? 0 : refuse_store();
}

// A failed `__init__` again leaves its container unbound with the call's
// partial flag (what it keeps may miss required entries) and lets go of its
// claim (`change`): the bindings of the nodes it keeps are those they were
// stored with. A claim that another thread took since stays with that
// thread's operation. The pending error stays.
template <class S>
void leave_unbound(HoldCounter& hold, S& s, bool partial, bind_claim::Change& change) noexcept {
  PyObject* failure = PyErr_GetRaisedException();
  bind_claim::abandon(change);
  Ref old;
  {
    ExclusiveHold h(hold, HoldPolicy::Silent);
    if (h && bind_claim::forget(s.node.claim()) == 0) {
      old = std::move(s.value_spec);
      s.node.allow_partial = partial;
    }
  }
  PyErr_Clear();
  old.reset();
  PyErr_SetRaisedException(failure);
}

}  // namespace vn::symbolic::take_in
