// The symbolic containers' side of the binding claims (bind_claim.hpp).
#pragma once
#include "../bind_claim.hpp"

namespace vn::symbolic {

// The operations on SymDict and SymList nodes that the pipeline settles
// binding claims with.
const bind_claim::NodeOps* bind_claim_ops() noexcept;

// Puts the binding of a SymDict or SymList `node` back to `spec` (may be
// null) and `partial`, marked checked. 0, or -1 with the internal error on
// a hold conflict.
int restore_binding(PyObject* node, PyObject* spec, bool partial) noexcept;

}  // namespace vn::symbolic
