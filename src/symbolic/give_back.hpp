// What a call that fails gives back. While a call that stores values into a
// container runs (a write, a construct, an extend), the calling thread notes
// every node that an adoption takes from no parent, with the path it had,
// and which of the holders are containers built from nothing meanwhile (a
// wrapper made of a plain container, a node a transform built). When the
// call fails, each noted node is given its parent and path back, unless
// something keeps it:
// - a node the call's own container took: kept while that container stores
//   it on a write (the store is done); a fill takes it out of the storage
//   and gives it back, the container's other entries staying;
// - a node a container built meanwhile took: kept while that container is
//   kept (it has a parent, the call's container stores it, or anything
//   outside the call holds it: a caller's value, user code), given back
//   when the call has dropped it;
// - a node any other container took (code the call ran wrote elsewhere): kept;
// - a node that has another parent by now: kept.
// The bindings that the call changed (a spec bound, a flag changed, their
// checks passed) go back with it, but for the nodes kept and those below
// them; a write whose store is done keeps them. A node that a write stored
// (and the nodes below it) keeps the binding it was stored with when a call
// around fails, which leaves it where it is; a fill of the same container
// running around the write decides for it.
// Calls nest: a call that succeeds leaves its notes to the call around it,
// which gives them back if it fails in turn. A call opens (finds where its
// notes begin) only when a node is noted while it runs: one that takes no
// node links itself to the thread's calls and unlinks itself, nothing more.
// A node that a container built by a running call holds is lent to that
// call's own adoption (a transform's copy of a wrapper stores it): the
// call that was running when the lender was built settles the loan before
// it succeeds, and a lender that anything outside the call still holds
// then refuses it with the shared-hold error. A failed call gives a lent
// node back to its lender; one whose give-back fails stays whole with the
// container that borrowed it, and its lender gives it up (a node stands at
// one place). An allocation that fails while a failed call gives back is
// the MemoryError reported, the call's own error as its context.
// A container that an apply replaced by another value (its spec's
// transform's copy, written back in its place) lends its nodes the same
// way, from the end of that apply, and the call that was running then
// settles the loan; an apply over a symbolic dict or list that no call
// runs around is a call of that container, which settles once its
// write-backs are done. When a call fails, such a container that the
// write-back took out of its place goes back there, what it lent given back
// to it, and what the call stored in its place leaves, unless the call's
// own container took it (it goes back where it was before the call). A
// container built in the argument of a write
// (`HandedIn`), which only the caller's instruction holds besides, counts
// as held by the call alone.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../bind_claim.hpp"
#include "../ref.hpp"

namespace vn::symbolic::adopt {

// How the call's own container keeps the nodes it took.
enum class Keeping : uint8_t {
  Stored,  // a write: what the storage holds stays, its store done
  None,    // a fill: nothing it took stays when it fails
};

// Where a container's write stored a node: under `key` (a dict, an
// object's fields, a record's cells; borrowed), or at position `pos` of a
// list.
struct StoredAt {
  PyObject* key = nullptr;
  Py_ssize_t pos = -1;
};

// The storage of a kind of container, for its give-back. A settlement asks
// the place a write reported first, and reads the whole storage only for a
// node no write placed (a construct's fill) or one that moved since; it
// reads it once per settlement.
struct Storage {
  // Whether `holder` keeps `node` at `at` (identity): 1 / 0, or -1.
  int (*holds_at)(PyObject* holder, StoredAt at, PyObject* node) noexcept;
  // Appends the entries of `holder`'s storage to `out`, each held: 0, or -1.
  int (*entries)(PyObject* holder, std::vector<Ref>& out) noexcept;
  // Takes every entry that is `node` out of `holder`'s storage: 0, or -1.
  int (*drop)(PyObject* holder, PyObject* node) noexcept;
};

// Storages whose entries are the container's own dict or list items.
extern const Storage kDictStorage;
extern const Storage kListStorage;

// A container that a failed call put back at `key` of the symbolic dict
// `holder` in place of `left` (empty: nothing stood there), whose write
// there its listeners were told of.
struct Restored {
  Ref holder, key, left, back;
};

// The put-backs of a failed call, told to the listeners of their dicts as
// one field update each when this goes: once the call's scope has closed,
// so that code a listener runs is no part of the call (a call it makes
// settles on its own). A report that fails takes the call's place with
// the call's error as its context, as an error raised in a `finally`
// clause does; the others are still told, but after an error that may
// not be swallowed.
class RestoredReports {
 public:
  RestoredReports() noexcept = default;
  // A call that put nothing back (every call but a few failed ones) pays a
  // test of one pointer.
  ~RestoredReports() {
    if (list_) tell();
  }
  RestoredReports(const RestoredReports&) = delete;
  RestoredReports& operator=(const RestoredReports&) = delete;

  // Takes `restored` over (empty: nothing to tell): false when memory runs
  // out for it (nothing is told then).
  bool keep(std::vector<Restored>&& restored) noexcept;

 private:
  void tell() noexcept;

  std::vector<Restored>* list_ = nullptr;  // owned
};

// One call that takes nodes into `holder` (borrowed; it outlives the
// call), for its lifetime on the calling thread. Its end gives back what
// the call took when an error is pending then (the call failed) and
// `keep` was not called; the pending error stays the one reported, unless
// giving back raises one that may not be swallowed. `built`: the call
// builds `holder` from nothing (a construct of a new container), so that
// the nodes it took go back with it when a call around drops it. The
// settling of a call that succeeded reports what fails in it apart, as
// unraisable, but an error that may not be swallowed (an interrupt from a
// key's hash, an exit, the internal error): that one is the call's, which
// ends its scope with `end_ok` to raise it.
class GiveBack {
 public:
  GiveBack(PyObject* holder, const Storage& storage, Keeping keeping, bool built = false) noexcept
      : holder_(holder), storage_(storage), keeping_(keeping), built_(built) {}
  ~GiveBack() {
    // A call that took nothing and changed no binding has nothing to settle.
    if (!ended_ && (opened() || claims_.opened())) end_at_scope();
  }
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  // The call's change is complete: a failure after this gives nothing back.
  void keep() noexcept { kept_ = true; }
  // Ends the call, which succeeded, now: 0, or -1 with the error that may
  // not be swallowed which its settling met (what it stored stands).
  // Nothing more happens at the scope's end.
  int end_ok() noexcept {
    if (ended_) return 0;
    ended_ = true;
    if (!(opened() || claims_.opened())) return 0;
    end();
    return PyErr_Occurred() ? -1 : 0;
  }
  // A write that fails after it made and adopted `value` for its place
  // (borrowed; the notes hold it) and before it stored it: its container
  // holds `value` nowhere, when it never shared a node (the node it
  // parents stands at one place, which the write's store was to be).
  void not_stored(PyObject* value) noexcept { unstored_ = value; }
  // The call is about to succeed (before a write stores what it made):
  // settles the loans from the containers it built, which no adoption of
  // the call may take from afterwards. 0, or -1 with the shared-hold error
  // for a node whose lender something outside the call still holds.
  int commit() noexcept {
    if (opened()) return commit_opened();
    committed_ = true;  // no loan of its own to settle; the limit waits for its opening
    return 0;
  }

  // An apply over `holder` that a call around it runs (it takes nodes into
  // that call, from note `mark` on) failed: gives back what it took since,
  // as a call of its own that fails does, its error staying the one
  // reported; the call around it keeps the rest.
  static void give_back_since(PyObject* holder, const Storage& storage, size_t mark) noexcept;
  // Opens the calls of this thread that are not open yet, from the
  // outermost in.
  static void open_all() noexcept;
  // Whether a call running on this thread fills `holder` and keeps none of
  // what it took when it fails (a construct of it, the sum of `+`): that
  // call settles what the calls inside it store there.
  static bool filling(PyObject* holder) noexcept;
  // Whether a call running on this thread takes nodes into `holder`: an
  // apply over `holder` then is that call's own step, its to settle.
  static bool running_over(PyObject* holder) noexcept;

 private:
  // Whether `pick` holds for a call running on this thread.
  template <class Pick>
  static bool any_running(Pick pick) noexcept;
  static constexpr size_t kShut = SIZE_MAX;

  bool opened() const noexcept { return mark_ != kShut; }
  // The call around this one (null: none), found through the binding
  // scopes, each call owning one; whether there is none.
  GiveBack* outer() const noexcept;
  bool outermost() const noexcept { return bind_claim::Scope::owned() == 1; }
  void open_from_outer() noexcept;
  void end() noexcept;
  void end_at_scope() noexcept;
  int commit_opened() noexcept;
  void end_opened() noexcept;
  void end_with_notes() noexcept;
  void settle() noexcept;
  void give_back_dropped() noexcept;
  void mark_built() noexcept;
  void own_places() noexcept;
  void keep_bindings() noexcept;
  int settle_loans() noexcept;

  PyObject* holder_;
  const Storage& storage_;
  Keeping keeping_;
  bool built_;
  bool kept_ = false;
  bool committed_ = false;
  bool ended_ = false;  // `end_ok` ended it
  PyObject* unstored_ = nullptr;  // see `not_stored`
  size_t mark_ = kShut;  // the index of its first note; kShut until one is made
  size_t outer_limit_ = 0;  // the loan limit before `commit`
  // Told after `claims_` has unlinked the call (members go last first).
  RestoredReports reports_;
  bind_claim::Scope claims_{this};  // the bindings the call changes; links the calls
};

// A write whose settling met an error that may not be swallowed
// (`interrupt`, taken out of `end_ok`; empty: none) raises it once its
// steps after the store are done (`done`: their result, an error of theirs
// giving way to it): -1. With none, `done`.
inline int raise_after(Ref interrupt, int done) noexcept {
  if (!interrupt) return done;
  if (done < 0) PyErr_Clear();
  PyErr_SetRaisedException(interrupt.release());
  return -1;
}

// Whether a call on this thread notes what it takes.
inline bool noting() noexcept { return bind_claim::Scope::owned() > 0; }

// A node lent by `lender`, a container a running call built, which took
// the node from no parent (`at`: the index of that note).
struct Loan {
  PyObject* lender = nullptr;  // borrowed: the notes hold it
  size_t at = 0;
};
// Whether `node`, whose parent is `parent`, is lent to the calling
// thread's adoption: `parent` is a container a running call built, which
// took the node from no parent and which that call has not settled yet.
// Fills `out` when given. Runs no Python code.
bool lendable(PyObject* node, PyObject* parent, Loan* out = nullptr) noexcept;
// Notes the adoption of `node` by `holder`, which gives it `parent` (null:
// none yet), from no parent or lent by `loan`; `old_path` is the node's
// path before (None for none), `under` (null: none told), for such a path
// that names no child, the key path its children stood under
// (`children_under`). 0, or -1 with MemoryError.
int note_taken(PyObject* node, PyObject* holder, PyObject* parent, PyObject* old_path, PyObject* under,
               const Loan* loan = nullptr) noexcept;

// A write of `holder` stored `node`, which the running call took, at `at`:
// a settlement finds it there without reading the rest of the storage.
// Runs no Python code but the release of the key the note held before,
// which comes after its last use of the notes.
void note_stored(PyObject* holder, PyObject* node, StoredAt at) noexcept;
// A write took `old` out of the place `v` names (a symbolic dict's key or a
// symbolic list's position; `v.storage` is the container, which parents
// its children) and detaches it: when `old` is a container the running
// apply replaced, its note keeps that place, for the call to put it back
// there if it fails. Runs no Python code; fails never.
struct Vacated;
void note_vacated(PyObject* old, const Vacated& v) noexcept;
// Stores `value`, which a write of dict `d` adopted, under `key`, and
// appends `value`, adopted by a fill of list `l`, at its end; each reports
// where (`note_stored`) when a call on the thread keeps notes. 0, or -1.
int store_at_key(PyObject* d, PyObject* key, PyObject* value) noexcept;
int append_stored(PyObject* l, PyObject* value) noexcept;

// For its lifetime, on the calling thread: `value` is what the caller hands
// to a write, noted when it is a dict or a list of a class of its own (a
// symbolic container). When a settlement finds exactly one reference to
// such a value beyond the calls' own, it asks the interpreter whether that
// reference is the caller's temporary (the value was built in the call's
// argument and stored nowhere), which the caller's instruction releases
// when the write returns: then nothing outside the call holds the value,
// and a container that the write replaced by its copy lends its nodes to
// what is built of the copy. A value the caller keeps in a variable stays
// the caller's. Only the value handed in is asked about: the caller's
// instruction releases the reference it passed, not the others its frame
// keeps. Made at the entry of the write, before any Python code runs.
class HandedIn {
 public:
  explicit HandedIn(PyObject* value) noexcept {
    if (PyType_FastSubclass(Py_TYPE(value), Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS)) enter(value);
  }
  ~HandedIn() {
    if (value_) leave();
  }
  HandedIn(const HandedIn&) = delete;
  HandedIn& operator=(const HandedIn&) = delete;

  // Whether a live note of the calling thread names `value`.
  static bool names(PyObject* value) noexcept;

 private:
  void enter(PyObject* value) noexcept;
  void leave() noexcept;

  PyObject* value_ = nullptr;  // set once noted; borrowed: the caller holds it
  const HandedIn* outer_;
};

// Runs `run(ctx)`, the apply over `value` from its hook on. Over a symbolic
// dict or list that no call of the thread runs around, it runs as a call
// that takes nodes into the container and keeps what its storage holds;
// under a call, what it lends is that call's to settle, and when it fails
// it gives back what it took as such a call does. When the apply gives another value, no binding of the container's own
// keeps it, and it has no parent or one that an apply of the thread runs
// over (a write-back puts the value in its place), the container is noted
// as replaced for the running call. A new reference, or nullptr.
PyObject* apply_over(PyObject* value, PyObject* (*run)(void* ctx) noexcept, void* ctx) noexcept;

}  // namespace vn::symbolic::adopt
