// The symbolic list's and object's native state as the dict's code reads it.
#include "peers.hpp"

namespace vn::symbolic {

int list_child_state(PyObject*, ChildState&) noexcept { return 0; }

int object_native_parent(PyObject*, Ref&) noexcept { return 0; }

}  // namespace vn::symbolic
