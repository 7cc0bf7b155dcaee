// The symbolic containers' side of the binding claims (bind_claim.hpp),
// and the rule that keeps a write from storing past a binding that changed
// while it ran.
#pragma once
#include <Python.h>

#include "../bind_claim.hpp"
#include "../hold.hpp"

namespace vn::symbolic {

// What a write formalized its value under: the container's bound spec
// (compared by identity, never used) and its own partial flag, read with
// the formalization's context. The write holds a reference to the spec its
// field came from until it stores, and takes a basis only when its spec is
// that one: the spec it holds cannot be freed meanwhile, so no other spec
// can take its address and pass for it.
struct WriteBasis {
  PyObject* spec = nullptr;
  bool partial = false;
};

// The mutation-conflict RuntimeError: always -1.
int refuse_store() noexcept;

// Whether a container bound to `spec` with `partial` now (read under its
// hold, no Python code run since) still takes a value formalized under
// `basis`: unbound, or the same spec under a flag as wide. Otherwise another
// operation bound it, or turned it strict, while the write ran, and whatever
// checked the container then did not see the value: the write stops with
// the mutation-conflict RuntimeError (-1) and stores nothing.
inline int vet_store(const WriteBasis& basis, PyObject* spec, bool partial) noexcept {
  if (!spec || (spec == basis.spec && (partial || !basis.partial))) return 0;
  return refuse_store();
}

// The same, reading the container's state `s` (with `value_spec` and
// `node`) under a light hold of `hold`. 0, or -1.
template <class S>
int still_takes(HoldCounter& hold, const S& s, const WriteBasis& basis) noexcept {
  Hold h(hold, HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  return vet_store(basis, s.value_spec.get(), s.node.allow_partial);
}

// The operations on SymDict and SymList nodes that the pipeline settles
// binding claims with.
const bind_claim::NodeOps* bind_claim_ops() noexcept;

}  // namespace vn::symbolic
