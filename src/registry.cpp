// Registration of subsystems that are not built yet. Each moves to its own
// unit when the subsystem lands; until then it adds nothing.
#include "registry.hpp"

#include "typing/field.hpp"

namespace vn {

// Until the value-spec classes land: only Field, which comes after Type.
int register_typing_classes(PyObject* module) noexcept { return typing::field::register_field(module); }
int register_symbolic(PyObject*) noexcept { return 0; }
int register_kernel(PyObject*) noexcept { return 0; }

}  // namespace vn
