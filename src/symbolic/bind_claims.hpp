// The symbolic containers' side of the binding claims (bind_claim.hpp).
#pragma once
#include "../bind_claim.hpp"

namespace vn::symbolic {

// The operations on SymDict and SymList nodes that the pipeline settles
// binding claims with.
const bind_claim::NodeOps* bind_claim_ops() noexcept;

}  // namespace vn::symbolic
