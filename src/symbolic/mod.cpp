// The shared symbolic layer's module functions: the container bridge's
// installer and the to-JSON walk's two functions. The module's exec step
// adds them between the SymDict class and the SymList class.
#include "../registry.hpp"
#include "bridge.hpp"
#include "ops.hpp"

namespace vn::symbolic {

namespace {

PyMethodDef kMethods[] = {
    ContainerBridgeCell::method_def(),
    ops::to_json_walk_def(),
    ops::set_default_jsonify_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_functions(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::symbolic
