// The symbolic side's registration in the module, in its fixed order.
#include "../registry.hpp"
#include "bridge.hpp"
#include "dict.hpp"
#include "list.hpp"
#include "object/mod.hpp"
#include "ops.hpp"

namespace vn {

namespace {

PyMethodDef kBridgeMethods[] = {
    symbolic::ContainerBridgeCell::method_def(),
    symbolic::ops::to_json_walk_def(), symbolic::ops::set_default_jsonify_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_symbolic(PyObject* module) noexcept {
  if (symbolic::sym_dict::add_to(module) < 0) return -1;
  if (PyModule_AddFunctions(module, kBridgeMethods) < 0) return -1;
  if (symbolic::sym_list::add_to(module) < 0) return -1;
  return symbolic::object::register_module(module);
}

}  // namespace vn
