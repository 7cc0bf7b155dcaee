// Registration of subsystems that are not built yet. Each moves to its own
// unit when the subsystem lands; until then it adds nothing.
#include "registry.hpp"

namespace vn {

int register_kernel(PyObject*) noexcept { return 0; }

}  // namespace vn
