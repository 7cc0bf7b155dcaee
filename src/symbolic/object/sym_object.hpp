// SymObject: the native base of the host's symbolic objects (the dict
// layout): the inline field dict beside the node state, the blank and
// topology gates and the native parent read.
#pragma once
#include <Python.h>

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "../give_back.hpp"
#include "../node.hpp"

namespace vn::symbolic::object {

struct SymObjectObject {
  PyObject_HEAD
  Ref fields;  // the inline field dict; empty while the object is blank
  SymNode node;
  HoldCounter hold;
};

namespace sym_object {

// The class (borrowed; made on first use), or nullptr with the error set.
PyTypeObject* type() noexcept;
// An instance of SymObject or of a subclass: a type test, no lookup.
bool check(PyObject* o) noexcept;
inline SymObjectObject* as_object(PyObject* o) noexcept { return reinterpret_cast<SymObjectObject*>(o); }
inline HoldCounter& hold_of(PyObject* o) noexcept { return as_object(o)->hold; }
int add_to(PyObject* module) noexcept;

// The blank guard: 0, or -1 with ValueError "{}.__init__ should call
// `super().__init__`." (an exclusive holder: the internal error).
int node_read_guard(PyObject* obj) noexcept;
// The class's `topo` flag from its construct metadata: 1 / 0, or -1.
int enable_topo_of(PyObject* obj) noexcept;
// The topology gate: 0 when the class keeps its tree, else -1 with the
// host's symbolic-mode error for the operation `name`.
int require_topo(PyObject* obj, const char* name) noexcept;
// The native parent: 1 with the parent of a SymObject in `out` (maybe
// empty), 0 for any other value, -1 on a hold conflict.
int native_parent(PyObject* value, Ref& out) noexcept;
// The same for its key path.
int native_path(PyObject* value, Ref& out) noexcept;
// The parent, borrowed (node_kinds.hpp's `peek_parent`).
int peek_parent(PyObject* value, PyObject** out) noexcept;
// The node state of a symbolic object, null for any other value.
SymNode* node_state(PyObject* value) noexcept;
// The inline field dict (new reference) in `out`, empty for a blank
// object; 0, or -1 on a hold conflict.
int inline_storage(PyObject* obj, Ref& out) noexcept;
// The same for a SymObject or any other value, with no error set: 1 with
// the dict in `out` (maybe empty), 0 for any other value or on a hold
// conflict.
int peek_fields(PyObject* value, Ref& out) noexcept;
// The give-back of an object's fields: the entries of its inline dict.
extern const adopt::Storage kFieldStorage;

}  // namespace sym_object

}  // namespace vn::symbolic::object
