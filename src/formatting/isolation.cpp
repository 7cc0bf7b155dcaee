#include "isolation.hpp"

#include "../registry.hpp"

namespace vn::formatting {

int register_isolation(PyObject*) noexcept { return 0; }

}  // namespace vn::formatting
