// Registration of subsystems that are not built yet. Each moves to its own
// unit when the subsystem lands; until then it adds only what exists.
#include "registry.hpp"

#include "symbolic/object/mod.hpp"

namespace vn {

// The symbolic dict and list come first once they exist; the object
// classes and functions last.
int register_symbolic(PyObject* module) noexcept { return symbolic::object::register_module(module); }

}  // namespace vn
