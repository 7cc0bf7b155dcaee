// The guard of the re-path walk. A node's new key path reaches its children
// through their `topo_setpath`, each of which re-paths its own children in
// turn. A tree that holds one of its own ancestors (a dict or a list stored
// into itself through an ungated write such as `update` or the list's own
// `append` of the base class, two containers holding each other, or a loop
// through a symbolic object's fields) would make that walk endless, each
// round of the loop a key longer. Before a re-path that no walk covers
// changes anything, the symbolic dicts, lists and objects with their tree on
// below the node that starts it are walked once, each one once, without
// recursion and without running Python code; a node met again while it is
// still being walked below (one of its own ancestors) refuses the re-path
// with the cycle error of the re-path, and nothing has changed.
//
// A walk covers the re-paths of the nodes below, which the walked node's
// re-path starts child by child (`Child` names the one being re-pathed).
// A re-path that user code starts (a hook, a Python node forwarding its
// path to a container it wraps, a record re-pathing its cells' children)
// is no such child: its node is walked afresh, whatever runs around it.
// Below a Python node, which the walk cannot look into, the recursion runs
// through the node's own Python frames and ends in RecursionError within the
// interpreter's recursion limit.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::symbolic::repath {

// Whether `value` may be a node whose re-path goes on below it and which
// the walk looks into: an instance of a dict or list subclass (a symbolic
// dict or list), or a symbolic object. No Python code runs.
bool walkable(PyObject* value) noexcept;

// Whether `storage` (a list, or a dict of entries) holds a `walkable`
// value, read under its lock. No Python code runs. With `only_fixed`: set
// when it holds none and every value it holds is a fixed built-in (whose
// re-path is none: nothing below it is re-pathed either).
bool holds_walkable(PyObject* storage, bool* only_fixed = nullptr) noexcept;

// Whether the re-path of a container that gives its children the parent
// `parent` (None or null for none) goes on into `child`: not into a node
// that another parent owns (one the container holds by reference, a "ref"
// or "adopt_ref" value), whose path stays its owner's. 1 / 0, or -1.
int follows(PyObject* child, PyObject* parent) noexcept;

// The re-path of one child by a walked (or covered) container's re-path, on
// the calling thread, for the scope's lifetime: that child's own re-path is
// covered by the walk.
class Child {
 public:
  explicit Child(PyObject* child) noexcept;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  PyObject* outer_;
};

// Whether `node` is the child a walked re-path is re-pathing on the
// calling thread: its re-path is covered by that walk.
bool covered(PyObject* node) noexcept;

// Whether `node`'s re-path to `path` may go on: 0 when `walkable_children`
// is false (no child of the node is `walkable`, so the re-path goes no
// deeper than its children), when the node is the child a walked re-path is
// re-pathing, or when the tree below the node holds no cycle; -1 with the
// re-path's cycle ValueError (or MemoryError), nothing changed.
int admit(PyObject* node, PyObject* path, bool walkable_children) noexcept;

// Raises the ValueError of a re-path refused for a cycle below `node`,
// re-pathed to `path`. Returns nullptr.
PyObject* cycle_error(PyObject* node, PyObject* path) noexcept;
// Whether the pending error is the re-path refusal that `cycle_error`
// raised for `node` re-pathed to `path` (an exact ValueError of that very
// text): true, or false (also when the test itself fails; the pending
// error is then kept). Runs no Python code but `str(path)`.
bool refused_for_cycle(PyObject* node, PyObject* path) noexcept;

}  // namespace vn::symbolic::repath
