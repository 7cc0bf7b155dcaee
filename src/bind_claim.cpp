// The pending binding claims: the hook call of this thread, the record of a
// change, and the end of the operation that made it.
#include "bind_claim.hpp"

#include <atomic>

namespace vn::bind_claim {

namespace {

std::atomic<const NodeOps*> g_ops{nullptr};
thread_local Change* t_call = nullptr;

}  // namespace

void offer(const NodeOps* ops) noexcept { g_ops.store(ops, std::memory_order_release); }

const NodeOps* ops() noexcept { return g_ops.load(std::memory_order_acquire); }

HookCall::HookCall(Change& c) noexcept : outer_(t_call) { t_call = &c; }

HookCall::~HookCall() { t_call = outer_; }

Change* change_for(PyObject* node) noexcept {
  Change* c = t_call;
  return c && c->node == node ? c : nullptr;
}

void record(Change& c, HoldCounter& hold, PyObject* spec, bool partial, bool& unchecked, bool narrows) noexcept {
  c.mark = &unchecked;
  c.hold = &hold;
  if (!c.changed) {
    c.changed = true;
    c.prev_spec = Ref::borrow(spec);
    c.prev_partial = partial;
    c.prev_unchecked = unchecked;
  }
  if (narrows) unchecked = true;
}

bool marked(const Change& c) noexcept {
  if (!c.mark) return false;
  Hold h(*c.hold, HoldMode::Light, HoldPolicy::Silent);
  return h && *c.mark;
}

void clear_mark(const Change& c) noexcept {
  if (!c.mark) return;
  ExclusiveHold h(*c.hold, HoldPolicy::Silent);
  if (h) *c.mark = false;
}

int finish(Change& c, bool ok) noexcept {
  if (!c.changed) return ok ? 0 : -1;
  const NodeOps* o = ops();
  if (!o) return ok ? 0 : -1;
  if (ok && (c.must_check || marked(c))) ok = o->check(c) == 0;
  if (!ok) {
    o->roll_back(c);
    return -1;
  }
  clear_mark(c);
  return o->committed(c);
}

}  // namespace vn::bind_claim
