// What a symbolic container's binding claims. A bound container (its value
// spec and its partial flag) claims to hold what that spec accepts under
// that flag. The custom-typing hook binds a spec or changes the flag before
// the spec's checks run, so an operation that changes either makes the
// claim pending: the node is marked unchecked, and the operation records
// what it replaced in a `Change`. The claim is settled once, by that
// operation:
// - the bound spec's own checks passing on the node (the apply pipeline's
//   last step run by that spec, or by an equal one) mark it checked;
// - an operation that ends with its node still unchecked (a transform that
//   returned another value, a foreign compatible spec that checks nothing)
//   runs the bound spec's checks itself (`finish`): on the node, when the
//   spec was bound by the operation (what the node holds has not met it);
//   on a copy with the user transforms off, when what the node holds is
//   what the spec's fields made (`Change::as_made`);
// - an operation that fails puts the binding, the flag and the mark back,
//   and so does a call around it that fails after it succeeded (`Scope`),
//   unless the node is kept where a call stored it for good.
// While a node is unchecked, its hook does not answer "nothing to do".
// A node whose binding is settled holds what its spec made (`holds_made`),
// unless a road bound the spec without applying it (`kAsGiven`).
//
// An operation that changes a node's binding holds the node until it ends,
// on its thread (`ClaimCells::owner`), and its claim is pending while its
// change awaits its check: an operation of another thread that would bind
// the node, change its flag, check it or put it back stops at once with the
// mutation-conflict RuntimeError, changing nothing, as it would on a spec
// another operation holds. Calls of one thread nest: an inner call may
// change and settle what an outer one claimed, and a call that fails puts
// each node back to the state it had before the call first changed it.
// Every recorded change stamps the node (`ClaimCells::stamp`) and keeps the
// stamp it replaced, so that the changes of one node form a line: a
// put-back follows it back from the node's stamp now through the failing
// call's changes, and puts back the state before the first of them (an
// inner change undone or put back since has left that line). A node that
// an operation outside the failing call changed since, or that a write
// stored for good meanwhile, is not on it and stays as it is.
//
// A claim belongs to a thread's running operation. In a process forked
// while other threads held claims, those threads are gone: their claims
// read as free, and the next operation that changes the node takes it.
//
// The hook learns which record to fill from the pipeline, which names the
// node whose hook it is calling (`HookCall`); a hook called from elsewhere
// records nothing. The symbolic layer, which owns the nodes, offers the
// operations on them (`NodeOps`) when it registers.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ref.hpp"

namespace vn::bind_claim {

// The claim state one node keeps (the symbolic layer holds the two cells in
// its node state, next to the flags they describe).
struct ClaimCells {
  // The thread whose running operation changed the binding or the flag
  // (0: none), with `kUnchecked` while that change awaits its check and
  // `kByInit` while an `__init__` of the node holds it.
  std::atomic<uint32_t>* owner = nullptr;
  // The change recorded last (0: none, or the binding set since by a road
  // that records none; `kAsGiven`: that road bound the spec without
  // applying it).
  std::atomic<uint64_t>* stamp = nullptr;
};

// The bit of an owner word that marks the change unchecked, the bit that
// tells an `__init__` of the node holds it (for the refusal's text); the
// others are the owning thread's token.
inline constexpr uint32_t kUnchecked = 0x80000000u;
inline constexpr uint32_t kByInit = 0x40000000u;
inline constexpr uint32_t kTokenMask = ~(kUnchecked | kByInit);

// The stamp of a binding that a road set without applying its spec (a
// pass-through construct): what the node holds never met that spec. No
// change has it: a change recorded over it keeps it as the state before,
// which a put-back restores; one that passes its check replaces it.
inline constexpr uint64_t kAsGiven = UINT64_MAX;

// Whether a bound node whose claim words read `owner` and `stamp` holds
// what its bound spec made: its binding is settled (no change awaits its
// check) and was not set without an apply. Runs no Python code.
inline bool holds_made(uint32_t owner, uint64_t stamp) noexcept {
  return !(owner & kUnchecked) && stamp != kAsGiven;
}

// The calling thread's token: never 0, below `kUnchecked`, one per thread.
uint32_t thread_token() noexcept;

// The mutation-conflict RuntimeError for a node that the owner word `owner`
// gives to another thread: 0, or -1 with the error set. The claim of a
// thread that a fork left behind is free (0).
int vet_owner(uint32_t owner) noexcept;

// Whether the owner word names a thread that a fork of this process left
// behind (its operation never ends here). Runs no Python code.
bool left_behind(uint32_t owner) noexcept;

// Makes a forked child treat the claims of the threads it has not as free:
// registered once, from the module's exec step. 0, or -1 with the error
// set (MemoryError, or the OSError of the registration).
int watch_forks() noexcept;

// Whether an operation of another thread holds the node: -1 with the
// mutation-conflict RuntimeError, else 0. Runs no Python code.
inline int vet(const std::atomic<uint32_t>& owner) noexcept {
  uint32_t o = owner.load(std::memory_order_acquire);
  return o == 0 ? 0 : vet_owner(o);
}

// Whether the node's claim is pending for an operation of the calling
// thread (what `vet` let pass, marked unchecked). Runs no Python code.
inline bool pending_here(const std::atomic<uint32_t>& owner) noexcept {
  uint32_t o = owner.load(std::memory_order_acquire);
  return (o & kUnchecked) && (o & kTokenMask) == thread_token();
}

// A road that sets the binding or the flag without a record (a construct's
// reset, an unbinding, a hook called by user code): vets the claim, then
// forgets its stamp, so that no put-back of an earlier change overwrites
// what the road set; the stamp becomes `stamp` (0, or `kAsGiven` for a
// spec bound without an apply). A node an operation of this thread holds
// stays as it is, for that operation to settle. The caller holds the node
// exclusively. 0, or -1.
int forget(ClaimCells claim, uint64_t stamp = 0) noexcept;

struct Change;

// The running calls of this thread that change bindings, and the changes
// their inner calls completed. While a scope lives, a change that passes its
// check is noted; the scope that fails puts back the changes noted since it
// began, the node being kept where `keeps` says so, and a scope whose
// change is done for good drops them. Scopes nest; the notes go when the
// outermost ends. A scope opens (finds where its notes begin) only when a
// change is noted while it lives: a call that changes no binding links
// itself to the thread's scopes and unlinks itself, nothing more.
// A scope may name the call object it belongs to (`owner`), so that the
// calls of a layer above that keep records of their own find each other
// through the thread's scopes, with no link of their own.
class Scope {
 public:
  explicit Scope(void* owner = nullptr) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Whether a change was noted while the scope lived (else it has nothing
  // to put back).
  bool opened() const noexcept { return mark_ != kShut; }
  // The index of the first change noted while the scope lived: the count
  // of the thread's notes when none was.
  size_t first_noted() const noexcept;

  // The innermost scope that lives on this thread (null: none); the scope
  // that lived when this one began; the owner this one was given.
  static Scope* innermost() noexcept;
  Scope* outer() const noexcept { return outer_; }
  void* owner() const noexcept { return owner_; }
  // How many of the scopes that live on this thread have an owner.
  static size_t owned() noexcept;

  // The call failed: puts each node that the changes noted since the scope
  // began touched back to its state before the earliest of them, except
  // the nodes `keeps(node, arg)` (null: none) answers true for. A pending
  // error stays the one reported.
  void roll_back(bool (*keeps)(PyObject* node, void* arg) = nullptr, void* arg = nullptr) noexcept;

 private:
  friend int finish(Change& c, bool ok) noexcept;
  friend int undo(Change& c) noexcept;
  static constexpr size_t kShut = SIZE_MAX;

  // The same, with the failing operation's own change `own` (may be null)
  // counted among the noted ones.
  void roll_back(const Change* own, bool (*keeps)(PyObject*, void*), void* arg) noexcept;
  // Notes the change `c`, which passed its check, for the calls around its
  // own: 0, or -1 with MemoryError.
  static int note(const Change& c) noexcept;

  Scope* outer_;  // the scope that lived when this one began
  void* owner_;
  size_t mark_;   // the index of its first note; kShut until one is made
};

// How many changes this thread's scopes noted.
size_t noted_count() noexcept;

// Calls `add(obj, arg)` once for each reference that the changes noted by
// this thread's scopes from index `first` to `end` (excluded) hold (their
// nodes and the specs before them); stops at the first false. Runs no
// Python code. False when `add` said so.
bool count_noted_refs(size_t first, size_t end, bool (*add)(PyObject* obj, void* arg) noexcept, void* arg) noexcept;

// Whether this thread's scopes noted any change (none: no put-back can
// reach a node).
bool any_noted() noexcept;

// A write stored nodes for good: each node that the noted changes touched
// and that `stays(node, arg)` answers true for keeps the binding it has now
// (`NodeOps::keep`). `stays` may run Python code. A change whose node has
// kept its binding is asked about no more, so that each write asks about
// the changes that are still open, not every change its calls noted.
void keep_stored(bool (*stays)(PyObject* node, void* arg), void* arg) noexcept;

// How many noted changes `keep_stored` would ask about.
size_t open_count() noexcept;

// `node` is one a write stored for good, or sits below one: it keeps the
// binding it has now, whichever change gave it. A write that lists the
// nodes it stored and those below them keeps them so, one by one, at a
// cost that follows them and not the notes; a change no put-back can reach
// (none of a running call) changes nothing by it. Runs no Python code.
void keep_node(PyObject* node) noexcept;

// A node's binding as it was before a change.
struct Before {
  Ref spec;  // empty: none
  bool partial = false;
  uint32_t owner = 0;
  uint64_t stamp = 0;
};

// What one operation knows of one node's binding, and what it replaced.
struct Change {
  explicit Change(PyObject* n) noexcept : node(n) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  Scope scope;     // the operation is a call that changes bindings
  PyObject* node;  // borrowed: the operation keeps the node alive
  // The node's claim cells, handed over by its hook or by the operation
  // that records a change (empty: not seen).
  ClaimCells claim;
  Ref bound;  // the spec the node is bound to once its hook has run
  bool changed = false;
  bool took = false;  // the operation took the node (no operation of its thread held it)
  bool by_init = false;  // the operation is an `__init__` of the node
  // What the node holds is what its bound spec's fields made (a flag
  // changed over a spec that made it, or elements formalized against a
  // spec bound up front), so its check looks at them as they are, and the
  // very spec applied over it runs none of its fields' user code on them.
  bool as_made = false;
  // The operation ends with the check even when nothing marked the node.
  bool must_check = false;
  // The node's own partial flag once its hook has run: checks that ran
  // partial settle the claim only where the node's effective flag is too.
  bool node_partial = false;
  uint64_t stamp = 0;  // the node's stamp once the operation changed it
  Before before;
};

// The state to put back into a node whose stamp is `stamp` now: the state
// before the first of the failing call's changes (`ctx` tells them) on the
// line that leads to that stamp; null when the stamp is none of theirs (an
// operation outside the failing call changed the node since, or a write
// stored it for good). The record lives in the notes, which code that runs
// may move: copy it before running any.
using Target = const Before* (*)(uint64_t stamp, const void* ctx) noexcept;

// The symbolic layer's operations on its nodes, for the rare ends of an
// operation. Each does nothing for an object that is no native node.
struct NodeOps {
  // Puts the node's binding back (its spec, flag and claim) to what
  // `target` gives for the stamp it carries: a node that an operation
  // outside the failing call changed since stays as it is. A strict flag
  // put back over a partial one is put back once what the node holds
  // passes the spec's checks under it; the node stays partial otherwise.
  // 0, or -1 (a hold conflict, an error that is no Exception).
  int (*put_back)(PyObject* node, Target target, const void* ctx) noexcept;
  // Runs the node's bound spec's checks on it under its effective partial
  // flag, `c` telling what the operation changed. 0, or -1.
  int (*check)(const Change& c) noexcept;
  // A write stored the node for good: its binding now is the one it keeps,
  // which no put-back of a change made before overwrites. A node an
  // operation holds stays as it is, for that operation to settle: false
  // then (a later write asks again), true once kept or for no native node.
  bool (*keep)(PyObject* node) noexcept;
};

void offer(const NodeOps* ops) noexcept;
// The offered operations, or null before the symbolic layer registered.
const NodeOps* ops() noexcept;

// The symbolic layer's run of the apply over a value that carries the
// custom-typing marker, from the value's hook on: `run(ctx)` is that apply.
// Over one of its containers, the symbolic layer runs it as a call that
// takes nodes into the container, so that what the calls inside it lend
// is settled once the apply is done, and notes the container as replaced
// when the apply gives another value (see give_back.hpp). Offered when the
// symbolic layer registers; before, `run` runs alone.
using ApplyOver = PyObject* (*)(PyObject* value, PyObject* (*run)(void* ctx) noexcept, void* ctx) noexcept;
void offer_apply_over(ApplyOver fn) noexcept;
// The offered run, or null.
ApplyOver apply_over() noexcept;

// For its lifetime on the calling thread: the pipeline is calling the hook
// of `c.node`, which records into `c` what it sees and changes.
class HookCall {
 public:
  explicit HookCall(Change& c) noexcept;
  ~HookCall();
  HookCall(const HookCall&) = delete;
  HookCall& operator=(const HookCall&) = delete;

 private:
  Change* outer_;
};

// The record of the hook call running on this thread for `node`, or null.
Change* change_for(PyObject* node) noexcept;

// Records, once per operation, what the node's binding was before the
// operation changes it: `spec` (borrowed, may be null), `partial` and the
// claim in `claim` are its state now. The node takes the
// operation's stamp, and the operation holds it (unless one of its thread
// does already). A change that may refuse what the node holds (`narrows`:
// a spec bound where none was, or the partial flag turned off) marks it
// unchecked; turning the flag on refuses nothing that was accepted. The
// caller holds the node exclusively and sets the new state next. 0, or -1
// with the mutation-conflict RuntimeError (another thread's operation holds
// the node: nothing recorded).
int record(Change& c, PyObject* spec, bool partial, ClaimCells claim, bool narrows) noexcept;

// Whether the node of `c` is marked unchecked for this thread now. Runs no
// Python code.
inline bool marked(const Change& c) noexcept { return c.claim.owner && pending_here(*c.claim.owner); }
// Marks the node of `c` checked (another thread's claim stays). Runs no
// Python code.
void clear_mark(const Change& c) noexcept;

// Puts the node of `c` back to its state before `c` changed it (the changes
// that inner calls made to it since go with it), unless an operation
// outside changed it since, and lets go of it: the operation kept nothing
// of the node, so `c` has nothing left to settle. 0, or -1 (an error that
// is no Exception).
int undo(Change& c) noexcept;

// The operation that `c` belongs to failed and sets its node's binding
// itself: lets go of the node it took, putting nothing of it back, and
// notes nothing. What the calls inside it noted is left to the calls around
// it (the give-back of a call that stores keeps the bindings of the nodes
// its container keeps).
void abandon(Change& c) noexcept;

// Ends the operation that `c` belongs to, which then lets go of a node it
// took. `ok` false: the operation failed (its error is set); what its inner
// calls changed and its own change are put back, and -1 returned. `ok`
// true: a node still unchecked (or one `must_check`) is checked now; a
// failing check puts back as a failure does and gives -1; else the node is
// marked checked, the change noted for the calls around it, and 0 (or -1
// with MemoryError).
int finish(Change& c, bool ok) noexcept;

}  // namespace vn::bind_claim
