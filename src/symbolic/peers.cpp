// The symbolic list's and object's native state as the containers' code reads it.
#include "peers.hpp"

#include "list.hpp"

namespace vn::symbolic {

int list_child_state(PyObject* value, ChildState& out) noexcept { return sym_list::child_state(value, out); }

int object_native_parent(PyObject*, Ref&) noexcept { return 0; }

}  // namespace vn::symbolic
