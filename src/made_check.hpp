// The check of a value that an apply has made already. A container's
// stored values, and a value a field made that the container's own write
// completes, are checked again by the specs of their fields, but what those
// fields' user code did is not done twice: while a check runs, the user
// transforms of the specs it applies and the validators of the fields it
// runs stay off.
//
// The switch covers the fields of the value being checked and nothing else.
// It is a state of the calling thread, so it would reach user code that the
// check runs meanwhile (a hook, a host callable) and every apply that code
// starts. The pipeline therefore keeps it only along its own calls:
// - a child call of the pipeline (a spec calling its children's `apply`, a
//   field its value spec's, a schema its fields', a container's write its
//   field's) names the receiver it calls (`Child`), from the interpreter
//   frame the check runs in;
// - a Python-visible apply entry (`ApplyEntry`) keeps the switch for the
//   receiver it was named for, and for the frame it is entered in (a
//   Python override of `apply` that calls the native one); any other entry
//   runs with the switch off for its duration;
// - the transforms and validators it turns off look at it only in the
//   frame the check runs in (`active`), so a native road that user code
//   starts (a construct, a write) runs them as anywhere.
// While no check runs on any thread, each test is one load of a global.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ref.hpp"

namespace vn::made_check {

// How many checks run on all threads.
inline std::atomic<int> g_checks{0};

// Whether the calling thread's check covers what runs here.
bool active_here() noexcept;

// Whether the user transforms and field validators of what runs here are
// off: a check of a made value covers it.
inline bool active() noexcept { return g_checks.load(std::memory_order_relaxed) != 0 && active_here(); }

// The thread's check as a step found it, put back when the step ends.
class Saved {
 public:
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;

 protected:
  Saved() noexcept = default;
  ~Saved() {
    if (saved_) put_back();
  }
  // Keeps the thread's state for the end of the step.
  void save() noexcept;

 private:
  void put_back() noexcept;
  bool saved_ = false;
  bool on_ = false;
  PyObject* expected_ = nullptr;
  const void* frame_ = nullptr;
};

// For its lifetime on the calling thread: a check of a value made already
// runs. Scopes nest.
class Scope : Saved {
 public:
  Scope() noexcept;
  ~Scope();
};

// For its lifetime: the pipeline calls `receiver.apply(...)` as a child
// call of the check that covers it (nothing when none does).
class Child : Saved {
 public:
  explicit Child(PyObject* receiver) noexcept {
    if (g_checks.load(std::memory_order_relaxed) != 0) name(receiver);
  }

 private:
  void name(PyObject* receiver) noexcept;
};

// For its lifetime: the apply entry of `self` runs, within the check when
// it is the receiver a child call named, else with the switch off.
class ApplyEntry : Saved {
 public:
  explicit ApplyEntry(PyObject* self) noexcept {
    if (g_checks.load(std::memory_order_relaxed) != 0) enter(self);
  }

 private:
  void enter(PyObject* self) noexcept;
};

// For its lifetime, when `made`: the caller's next apply of `receiver` (a
// call of its Python-visible `apply` from the same frame) runs as the check
// of a made value.
class MadeApply {
 public:
  MadeApply(bool made, PyObject* receiver) noexcept {
    if (!made) return;
    check_.emplace();
    child_.emplace(receiver);
  }

 private:
  std::optional<Scope> check_;
  std::optional<Child> child_;  // ends first, back to the check alone
};

// How many containers' kept entries are named on all threads.
inline std::atomic<int> g_kept{0};

// Entries of a dict, each named by the identity of its value and by its
// key, which a lookup compares without running Python code: a key of the
// str or int class, or of a subclass of either, by its text or number (the
// dict may hold an equal key object of another class than the one named),
// any other key by identity.
class EntryTable {
 public:
  EntryTable() noexcept = default;
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  // Names `value` as the entry at `key` (both held). 0, or -1 with MemoryError.
  int add(PyObject* key, PyObject* value) noexcept;
  // Whether `value` is named as the entry at `key`. Runs no Python code.
  bool holds(PyObject* key, PyObject* value) const noexcept;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  // Borrowed from `held_`.
  struct Entry {
    PyObject* key;
    PyObject* value;
    size_t hash;
  };
  struct Hash {
    size_t operator()(const Entry& e) const noexcept { return e.hash; }
  };
  struct Same {
    bool operator()(const Entry& a, const Entry& b) const noexcept;
  };
  std::unordered_set<Entry, Hash, Same> entries_;
  std::vector<Ref> held_;  // the keys and values named
};

// While it names them, on the calling thread: the entries that a symbolic
// dict or list initialised again with the very spec it was bound to kept
// from before are values that spec's fields made. The spec's apply over the
// container checks each of them as a made value (`KeptEntry`): their
// fields' user transforms and validators do not run on them again. The
// entries that a dict or list initialised again took in through the fields
// of the spec it is initialised with, with the very flag and transform that
// spec's apply then hands those fields, are made for that apply already: it
// passes them over. A scope names nothing until `name` is called (a
// construct that keeps nothing pays for no more than its test). Scopes
// nest; the caller keeps the container, and the tables it names, alive
// while the scope lives.
class Kept {
 public:
  Kept() noexcept = default;
  ~Kept() {
    if (container_) leave();
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // Names elements of the list `container` for the rest of the scope's
  // lifetime: the private lists `kept` of those it kept from before and
  // `made` of those it took in (each taken over; empty for none), at the
  // list's positions from `kept_first` and from `made_first` on. Once per scope.
  void name(PyObject* container, Ref kept, Ref made = Ref(), Py_ssize_t kept_first = 0,
            Py_ssize_t made_first = 0) noexcept;
  // The same for the entries of the dict `container`: the tables (borrowed;
  // null for none). Once per scope.
  void name(PyObject* container, const EntryTable* kept, const EntryTable* made) noexcept;

  // What a live scope of the calling thread says of `value` as the entry of
  // `container` at `key` (a dict key), or at the list position `index` when
  // `key` is null. Runs no Python code.
  enum class Says : uint8_t { Nothing, Kept, Made };
  static Says names(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept;

 private:
  void link(PyObject* container) noexcept;
  void leave() noexcept;

  // The rest is set by `name`: a scope that names nothing costs its
  // container test only.
  PyObject* container_ = nullptr;
  PyObject* kept_;  // the lists, owned once named; null for none
  PyObject* made_;
  Py_ssize_t kept_first_, made_first_;  // the list positions of the private lists' first elements
  const EntryTable* kept_table_;  // the dict's tables, borrowed; null for none
  const EntryTable* made_table_;
  const Kept* outer_;
};

// For its lifetime: a check of a made value covers the apply of `value`,
// the entry of `container` at `key` (or at `index` when `key` is null),
// when a live `Kept` of the calling thread names it kept; one that names it
// made has the apply pass it over. Otherwise nothing. The apply is a child
// call made in the same frame.
class KeptEntry {
 public:
  KeptEntry(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
    if (g_kept.load(std::memory_order_relaxed) != 0) look_up(container, key, index, value);
  }

  // Whether the apply passes the entry over.
  bool passed_over() const noexcept { return passed_over_; }

 private:
  void look_up(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept;

  std::optional<Scope> check_;
  bool passed_over_ = false;
};

}  // namespace vn::made_check
