// The pending binding claims: the hook call of this thread, the record of a
// change, and the end of the operation that made it.
#include "bind_claim.hpp"

#include <atomic>

#include "errors.hpp"
#include "thread_notes.hpp"

namespace vn::bind_claim {

namespace {

std::atomic<const NodeOps*> g_ops{nullptr};
thread_local Change* t_call = nullptr;

// A change that passed its check, as it was before.
struct Noted {
  Ref node;
  Ref spec;
  bool partial = false;
  bool unchecked = false;
};

// The thread's scopes and the changes they noted.
constinit thread_local ThreadNotes<Noted> t_calls{nullptr, 0};
thread_local NotesOwner<Noted> t_owner;

size_t count() noexcept { return t_calls.count(); }

int note(const Change& c) noexcept {
  if (t_calls.depth <= 1) return 0;  // no call around this one
  return t_calls.push(Noted{Ref::borrow(c.node), Ref::borrow(c.prev_spec.get()), c.prev_partial, c.prev_unchecked},
                      t_owner);
}

}  // namespace

Scope::Scope() noexcept : mark_(count()) { ++t_calls.depth; }

Scope::~Scope() {
  if (--t_calls.depth == 0) t_calls.drop_from(0);
}

void Scope::roll_back(bool (*keeps)(PyObject*, void*), void* arg) noexcept {
  const NodeOps* o = ops();
  if (!o || count() <= mark_) return;
  PyObject* failure = PyErr_GetRaisedException();
  for (size_t i = count(); i-- > mark_;) {
    // Held apart from the notes, which the calls below may change.
    const Noted& n = t_calls[i];
    Ref node = Ref::borrow(n.node.get()), spec = Ref::borrow(n.spec.get());
    bool partial = n.partial, unchecked = n.unchecked;
    if (keeps && keeps(node.get(), arg)) continue;
    if (o->put_back(node.get(), spec.get(), partial, unchecked) < 0 && !swallow_error()) {
      Py_XDECREF(failure);
      failure = PyErr_GetRaisedException();
      break;
    }
  }
  t_calls.drop_from(mark_);
  PyErr_SetRaisedException(failure);
}

size_t noted_refs(PyObject* obj) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < count(); ++i) n += (t_calls[i].node.get() == obj) + (t_calls[i].spec.get() == obj);
  return n;
}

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
  const NodeOps* o = ops();
  if (!o) return ok ? 0 : -1;
  if (ok && c.changed && (c.must_check || marked(c))) ok = o->check(c) == 0;
  if (!ok) {
    c.scope.roll_back();
    if (c.changed) {
      PyObject* failure = PyErr_GetRaisedException();
      if (o->put_back(c.node, c.prev_spec.get(), c.prev_partial, c.prev_unchecked) < 0 && !swallow_error()) {
        Py_XDECREF(failure);
        failure = PyErr_GetRaisedException();
      }
      PyErr_SetRaisedException(failure);
    }
    return -1;
  }
  if (!c.changed) return 0;
  clear_mark(c);
  return note(c);
}

}  // namespace vn::bind_claim
