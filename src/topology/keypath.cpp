#include "../registry.hpp"

namespace vn::topology {

int register_keypath(PyObject*) noexcept { return 0; }

}  // namespace vn::topology
