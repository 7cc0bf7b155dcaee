// KeyPathSet: a set of key paths held as a trie of plain dicts. A node maps
// each key's Python object to its child node; the entry "$" -> True marks the
// path from the root to that node as a member.
#pragma once
#include <Python.h>

#include "../hold.hpp"
#include "../ref.hpp"
#include "keypath.hpp"

namespace vn::topology {

struct KeyPathSet {
  PyObject_HEAD
  Ref trie;  // the root node; replaced only by a rebase, under an exclusive hold
  HoldCounter hold;

  static PyTypeObject* type() noexcept;
  static bool check(PyObject* o) noexcept { return Py_IS_TYPE(o, type()); }
  static KeyPathSet* cast(PyObject* o) noexcept { return reinterpret_cast<KeyPathSet*>(o); }
  // A new set owning `root` (new reference).
  static PyObject* make(Ref root) noexcept;
  // `prefix + set`: a new set holding a copy of the set's trie nested under the path.
  static PyObject* prefixed_copy(PyObject* prefix, PyObject* set) noexcept;

  // Trie operations (keypath_trie.cpp). Path values are anything
  // KeyPath::from_value_inner accepts.
  static PyObject* marker() noexcept;  // the interned "$" (borrowed)
  // 1 when the path was newly added, 0 when it was a member, -1 on error.
  // A path holding a key equal to "$" is refused with ValueError (as is
  // every path stored by rebase_trie).
  static int add_to_trie(PyObject* root, PyObject* value, bool include_intermediate) noexcept;
  // Nests the trie in `slot` under the path; the old root is kept, not copied.
  static bool rebase_trie(Ref& slot, PyObject* value) noexcept;
  // The child node of `node` under a key object: 1 found (`out` set), 0
  // absent (also for a key equal to "$"), -1 error.
  static int find_child(PyObject* node, PyObject* key, Ref* out) noexcept;
  // The node at the path, walking from the root: 1 found (`out` set), 0 absent, -1 error.
  static int find_node(PyObject* root, KeyPath* path, Ref* out) noexcept;
  // The algebra below gives the same result when `other` (or `src`) shares
  // nodes with the trie it writes into: it then works from a copy of it.
  // Intersection core.
  static bool remove_diff(PyObject* node, PyObject* other) noexcept;
  // Difference core: 1 when the node is empty afterwards, 0 otherwise, -1 on error.
  static int remove_same(PyObject* node, PyObject* other) noexcept;
  // The members in depth-first order, as a list of new KeyPaths.
  static PyObject* collect_paths(PyObject* root) noexcept;
  static PyObject* deepcopy_trie(PyObject* node) noexcept;
  static PyObject* deep_copy(PyObject* root) noexcept { return deepcopy_trie(root); }
  static bool merge(PyObject* dst, PyObject* src) noexcept;
  static PyObject* merged(PyObject* root, KeyPathSet* other) noexcept;
  static bool update(PyObject* root, KeyPathSet* other) noexcept;
  // A new root from an iterable of path values (or none).
  static PyObject* new_trie(PyObject* paths, bool include_intermediate) noexcept;
  // Equality of the tries against any object: 1, 0, or -1.
  static int eq(PyObject* root, PyObject* other) noexcept;
  // The text KeyPathSet([...]) through kvlist_str; `kwargs` may be null.
  static PyObject* format(PyObject* root, PyObject* kwargs) noexcept;
};

}  // namespace vn::topology
