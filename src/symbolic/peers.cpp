// The symbolic list's and object's native state as the containers' code
// reads it, the wrap-node dispatch, and the container builders the object
// layer calls.
#include "peers.hpp"

#include <utility>

#include "../errors.hpp"
#include "../hold.hpp"
#include "list.hpp"
#include "object/messages.hpp"
#include "dict.hpp"
#include "formalize.hpp"
#include "object/sym_object.hpp"

namespace vn::symbolic {

int list_child_state(PyObject* value, ChildState& out) noexcept { return sym_list::child_state(value, out); }

// A value of another kind returns 0 before any hold is taken, and `out` is written only on the way
// to 1.
int object_native_parent(PyObject* value, Ref& out) noexcept {
  if (!object::sym_object::check(value)) return 0;
  SharedHold h(object::sym_object::hold_of(value), HoldPolicy::Internal);
  if (!h) return -1;
  // Takes a reference of its own while the hold lasts, so the parent outlives the hold; a root
  // leaves `out` empty and still gives 1.
  out = Ref::borrow(object::sym_object::as_object(value)->node.topo_parent.get());
  return 1;
}

// The type of `value` picks the builder; `cls` is passed on without a check that it matches, so a
// dict given with a list class still goes to the dict builder.
int build_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial, PyObject* path,
                    PyObject* parent, Ref& out) noexcept {
  if (PyDict_Check(value)) {
    out = Ref::steal(sym_dict::build_wrap_node(cls, value, value_spec, allow_partial, path, parent));
  } else if (PyList_Check(value)) {
    out = Ref::steal(sym_list::build_wrap_node(cls, value, value_spec, allow_partial, path, parent));
  } else {
    return raise_cast_error(value, "list"), -1;
  }
  // A builder's null result leaves `out` empty, which becomes -1 here with the builder's error
  // still pending.
  return out ? 1 : -1;
}

PyObject* emit_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial,
                         PyObject* path) noexcept {
  Ref node;
  // On success `release` hands the node's one reference to the caller.
  return build_wrap_node(cls, value, value_spec, allow_partial, path, nullptr, node) < 0 ? nullptr : node.release();
}

// The class argument is ignored: the builder gets no class from here, and `owner` fills two of its
// parameters.
PyObject* build_object_attrs(PyObject*, PyObject* fields, PyObject* value_spec, bool allow_partial, bool sealed,
                             bool enable_topo, PyObject* path, PyObject* owner) noexcept {
  return sym_dict::build_object_attrs(fields, value_spec, allow_partial, sealed, enable_topo, path, false, owner, owner,
                                      false);
}

}  // namespace vn::symbolic
