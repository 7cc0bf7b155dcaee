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
//
// The hook learns which record to fill from the pipeline, which names the
// node whose hook it is calling (`HookCall`); a hook called from elsewhere
// records nothing. The symbolic layer, which owns the nodes, offers the
// operations on them (`NodeOps`) when it registers.
#pragma once
#include <Python.h>

#include "hold.hpp"
#include "ref.hpp"

namespace vn::bind_claim {

// The running calls of this thread that change bindings, and the changes
// their inner calls completed. While a scope lives, a change that passes its
// check is noted; the scope that fails puts back the changes noted since it
// began (last first), the node being kept where `keeps` says so, and a scope
// whose change is done for good drops them. Scopes nest; the notes go when
// the outermost ends.
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The call failed: puts back the changes noted since the scope began,
  // last first, except those of nodes `keeps(node, arg)` (null: none)
  // answers true for. A pending error stays the one reported.
  void roll_back(bool (*keeps)(PyObject* node, void* arg) = nullptr, void* arg = nullptr) noexcept;

 private:
  size_t mark_;
};

// How many references the changes noted by this thread's scopes hold on `obj`.
size_t noted_refs(PyObject* obj) noexcept;

// What one operation knows of one node's binding, and what it replaced.
struct Change {
  explicit Change(PyObject* n) noexcept : node(n) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  Scope scope;     // the operation is a call that changes bindings
  PyObject* node;  // borrowed: the operation keeps the node alive
  // The node's unchecked mark and the hold that guards it, handed over by
  // its hook or by the operation that records a change (null: not seen).
  bool* mark = nullptr;
  HoldCounter* hold = nullptr;
  Ref bound;  // the spec the node is bound to once its hook has run
  bool changed = false;
  // What the node holds is what its bound spec's fields made (a flag
  // turned off over a spec bound before, or elements formalized against a
  // spec bound up front), so its check looks at them as they are.
  bool as_made = false;
  // The operation ends with the check even when nothing marked the node.
  bool must_check = false;
  Ref prev_spec;  // the spec bound before (empty: none)
  bool prev_partial = false;
  bool prev_unchecked = false;
};

// The symbolic layer's operations on its nodes, for the rare ends of an
// operation. Each does nothing for an object that is no native node.
struct NodeOps {
  // Puts the node's binding back: `spec` (may be null), `partial` and the
  // unchecked mark. 0, or -1 (a hold conflict).
  int (*put_back)(PyObject* node, PyObject* spec, bool partial, bool unchecked) noexcept;
  // Runs the node's bound spec's checks on it under its effective partial
  // flag, `c` telling what the operation changed. 0, or -1.
  int (*check)(const Change& c) noexcept;
};

void offer(const NodeOps* ops) noexcept;
// The offered operations, or null before the symbolic layer registered.
const NodeOps* ops() noexcept;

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
// operation changes it: `spec` (borrowed, may be null), `partial` and
// `unchecked` are its state now, guarded by `hold`. A change that may
// refuse what the node holds (`narrows`: a spec bound where none was, or
// the partial flag turned off) marks it unchecked; turning the flag on
// refuses nothing that was accepted. The caller holds the node exclusively
// and sets the new state next.
void record(Change& c, HoldCounter& hold, PyObject* spec, bool partial, bool& unchecked, bool narrows) noexcept;

// Whether the node of `c` is marked unchecked now. Runs no Python code.
bool marked(const Change& c) noexcept;
// Marks the node of `c` checked. A node that another operation holds keeps
// its mark: its next apply checks it again. Runs no Python code.
void clear_mark(const Change& c) noexcept;

// Ends the operation that `c` belongs to. `ok` false: the operation failed
// (its error is set); what its inner calls changed and its own change are
// put back, and -1 returned. `ok` true: a node still unchecked (or one
// `must_check`) is checked now; a failing check puts back as a failure
// does and gives -1; else the node is marked checked, the change noted for
// the calls around it, and 0 (or -1 with MemoryError).
int finish(Change& c, bool ok) noexcept;

}  // namespace vn::bind_claim
