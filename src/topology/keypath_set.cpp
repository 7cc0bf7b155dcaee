#include "../registry.hpp"

namespace vn::topology {

int register_keypath_set(PyObject*) noexcept { return 0; }

}  // namespace vn::topology
