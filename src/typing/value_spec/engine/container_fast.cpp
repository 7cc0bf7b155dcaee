// The container and dict fast paths of the wrap tier. The per-element rules
// they walk with are not built yet: until they are, both decline and the
// caller takes the per-element apply.
#include "container_fast.hpp"

namespace vn::typing::value_spec {

int container_fast_path(const SpecEngine&, PyObject*, PyObject*, bool, Ref& out) noexcept {
  out.reset();
  return 0;
}

int dict_fast_path(const SpecEngine&, PyObject*, PyObject*, bool, Ref& out) noexcept {
  out.reset();
  return 0;
}

}  // namespace vn::typing::value_spec
