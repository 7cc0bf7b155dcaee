// The pending binding claims: their owners and stamps, the hook call of
// this thread, the record of a change, and the end of the operation that
// made it.
#include "bind_claim.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <vector>

#include "errors.hpp"
#include "hold.hpp"
#include "messages.hpp"
#include "nomem.hpp"
#include "thread_notes.hpp"

namespace vn::bind_claim {

namespace {

std::atomic<const NodeOps*> g_ops{nullptr};
std::atomic<ApplyOver> g_apply_over{nullptr};
// Counts the threads that asked for a token, and the recorded changes.
std::atomic<uint32_t> g_threads{0};
std::atomic<uint64_t> g_stamps{0};
constinit thread_local uint32_t t_token = 0;
thread_local Change* t_call = nullptr;
// In a forked child: every token given out before the latest fork but the
// forking thread's own names a thread this process does not have.
std::atomic<uint32_t> g_fork_floor{0};
std::atomic<uint32_t> g_forker{0};
std::atomic<bool> g_watching{false};

// Runs in the child, inside `fork` itself: atomic stores only.
void after_fork_in_child() noexcept {
  g_forker.store(t_token, std::memory_order_relaxed);
  g_fork_floor.store(g_threads.load(std::memory_order_relaxed) & kTokenMask, std::memory_order_release);
}

// `owner` as a claim that holds: 0 for a thread a fork left behind.
uint32_t holding(uint32_t owner) noexcept { return owner != 0 && left_behind(owner) ? 0 : owner; }

// A change that passed its check: its node, the state before it, its stamp.
struct Noted {
  Ref node;
  Before before;
  uint64_t stamp = 0;
  bool kept = false;  // a write stored its node for good since
};

// The changes the thread's scopes noted, and the innermost scope that lives.
struct Scopes : ThreadNotes<Noted> {
  Scope* top;
  size_t owned;  // how many of the scopes that live have an owner
  // The indexes of the notes whose node kept no binding yet, ascending;
  // made with the first note.
  std::vector<size_t>* open;
};
constinit thread_local Scopes t_calls{{nullptr}, nullptr, 0, nullptr};
thread_local NotesOwner<Noted> t_owner;
thread_local NotesOwner<size_t> t_open_owner;

size_t count() noexcept { return t_calls.count(); }

// Drops the notes from `mark` on, last first, each out of the open ones
// before it goes: dropping one may run code, which finds the notes without it
// (and runs with the pending error set aside).
void drop_from(size_t mark) noexcept {
  Scopes& calls = t_calls;  // the thread's block, found once
  if (calls.count() <= mark) return;
  ErrorAside aside;
  while (calls.count() > mark) {
    size_t last = calls.count() - 1;
    while (!calls.open->empty() && calls.open->back() >= last) calls.open->pop_back();
    Noted gone = std::move((*calls.notes)[last]);
    calls.notes->pop_back();
  }
}

// Appends `n` as an open note: 0, or -1 with MemoryError.
int push(Noted&& n) noexcept {
  Scopes& calls = t_calls;
  if (!calls.open) {
    auto* made = new (std::nothrow) std::vector<size_t>();
    if (!made) return PyErr_NoMemory(), -1;
    t_open_owner.notes = made;
    calls.open = made;
  }
  size_t at = calls.count();
  if (calls.push(std::move(n), t_owner) < 0) return -1;
  if (try_push_back(*calls.open, at)) return 0;
  drop_from(at);
  return -1;
}

// The open notes from `mark` on again, after their order changed.
void reopen_from(size_t mark) noexcept {
  std::vector<size_t>& open = *t_calls.open;
  while (!open.empty() && open.back() >= mark) open.pop_back();
  for (size_t i = mark; i < count(); ++i) {
    if (!t_calls[i].kept) open.push_back(i);  // it held them all before: the room is there
  }
}

Before copy_of(const Before& b) noexcept { return Before{Ref::borrow(b.spec.get()), b.partial, b.owner, b.stamp}; }

// The changes a failing call made: the notes [first, last) of the thread
// (read by index, since put-backs may grow the notes) and the failing
// operation's own change (null: none of this node).
struct Stamps {
  size_t first, last;
  const Change* own;
};

// The record of the change among `s` that gave the node `stamp`, or null.
const Before* made_by(const Stamps& s, uint64_t stamp) noexcept {
  if (stamp == 0) return nullptr;
  if (s.own && s.own->stamp == stamp) return &s.own->before;
  for (size_t i = s.first; i < s.last && i < count(); ++i) {
    if (t_calls[i].stamp == stamp) return &t_calls[i].before;
  }
  return nullptr;
}

// Follows the line of changes back from `stamp` (each record keeps the
// stamp it replaced, always an older one) to the first of them.
const Before* first_on_line(uint64_t stamp, const void* ctx) noexcept {
  const auto& s = *static_cast<const Stamps*>(ctx);
  const Before* first = nullptr;
  for (const Before* b = made_by(s, stamp); b; b = made_by(s, b->stamp)) first = b;
  return first;
}

// Puts `node` back. False when that raised an error that may not be
// swallowed, which then replaces `failure`.
bool put_one(const NodeOps& o, PyObject* node, const Stamps& stamps, PyObject*& failure) noexcept {
  if (o.put_back(node, first_on_line, &stamps) == 0 || swallow_error()) return true;
  Py_XDECREF(failure);
  failure = PyErr_GetRaisedException();
  return false;
}

// Lets go of the node an operation took, whatever its claim says now.
void let_go(const Change& c) noexcept {
  if (!c.took) return;
  uint32_t o = c.claim.owner->load(std::memory_order_acquire);
  if ((o & kTokenMask) == thread_token()) c.claim.owner->compare_exchange_strong(o, 0, std::memory_order_acq_rel);
}

}  // namespace

uint32_t thread_token() noexcept {
  // A 31-bit count: two live threads share a token only once two billion
  // threads have asked for one.
  while (t_token == 0) t_token = (g_threads.fetch_add(1, std::memory_order_relaxed) + 1) & kTokenMask;
  return t_token;
}

int vet_owner(uint32_t owner) noexcept {
  if ((owner & kTokenMask) == thread_token() || left_behind(owner)) return 0;
  if (owner & kByInit) {
    PyErr_SetString(PyExc_RuntimeError, msg::kInitConflict);
  } else {
    raise_hold_conflict(HoldPolicy::Mutation, true);
  }
  return -1;
}

bool left_behind(uint32_t owner) noexcept {
  uint32_t token = owner & kTokenMask;
  return token <= g_fork_floor.load(std::memory_order_acquire) && token != g_forker.load(std::memory_order_relaxed);
}

int watch_forks() noexcept {
  if (g_watching.exchange(true)) return 0;
  int r = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (r == 0) return 0;
  g_watching.store(false);
  if (r == ENOMEM) return PyErr_NoMemory(), -1;
  errno = r;
  PyErr_SetFromErrno(PyExc_OSError);
  return -1;
}

int forget(ClaimCells claim, uint64_t stamp) noexcept {
  uint32_t held = claim.owner->load(std::memory_order_acquire);
  uint32_t owner = holding(held);
  if (owner != 0) return vet_owner(owner);
  // A claim a fork left behind is released with the stamp.
  if (held != 0) claim.owner->store(0, std::memory_order_release);
  claim.stamp->store(stamp, std::memory_order_release);
  return 0;
}

// A scope that is not open saw no note made, so the notes it would begin
// with are those there are when it opens. Opening the innermost opens the
// scopes around it too, each outer one open once an inner one is.
Scope::Scope(void* owner) noexcept : outer_(t_calls.top), owner_(owner), mark_(kShut) {
  t_calls.top = this;
  t_calls.owned += owner != nullptr;
}

Scope::~Scope() {
  t_calls.top = outer_;
  t_calls.owned -= owner_ != nullptr;
  if (!outer_ && opened()) drop_from(0);
}

Scope* Scope::innermost() noexcept { return t_calls.top; }

size_t Scope::first_noted() const noexcept { return opened() ? mark_ : count(); }

size_t Scope::owned() noexcept { return t_calls.owned; }

int Scope::note(const Change& c) noexcept {
  if (t_calls.top == &c.scope && !c.scope.outer_) return 0;  // no call around this one
  for (Scope* s = t_calls.top; s && !s->opened(); s = s->outer_) s->mark_ = count();
  return push(Noted{Ref::borrow(c.node), copy_of(c.before), c.stamp});
}

void Scope::roll_back(bool (*keeps)(PyObject*, void*), void* arg) noexcept { roll_back(nullptr, keeps, arg); }

void Scope::roll_back(const Change* own, bool (*keeps)(PyObject*, void*), void* arg) noexcept {
  const NodeOps* o = ops();
  bool own_changed = own && own->changed;
  size_t mark = opened() ? mark_ : count();  // not open: nothing noted since it began
  if (!o || (count() <= mark && !own_changed)) return;
  PyObject* failure = PyErr_GetRaisedException();
  // The notes of this call, grouped by node.
  size_t end = count();
  if (end > mark) {
    auto first = &t_calls[mark];
    std::sort(first, first + (end - mark), [](const Noted& a, const Noted& b) {
      if (a.node.get() != b.node.get()) return std::less<PyObject*>()(a.node.get(), b.node.get());
      return a.stamp < b.stamp;
    });
    reopen_from(mark);
  }
  bool own_done = !own_changed, fatal = false;
  for (size_t i = mark; i < end && !fatal;) {
    Ref node = Ref::borrow(t_calls[i].node.get());
    size_t j = i + 1;
    while (j < end && t_calls[j].node.get() == node.get()) ++j;
    Stamps stamps{i, j, nullptr};
    if (own_changed && own->node == node.get()) {
      own_done = true;
      stamps.own = own;
    }
    if (!(keeps && keeps(node.get(), arg))) fatal = !put_one(*o, node.get(), stamps, failure);
    i = j;
  }
  if (!own_done && !fatal && !(keeps && keeps(own->node, arg))) {
    put_one(*o, own->node, Stamps{end, end, own}, failure);
  }
  drop_from(mark);
  PyErr_SetRaisedException(failure);
}

size_t noted_count() noexcept { return count(); }

bool count_noted_refs(size_t first, size_t end, bool (*add)(PyObject* obj, void* arg) noexcept, void* arg) noexcept {
  for (size_t i = first; i < end && i < count(); ++i) {
    for (PyObject* o : {t_calls[i].node.get(), t_calls[i].before.spec.get()}) {
      if (o && !add(o, arg)) return false;
    }
  }
  return true;
}

bool any_noted() noexcept { return count() > 0; }

void keep_stored(bool (*stays)(PyObject*, void*), void* arg) noexcept {
  const NodeOps* o = ops();
  if (!o || !t_calls.open) return;
  // By position: `stays` may run code that notes more or rolls its own
  // back, which changes only the open notes after the ones it asks about;
  // a keep inside that code marks what it keeps and leaves the open notes
  // in place, so only the outermost one takes the kept ones out.
  static thread_local int depth = 0;
  ++depth;
  for (size_t r = 0; r < t_calls.open->size(); ++r) {
    size_t i = (*t_calls.open)[r];
    if (i >= count() || t_calls[i].kept) continue;
    Ref node = Ref::borrow(t_calls[i].node.get());
    if (!stays(node.get(), arg)) continue;
    if (o->keep(node.get()) && i < count() && t_calls[i].node.get() == node.get()) t_calls[i].kept = true;
  }
  if (--depth > 0) return;
  std::vector<size_t>& open = *t_calls.open;
  open.erase(std::remove_if(open.begin(), open.end(), [](size_t i) { return i >= count() || t_calls[i].kept; }),
             open.end());
}

size_t open_count() noexcept { return t_calls.open ? t_calls.open->size() : 0; }

void keep_node(PyObject* node) noexcept {
  if (const NodeOps* o = ops()) o->keep(node);
}

void offer(const NodeOps* ops) noexcept { g_ops.store(ops, std::memory_order_release); }

const NodeOps* ops() noexcept { return g_ops.load(std::memory_order_acquire); }

void offer_apply_over(ApplyOver fn) noexcept { g_apply_over.store(fn, std::memory_order_release); }

ApplyOver apply_over() noexcept { return g_apply_over.load(std::memory_order_acquire); }

HookCall::HookCall(Change& c) noexcept : outer_(t_call) { t_call = &c; }

HookCall::~HookCall() { t_call = outer_; }

Change* change_for(PyObject* node) noexcept {
  Change* c = t_call;
  return c && c->node == node ? c : nullptr;
}

int record(Change& c, PyObject* spec, bool partial, ClaimCells claim, bool narrows) noexcept {
  uint32_t held = claim.owner->load(std::memory_order_acquire);
  // A claim a fork left behind passes to this operation, unchecked as it was.
  uint32_t owner = holding(held);
  if (owner != 0 && vet_owner(owner) < 0) return -1;
  c.claim = claim;
  if (!c.changed) {
    c.changed = true;
    c.took = owner == 0;
    c.before = Before{Ref::borrow(spec), partial, owner, claim.stamp->load(std::memory_order_acquire)};
    c.stamp = g_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  claim.stamp->store(c.stamp, std::memory_order_release);
  // An operation of this thread that held the node already keeps telling
  // which it is.
  uint32_t by_init = owner != 0 ? held & kByInit : (c.by_init ? kByInit : 0);
  claim.owner->store(thread_token() | by_init | (narrows ? kUnchecked : held & kUnchecked),
                     std::memory_order_release);
  return 0;
}

void clear_mark(const Change& c) noexcept {
  if (!c.claim.owner) return;
  uint32_t o = c.claim.owner->load(std::memory_order_acquire);
  if (!(o & kUnchecked) || (o & kTokenMask) != thread_token()) return;
  c.claim.owner->compare_exchange_strong(o, o & ~kUnchecked, std::memory_order_acq_rel);
}

int undo(Change& c) noexcept {
  const NodeOps* o = ops();
  if (!c.changed || !o) return 0;
  // The changes inner calls made to the node since `c` began lead back to
  // its own: its record is what goes back.
  Stamps stamps{c.scope.opened() ? c.scope.mark_ : count(), count(), &c};
  int r = o->put_back(c.node, first_on_line, &stamps) == 0 || swallow_error() ? 0 : -1;
  let_go(c);
  c.changed = false;
  return r;
}

void abandon(Change& c) noexcept {
  let_go(c);
  c.changed = false;
}

int finish(Change& c, bool ok) noexcept {
  const NodeOps* o = ops();
  if (!o) return ok ? 0 : -1;
  // A claim another thread made since is not this operation's to check.
  if (ok && c.changed && (c.must_check || marked(c))) ok = vet(*c.claim.owner) == 0 && o->check(c) == 0;
  if (!ok) {
    c.scope.roll_back(&c, nullptr, nullptr);
    let_go(c);
    return -1;
  }
  if (!c.changed) return 0;
  clear_mark(c);
  let_go(c);
  return Scope::note(c);
}

}  // namespace vn::bind_claim
