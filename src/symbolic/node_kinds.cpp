// The cells of the node kinds and the wrap-node dispatch.
#include "node_kinds.hpp"

#include "../errors.hpp"
#include "../hot.hpp"
#include "../set_once.hpp"
#include "messages.hpp"

namespace vn::symbolic {

namespace {

// Routes calls on symbolic nodes through three cells, one each for dict, list and object, which
// the offers below fill. A reader fetches the cell's table, then calls the function it finds there
// with the arguments unchanged. With an empty cell, readers mostly answer as they would for a
// value of another kind. Building a wrap node, or gating a node whose topology is off, has no such
// neutral answer and raises the internal error, so the offers must come first.
SetOnceValue<const ContainerKind*> g_dict;
SetOnceValue<const ContainerKind*> g_list;
SetOnceValue<const ObjectKind*> g_object;

// An empty cell gives 0, the same answer as for a value of another kind, and leaves `out`
// untouched.
int child_state_of(const SetOnceValue<const ContainerKind*>& cell, PyObject* value, ChildState& out) noexcept {
  const ContainerKind* kind = cell.get();
  return kind ? kind->child_state(value, out) : 0;
}

PyObject* build_of(const SetOnceValue<const ContainerKind*>& cell, PyObject* cls, PyObject* items,
                   PyObject* value_spec, bool allow_partial, PyObject* path, PyObject* parent) noexcept {
  const ContainerKind* kind = cell.get();
  if (!kind) return internal_error(msg::kNodeKindMissing);
  return kind->build_wrap_node(cls, items, value_spec, allow_partial, path, parent);
}

}  // namespace

void offer_dict_kind(const ContainerKind* kind) noexcept {
  // The first offer stays, so a null one must not reach the cell.
  if (kind) g_dict.offer(kind);
}
void offer_list_kind(const ContainerKind* kind) noexcept {
  if (kind) g_list.offer(kind);
}
void offer_object_kind(const ObjectKind* kind) noexcept {
  if (kind) g_object.offer(kind);
}

int dict_child_state(PyObject* value, ChildState& out) noexcept { return child_state_of(g_dict, value, out); }
int list_child_state(PyObject* value, ChildState& out) noexcept { return child_state_of(g_list, value, out); }

int list_counted_holds(PyObject* l, PyObject* value) noexcept {
  const ContainerKind* kind = g_list.get();
  // An empty cell and a null `counted_holds` both give -1, not 0: 0 would claim the value is
  // absent, and the caller would not go on to read the storage.
  return kind && kind->counted_holds ? kind->counted_holds(l, value) : -1;
}

void list_stored_over(PyObject* l, PyObject* old, PyObject* now) noexcept {
  const ContainerKind* kind = g_list.get();
  if (kind && kind->stored_over) kind->stored_over(l, old, now);
}

int report_put_back(PyObject* c, PyObject* key, PyObject* left, PyObject* back) noexcept {
  // The type test only picks the table: a plain dict passes it too and reaches the offered
  // function, while a list gets 0.
  const ContainerKind* kind = PyDict_Check(c) ? g_dict.get() : nullptr;
  return kind && kind->report_put_back ? kind->report_put_back(c, key, left, back) : 0;
}

bool binding_parts(PyObject* value, BindingParts& out) noexcept {
  // No type test here: each kind's own function decides whether the value is its, and the first
  // true ends the search.
  for (const SetOnceValue<const ContainerKind*>* cell : {&g_dict, &g_list}) {
    const ContainerKind* kind = cell->get();
    if (kind && kind->binding_parts(value, out)) return true;
  }
  return false;
}

SymNode* native_node(PyObject* value) noexcept {
  BindingParts parts;
  // Only the node pointer is passed on. No hold is taken and `parts.hold` is dropped, so guarding
  // the access is left to the caller.
  if (binding_parts(value, parts)) return parts.node;
  const ObjectKind* kind = g_object.get();
  return kind ? kind->node_state(value) : nullptr;
}

int peek_parent(PyObject* value, PyObject** out) noexcept {
  const ContainerKind* kind = PyDict_Check(value) ? g_dict.get() : PyList_Check(value) ? g_list.get() : nullptr;
  // Once its kind is registered, a dict or list is answered here and never tried as an object.
  if (kind) return kind->peek_parent ? kind->peek_parent(value, out) : 0;
  const ObjectKind* object = g_object.get();
  return object && object->peek_parent ? object->peek_parent(value, out) : 0;
}

int object_peek_fields(PyObject* value, Ref& out) noexcept {
  const ObjectKind* kind = g_object.get();
  return kind && kind->peek_fields ? kind->peek_fields(value, out) : 0;
}

VN_HOT getattrofunc dict_getattro() noexcept {
  const ContainerKind* kind = g_dict.get();
  return kind ? kind->getattro : nullptr;
}

int object_native_parent(PyObject* value, Ref& out) noexcept {
  const ObjectKind* kind = g_object.get();
  return kind ? kind->native_parent(value, out) : 0;
}

int object_native_path(PyObject* value, Ref& out) noexcept {
  const ObjectKind* kind = g_object.get();
  return kind ? kind->native_path(value, out) : 0;
}

int object_held_parent(PyObject* value, Ref& out) noexcept {
  const ObjectKind* kind = g_object.get();
  return kind ? kind->held_parent(value, out) : 0;
}

PyObject* record_children(PyObject* value) noexcept {
  const ObjectKind* kind = g_object.get();
  // Null would mean an error is set, so having nothing to call gives an empty list.
  return kind && kind->record_children ? kind->record_children(value) : PyList_New(0);
}

int object_walked_fields(PyObject* value, Ref& out) noexcept {
  const ObjectKind* kind = g_object.get();
  return kind ? kind->walked_fields(value, out) : 0;
}

int require_topo(PyObject* node, bool enabled, const char* op) noexcept {
  // Comes before the cell is read, so an enabled node passes even with no object kind registered.
  if (enabled) return 0;
  const ObjectKind* kind = g_object.get();
  if (!kind) return internal_error(msg::kNodeKindMissing), -1;
  return kind->require_topo(node, enabled, op);
}

int build_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial, PyObject* path,
                    PyObject* parent, Ref& out) noexcept {
  if (PyDict_Check(value)) {
    out = Ref::steal(build_of(g_dict, cls, value, value_spec, allow_partial, path, parent));
  } else if (PyList_Check(value)) {
    out = Ref::steal(build_of(g_list, cls, value, value_spec, allow_partial, path, parent));
  } else {
    return raise_cast_error(value, "list"), -1;
  }
  // A failed builder leaves `out` empty, which becomes -1 here; 0 is never returned.
  return out ? 1 : -1;
}

PyObject* emit_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial,
                         PyObject* path) noexcept {
  Ref node;
  return build_wrap_node(cls, value, value_spec, allow_partial, path, nullptr, node) < 0 ? nullptr : node.release();
}

}  // namespace vn::symbolic
