// The kinds of native symbolic node as the shared node code sees them: the
// symbolic dict, the symbolic list and the symbolic object sit in layers
// above it and offer, when they register, the few functions it calls on
// them (their tree state, the object's topology gate, the containers'
// wrap-node builders, the dict's attribute read). The readers below call through those cells; before
// an offer, no node of that kind can exist. Also the wrap-node dispatch.
#pragma once
#include <Python.h>

#include "../hold.hpp"
#include "../ref.hpp"
#include "node.hpp"

namespace vn::symbolic {

// A symbolic container's tree state, read natively.
struct ChildState {
  bool enable_topo = true;
  // Whether the reader wants `path` filled: one that asks for the parent
  // alone does not touch the path object, which may lie far in memory.
  bool with_path = true;
  Ref parent;  // empty for none
  Ref path;    // empty for none

  // A state to read without the path.
  static ChildState without_path() noexcept {
    ChildState st;
    st.with_path = false;
    return st;
  }
};

// A symbolic container of class `cls` holding `items` (a plain dict or list,
// already validated), with its node state reset, its children adopted, then
// `parent` (may be null) set. A new reference, or nullptr with the error set.
using WrapBuilder = PyObject* (*)(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial,
                                  PyObject* path, PyObject* parent) noexcept;

// Where a container that binds a value spec keeps its binding: its node
// state, its bound spec and its wrap flag, and the hold that guards them.
struct BindingParts {
  SymNode* node = nullptr;
  Ref* spec = nullptr;
  bool* wrap = nullptr;
  HoldCounter* hold = nullptr;
};

// What a container kind offers: its tree-state reader (1 with `out` filled
// for a node of its kind, 0 for any other value, -1 with the error set), its
// wrap-node builder, its class's attribute read (null: the generic one) and
// where a node of its kind keeps its binding (false for any other value).
struct ContainerKind {
  int (*child_state)(PyObject* value, ChildState& out) noexcept;
  WrapBuilder build_wrap_node;
  getattrofunc getattro;
  bool (*binding_parts)(PyObject* value, BindingParts& out) noexcept;
  // Whether the container `c` of this kind holds `value` at some place, by
  // identity, told without reading its storage: 1 / 0, or -1 when it cannot
  // tell (no error set). Null: never told.
  int (*counted_holds)(PyObject* c, PyObject* value) noexcept = nullptr;
  // Takes in a store of `now` over `old` at one place of the container `c`
  // of this kind that its own writes did not make. Null: nothing to take in.
  void (*stored_over)(PyObject* c, PyObject* old, PyObject* now) noexcept = nullptr;
  // The parent of a node of this kind (`peek_parent`).
  int (*peek_parent)(PyObject* value, PyObject** out) noexcept = nullptr;
  // Reports that a failed call put `back` at `key` of the container `c` of
  // this kind in place of `left` (`report_put_back`). Null: its kind's
  // write-backs, which the put-back undoes, report nothing.
  int (*report_put_back)(PyObject* c, PyObject* key, PyObject* left, PyObject* back) noexcept = nullptr;
};

// What the object offers: its native parent and path (1 with the parent or
// path in `out`, maybe empty, for a symbolic object; 0 for any other value;
// -1), its topology gate (0 when `enabled`, else -1 with the host's
// symbolic-mode error for the operation `op` on `node`) and the parent that
// the node state of a symbolic object or of a kernel record holds (as the
// native parent, read from the record's cell too; no Python code runs).
struct ObjectKind {
  int (*native_parent)(PyObject* value, Ref& out) noexcept;
  int (*native_path)(PyObject* value, Ref& out) noexcept;
  int (*require_topo)(PyObject* node, bool enabled, const char* op) noexcept;
  int (*held_parent)(PyObject* value, Ref& out) noexcept;
  // The node state of a symbolic object, null for any other value.
  SymNode* (*node_state)(PyObject* value) noexcept;
  // The field dict that the native re-path of a symbolic object goes
  // through (`object_walked_fields`).
  int (*walked_fields)(PyObject* value, Ref& out) noexcept;
  // The inline field dict of a symbolic object, read with no Python code
  // run and no error set: 1 with it in `out` (empty while the object is
  // blank), 0 for any other value (a kernel record among them) or one
  // another thread holds.
  int (*peek_fields)(PyObject* value, Ref& out) noexcept = nullptr;
  // The parent of a symbolic object (`peek_parent`).
  int (*peek_parent)(PyObject* value, PyObject** out) noexcept = nullptr;
  // The (name, value) pairs of a kernel record's symbolic fields
  // (`record_children`).
  PyObject* (*record_children)(PyObject* value) noexcept = nullptr;
};

// The offers; each must outlive the process, and the first one stays.
void offer_dict_kind(const ContainerKind* kind) noexcept;
void offer_list_kind(const ContainerKind* kind) noexcept;
void offer_object_kind(const ObjectKind* kind) noexcept;

// The tree state of a symbolic dict or list: 1 with `out` filled, 0 for any
// other value, -1 with the error set.
int dict_child_state(PyObject* value, ChildState& out) noexcept;
int list_child_state(PyObject* value, ChildState& out) noexcept;

// Whether the symbolic list `l` holds `value` at some place, as the list's
// own count of its places tells: 1 / 0, or -1 when it cannot tell (no error
// set; the caller reads the storage).
int list_counted_holds(PyObject* l, PyObject* value) noexcept;
// Tells the symbolic list `l` that `now` was stored over `old` at one of
// its places behind its writes' back (its counts of its places follow).
void list_stored_over(PyObject* l, PyObject* old, PyObject* now) noexcept;

// Reports to the symbolic dict `d` the put-back of `back` at `key`, where
// `left` stood, as one field update, which its listeners take as any
// write's: 0, or -1 with the error of building or handing it. Nothing for
// any other container: 0.
int report_put_back(PyObject* c, PyObject* key, PyObject* left, PyObject* back) noexcept;

// Where a symbolic dict or list keeps its binding: false for any other value.
bool binding_parts(PyObject* value, BindingParts& out) noexcept;

// The node state of a symbolic dict, list or object; null for any other
// value (a kernel record among them). Runs no Python code.
SymNode* native_node(PyObject* value) noexcept;

// The parent that the node state of a symbolic dict, list or object holds,
// borrowed: 1 with it in `*out` (null for none), 0 for any other value (a
// kernel record among them), -1 when another operation holds the node. No
// Python code runs; the caller runs none either while it looks at it.
int peek_parent(PyObject* value, PyObject** out) noexcept;

// The inline field dict of a symbolic object (see `ObjectKind::peek_fields`):
// 1 with it in `out` (maybe empty), 0 for any other value.
int object_peek_fields(PyObject* value, Ref& out) noexcept;

// The (name, value) pairs of the symbolic fields of `value`, a kernel
// record, read from its cells: a new list of 2-tuples, or nullptr with the
// error set (an empty list before the object kinds registered).
PyObject* record_children(PyObject* value) noexcept;

// The symbolic dict's attribute read slot, null before the dict registered.
getattrofunc dict_getattro() noexcept;

// For a symbolic object: 1 with its parent in `out` (maybe empty); 0 for any
// other value; -1 with the error set.
int object_native_parent(PyObject* value, Ref& out) noexcept;
// The same for its key path.
int object_native_path(PyObject* value, Ref& out) noexcept;

// The parent that the node state of a symbolic object or a kernel record
// holds: 1 with it in `out` (maybe empty), 0 for any other value, -1.
int object_held_parent(PyObject* value, Ref& out) noexcept;
// The field dict of a symbolic object whose class keeps its tree and leaves
// its children's re-path to the native default: 1 with it in `out` (empty
// for a blank object, or fields that hold nothing the re-path guard
// walks), 0 for any other value, -1 on a hold conflict. Runs no Python
// code.
int object_walked_fields(PyObject* value, Ref& out) noexcept;

// The object's topology gate for a container: 0 when `enabled`, else -1
// with the host's symbolic-mode error for the operation `op` on `node`.
int require_topo(PyObject* node, bool enabled, const char* op) noexcept;

// A symbolic container of class `cls` (the host's dict or list class) built
// from the plain `value` (a dict or a list, subclasses included), already
// validated, under `path` and with `parent` (null for none): 1 with the
// node in `out`, or -1 with the error set (TypeError for any other value).
int build_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial, PyObject* path,
                    PyObject* parent, Ref& out) noexcept;
// The wrap-node builder the typing side reaches through its function cell:
// the same, with no parent. A new reference, or nullptr with the error set.
PyObject* emit_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial,
                         PyObject* path) noexcept;

}  // namespace vn::symbolic
