// Child adoption: taking a value into a container as a child (stored as it
// is, cloned, refused, or stamped with its key path and parent), the cycle
// guard, and the small operations the containers share around it. Functions
// returning int give 0 (or a bool as 1 / 0), or -1 with the error set.
#pragma once
#include <Python.h>

#include "../ref.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic::adopt {

// What a write replaces at the child's key. A value that the owner already
// parents is re-adopted where it is only when it is that very element:
// `holds(storage, key, value)` tells whether `storage` keeps `value` at `key`
// now (1 / 0, or -1). No `holds`: the write replaces nothing there (an
// insertion, an append, a node being built).
struct Place {
  int (*holds)(PyObject* storage, PyObject* key, PyObject* value) noexcept = nullptr;
  PyObject* storage = nullptr;
};

// `storage` (a dict) keeps `value` under `key`: the dict-like containers' Place.
int holds_at_key(PyObject* storage, PyObject* key, PyObject* value) noexcept;
// `storage` (a list) keeps `value` at the storage position of the int `key`
// (negative counts from the end): the list's Place for a write over an element.
int holds_at_index(PyObject* storage, PyObject* key, PyObject* value) noexcept;

// Which container is adopting, and how.
struct Adopter {
  bool tree_enabled;            // the container's own enable_topo
  PyObject* path;               // the container's key path, or None
  PyObject* owner;              // the container doing the storing
  PyObject* parent_for_children;  // what the child's parent becomes, or None
  PyObject* seen;               // the pass's set, or null
  bool skip_setparent;          // set the path only
  PyObject* assign;             // the assign policy (a str), or null
  // What the write replaces. Null for a construction that filled new
  // storage and knows nothing of what was there: a child the owner parents
  // at the very child path is then the one it held there (named keys only;
  // a list's paths go stale).
  const Place* place = nullptr;
  // The owner is a root (a record being built has no parent, and its
  // parent cannot be read before its fields are): the cycle test is then
  // whether the value is the owner itself.
  bool root_owner = false;
  // The container whose storage takes the value when that is not the owner
  // (an attributes container its owner's construction fills), or null.
  PyObject* storage = nullptr;
};

// The object to store for `value` (taken over) under `key`: the value or a
// clone of it; nullptr with the error set (the value is released then).
// While a call notes what it takes (give_back.hpp), a node taken from no
// parent is noted with the path it had. A value it returns as it is without
// making it the owner's child at `key` (a shared reference, a node without
// a tree, any node while the owner's tree is off, a topology-aware value
// that is no symbolic node) marks the owner and the storage as containers
// that may hold a node at more than one place, and the value as a node kept
// shared (SymNode::shares, SymNode::was_kept_shared).
PyObject* assign_child_impl(PyObject* key, Ref value, const Adopter& a) noexcept;

// Adoption's refusals and clones, taken before a field runs on `value`, so
// that no field changes a node that another tree holds: a value held
// elsewhere (by another parent, or already in the pass's `seen` set) or one
// that would make a cycle is refused, or cloned where adoption would clone
// it. Nothing is stamped and nothing is added to `seen`; a free node passes
// as it is. Under the policies "ref" and "adopt_ref", which share on
// purpose, nothing is decided here. What the field then returns is adopted
// by `assign_child_impl` as always; the clone made here, returned as it is,
// is adopted with no policy (the policy has had its way).
struct Vetted {
  Ref value;  // the clone to run the field on; empty: the value itself
};
// The policy of `key` in `owner`, asked only when a decision needs it.
using PolicyAsk = int (*)(PyObject* owner, PyObject* key, Ref& out) noexcept;
// `ask` (may be null: the adopter's `assign` is the policy). 0 with `out`
// set, or -1 with the error set (a refusal included).
int vet_child(PyObject* key, PyObject* value, const Adopter& a, PolicyAsk ask, Vetted& out) noexcept;

// Raises the ValueError of a cycle: `value` stored at `path` would be held
// by its own tree. Returns nullptr.
PyObject* cycle_error(PyObject* value, PyObject* path) noexcept;
// Refuses `value` when it is `owner` or an ancestor of it. A parent chain
// that comes back to a node already walked ends the walk.
int guard_no_cycle(PyObject* owner, PyObject* value, PyObject* path) noexcept;
// Whether `value` is `owner` or an ancestor of it: 1 / 0, or -1.
int reaches(PyObject* owner, PyObject* value) noexcept;

// The assign policy for `key` under `schema` (may be null), else `container_assign`
// (may be null): 0 with `out` set (empty for none).
int field_assign(PyObject* schema, PyObject* key, PyObject* container_assign, Ref& out) noexcept;
// The `assign` of `field` (None counts as none) when it is a str, else the
// TypeError of text conversion: 0 with `out` set (empty for none), or -1.
int field_policy(PyObject* field, Ref& out) noexcept;
// The policy a symbolic object's class declares for field `name`.
int class_field_assign(PyObject* instance, PyObject* name, Ref& out) noexcept;

// Whether `value` must be given a parent.
int needs_parenting(PyObject* value) noexcept;
// The clone of the symbolic `value` that a container takes in its place
// (its `sym_clone`), a new reference or nullptr. A clone carries no binding
// its source has not passed: while an operation's change of the source's
// spec or flag awaits the spec's checks (an `__init__` again or a bind
// running over it), the clone is left unbound.
PyObject* clone_node(PyObject* value) noexcept;
// Whether a construct's parent pass leaves `value`, stored under the field
// policy `assign`, to the parent it has: "ref" never parents, and
// "adopt_ref" stored a node another parent holds as it is. 1 / 0, or -1.
int stays_with_owner(PyObject* owner, PyObject* value, PyObject* assign) noexcept;
// Whether a parent other than `owner` holds `value` (a construct's first pass
// stores such a node only as a shared reference). 1 / 0, or -1.
int held_elsewhere(PyObject* owner, PyObject* value) noexcept;
// The strict reading of a child's `enable_topo`: a bool, required.
int child_enable_topo(PyObject* value) noexcept;
// The place a write replaced or deleted a child at: `key` (for a list, the
// index as written; `position`, when not -1, the storage position it
// addressed; null when `position` names it) of the container whose storage
// is `storage` (a dict, or the list itself), whose key path is `path` (None
// for none; not read when `shares` is false) and which gives its children
// `parent` (None for none). `shares`: the container may hold a node at more
// than one place (SymNode::shares). `stored`: what the write stored at a
// list's place (null: not told), by which the place is found again once
// code has moved the list's elements.
struct Vacated {
  PyObject* storage;
  PyObject* key;
  PyObject* path;
  PyObject* parent;
  Py_ssize_t position = -1;
  bool shares = true;
  PyObject* stored = nullptr;
};
// Whether the child `old` that a write took from `v` leaves the tree with
// it: it has no parent (or cannot tell it); or its parent is the
// container's and either its path names the vacated key (or position), or
// the container holds it nowhere now (its path named a place it had left:
// a list's paths go stale after moves). A child of another tree keeps its
// parent and path, and so does one the container still holds under a path
// that names another place (what a "ref" or "adopt_ref" key shared).
// A container that does not share held its child at the vacated place
// alone, and so does one that shares for a symbolic dict, list or object
// that no store kept as a shared value: such a child leaves, told by its
// parent alone. For any other child a container that shares looks at the
// place the child's path names, and searches its storage only when the
// child is not there. 1 / 0, or -1.
int leaves_with(PyObject* old, const Vacated& v) noexcept;
// The same for a child whose parent was read already (`parent`; null or
// None for none).
int leaves_from(PyObject* old, const Vacated& v, PyObject* parent) noexcept;
// Detaches a replaced or deleted child that is topology-aware with its tree
// on and leaves the tree with the write (`leaves_with`): no parent, then an
// empty key path. 0, or -1; a detach that fails changes nothing (the child
// gets back the parent and path it had, its children their paths). A child
// that the running apply replaced has its place noted (`note_vacated`). A
// child whose re-path to the empty path is refused for a loop (its tree
// reaches back to it once it has no parent) leaves with no parent and the
// path it had: the detach succeeds.
int detach_old_child(PyObject* old, const Vacated& v) noexcept;
// The parent and path a node had, read to be put back (None for none;
// empty: one the node cannot tell).
struct TreePlace {
  Ref parent;
  Ref path;
};
// Reads the parent and path of `node` into `out`: 0, or -1.
int read_place(PyObject* node, TreePlace& out) noexcept;
// Moves `node` whole: gives it `parent` (null: it keeps its own), then
// `path`. A path that is no key path is stored as given, the children
// staying where they are: back under `under` first, when given (what
// `children_under` read before a move took them elsewhere). When a step
// fails, the node gets back its place `before` (read with `read_place`), so
// that the move changes nothing. 0, or -1.
int move_to(PyObject* node, PyObject* parent, PyObject* path, const TreePlace& before,
            PyObject* under = nullptr) noexcept;
// The key path the children of `node` (a symbolic dict, list or object, or
// a kernel record) stand under, for a node whose own path names none (one
// given as is, which leaves them at the paths of the key path the node had
// before): the path of a child it parents, short of its last key. 0 with
// `out` set, left empty when no child tells; or -1.
int children_under(PyObject* node, Ref& out) noexcept;
// A move of `node` failed (the error is pending): gives it back the path and
// the parent of `before`. The error stays the one reported, unless putting
// back raises one that may not be swallowed.
void put_back_place(PyObject* node, const TreePlace& before) noexcept;
// The parent of `node`: natively for a symbolic dict, list or object, else
// its `_topo_parent`. 0 with `out` set (empty or None for none), or -1.
int parent_of(PyObject* node, Ref& out) noexcept;
// A SymDict's or symbolic list's tree state: 1 with `out` filled, 0 for another value.
int native_child_state(PyObject* value, ChildState& out) noexcept;
// Raises the host's shared-hold error for `value`; returns nullptr.
PyObject* shared_hold_error(PyObject* value, PyObject* path, bool met_in_pass) noexcept;
// Clears the key path a container without a tree stamped on a parentless child.
int unstamp_phantom_path(PyObject* key, PyObject* value, PyObject* path) noexcept;

// The value's parent and path, natively or through `_topo_parent` /
// `_topo_path` (None for an empty one).
int current_parent(PyObject* value, const ChildState* native, Ref& out) noexcept;
int current_path(PyObject* value, const ChildState* native, Ref& out) noexcept;

}  // namespace vn::symbolic::adopt
