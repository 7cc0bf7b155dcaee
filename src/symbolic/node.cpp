// The node state's two whole-node operations.
#include "node.hpp"

#include <utility>

#include "../hot.hpp"

namespace vn::symbolic {

VN_HOT Released SymNode::reset_for_construct(Ref path, bool partial, bool writable, bool seal) noexcept {
  Released gone{std::move(topo_parent), std::exchange(topo_path, std::move(path)), Ref()};
  allow_partial = partial;
  accessor_writable = writable;
  sealed = seal;
  return gone;
}

Released SymNode::clear_refs() noexcept {
  return Released{std::move(topo_parent), std::move(topo_path), std::move(sym_origin)};
}

}  // namespace vn::symbolic
