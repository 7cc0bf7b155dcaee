// Registration of subsystems that are not built yet. Each moves to its own
// unit when the subsystem lands; until then it adds nothing.
#include "registry.hpp"

#include "typing/schema/mod.hpp"

namespace vn {

int register_key_specs(PyObject*) noexcept { return 0; }
// Schema comes after Field and before Dict among the typing classes.
int register_typing_classes(PyObject* module) noexcept { return typing::schema::register_schema(module); }
int register_symbolic(PyObject*) noexcept { return 0; }
int register_kernel(PyObject*) noexcept { return 0; }

}  // namespace vn
