// The guard of the re-path walk. A node's new key path reaches its children
// through their `topo_setpath`, each of which re-paths its own children in
// turn. A tree that holds one of its own ancestors (a dict or a list stored
// into itself through an ungated write such as `update` or the list's own
// `append` of the base class, two containers holding each other, or a loop
// through a symbolic object's fields or a record's cells) would make that
// walk endless, each round of the loop a key longer.
//
// The walk itself tells: each node that re-paths its children takes a
// `Frame` on the calling thread's walk for as long as it does, and a node
// met again while its own frame is still on the walk is a loop. The walk
// goes on at a child that its node's frame re-paths (`Frame::step`); a
// re-path that user code starts (a hook, a Python node forwarding its path
// to a container it wraps) starts a walk of its own, whatever runs around
// it. The node that starts a walk is the one its refusal names.
//
// What the check costs a walk that holds no loop: a look at the few frames
// above each node that re-paths children (`kLooked`), and nothing more, as
// long as the walk meets no node whose new path holds a multiple of
// `kChecksBelow` keys (one that many levels below its start at most). Such
// a node checks the tree below it once, without recursion and without running
// Python code, so that a loop too long for the look is refused before it
// costs a key path of every length up to the interpreter's recursion limit;
// the walk then goes on below it with the look alone. A loop longer than the
// look is thus met that deep: its key paths up to there cost what those of
// a tree that deep cost anyway, and the check below is a small part of the
// re-path of a tree deeper than that, whose key paths each hold over a
// thousand keys.
//
// The refusal leaves the tree as the walk found it: each frame on the way
// out puts back what its node's re-path changed (`Frame::put_back`): the
// children it had moved go back to their places under the node's old path,
// then the node gets its old path back. So do the frames of the walks around
// the refused one, as long as the refusal comes through the Python code
// between them as it was raised. Below a Python node, which neither the
// look nor the check can look into, a loop that runs through it alone ends
// in RecursionError within the interpreter's recursion limit.
#pragma once
#include <Python.h>

#include <cstdint>

#include "../errors.hpp"
#include "../names.hpp"
#include "../ref.hpp"

namespace vn::symbolic::repath {

// Whether `value` may be a node whose re-path goes on below it and which
// the tree check looks into: an instance of a dict or list subclass (a
// symbolic dict or list), or a symbolic object. No Python code runs.
bool walkable(PyObject* value) noexcept;

// Whether `storage` (a list, or a dict of entries) holds a `walkable`
// value, read under its lock. No Python code runs.
bool holds_walkable(PyObject* storage) noexcept;

// Whether the re-path of a container that gives its children the parent
// `parent` (None or null for none) goes on into `child`: not into a node
// that another parent owns (one the container holds by reference, a "ref"
// or "adopt_ref" value), whose path stays its owner's. 1 / 0, or -1.
int follows(PyObject* child, PyObject* parent) noexcept;

// One node's re-path of its children to `path`, for the scope's lifetime:
// its place on the calling thread's walk, taken on the first child it
// re-paths (or on `enter`). The node and the path are borrowed: the caller
// holds both for the scope's lifetime.
class Frame {
 public:
  // A node whose new path holds a multiple of this many keys checks the
  // tree below it.
  static constexpr unsigned kChecksBelow = 1024;

  Frame(PyObject* node, PyObject* path) noexcept : node_(node), path_(path) {}
  ~Frame() {
    if (link_) leave();
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Takes the node's place on the walk, once: 0, or -1 with the cycle
  // refusal when the walk met the node before and is still below it.
  int enter() noexcept { return link_ ? 0 : link(); }

  // `child.topo_setpath(path)` as a step of this walk; `name` is the
  // interned "topo_setpath", read once for all the steps. 0, or -1.
  int step(PyObject* name, PyObject* child, PyObject* path) noexcept {
    if (enter() < 0) return -1;
    child_ = child;
    PyObject* args[] = {child, path};
    PyObject* r = PyObject_VectorcallMethod(name, args, 2, nullptr);
    child_ = nullptr;
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
  }

  // On a re-path that ended in an error: when it is the refusal of a loop
  // on the walk, `put()` (0, or -1) puts back what the node's re-path
  // changed (the children it moved, its own path), with no error pending,
  // and the refusal stays the error, unless `put()` raised one that may not
  // be dropped. -1.
  template <class Put>
  [[gnu::cold, gnu::noinline]] static int put_back(Put&& put) noexcept {
    PyObject* refusal = take_refusal();
    return refusal ? raise_again(refusal, put()) : -1;
  }

  // The frame of `node`'s own re-path when it is the innermost one of the
  // calling thread (a record's re-path runs its children's through the
  // host's Python code), else `own`.
  static Frame& continued(PyObject* node, Frame& own) noexcept;

 private:
  int link() noexcept;
  void leave() noexcept;
  // The refusal of a loop on the walk that `at` is on, named after the
  // walk's start. -1.
  int refuse(const Frame* at) noexcept;
  // The tree check below a node deep on the walk: 1 when it holds a loop,
  // 0, or -1.
  int check_below() noexcept;
  // The pending error when it is the walk's refusal, taken (no error is
  // pending then); else null, the error left as it is.
  static PyObject* take_refusal() noexcept;
  // Raises `refusal` (taken over) again as the walk's refusal after what
  // `put_back` did gave `put` (0, or -1 with an error pending): that error
  // instead when it may not be dropped. -1.
  static int raise_again(PyObject* refusal, int put) noexcept;

  Frame* prev() const noexcept { return reinterpret_cast<Frame*>(link_ & ~kTags); }
  bool starts() const noexcept { return link_ & kStarts; }

  // How many frames above a node the look reaches.
  static constexpr unsigned kLooked = 32;
  // The tags of `link_`, beside the frame above (frames are word-aligned).
  static constexpr uintptr_t kStarts = 1;   // the frame starts its walk
  static constexpr uintptr_t kChecked = 2;  // a tree check above found no loop
  static constexpr uintptr_t kTags = kStarts | kChecked;

  uintptr_t link_ = 0;         // the frame above and the tags; 0 while off the walk
  PyObject* node_;
  PyObject* child_ = nullptr;  // the child being re-pathed by `step`
  PyObject* path_;
};

// Before a re-path moves the children of `node` from `old` (null: none):
// the path they stand under, for a refusal to put them back there. Left
// empty when `old` is a key path, which they stand under (a re-path between
// two key paths need not ask); under a path that names no child (one given
// as is leaves them where they were), the key path `adopt::children_under`
// reads, or None when no child tells (or the children cannot be read, an
// error that may be dropped). 0, or -1.
int stood_under(PyObject* node, PyObject* old, Ref& out) noexcept;

// After a re-path refused for a loop: `child`, when the re-path moved it to
// `there` (its place under the new path: its path is `there`), goes back to
// `back` (its place under the old path); its own children follow it. Runs
// with no error pending. 0, or -1 with an error that may not be dropped.
int put_child_back(PyObject* child, PyObject* there, PyObject* back) noexcept;

// Raises the ValueError of a re-path refused for a cycle below `node`,
// re-pathed to `path`. Returns nullptr.
PyObject* cycle_error(PyObject* node, PyObject* path) noexcept;
// Whether the pending error is the re-path refusal that `cycle_error`
// raised for `node` re-pathed to `path` (an exact ValueError of that very
// text): true, or false (also when the test itself fails; the pending
// error is then kept). Runs no Python code but `str(path)`.
bool refused_for_cycle(PyObject* node, PyObject* path) noexcept;

}  // namespace vn::symbolic::repath
