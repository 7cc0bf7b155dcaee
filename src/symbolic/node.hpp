// SymNode: the tree state every native symbolic container carries.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "../bind_claim.hpp"
#include "../ref.hpp"

namespace vn::symbolic {

// References a node gave up; released when this goes out of scope, which
// callers arrange after their hold ends (freeing them may run Python code).
struct Released {
  Ref parent, path, origin;
};

struct SymNode {
  Ref topo_parent;  // empty for a root
  Ref topo_path;    // empty while unset
  Ref sym_origin;   // empty when none
  // The binding claim (bind_claim.hpp): the thread whose operation changed
  // the binding or the flag and has not seen the bound spec's checks pass
  // yet (0: none), and the stamp of the change recorded last.
  std::atomic<uint32_t> claim_owner{0};
  bool sealed = false;
  bool allow_partial = false;
  bool accessor_writable = true;
  std::atomic<uint64_t> claim_stamp{0};

  bind_claim::ClaimCells claim() noexcept { return {&claim_owner, &claim_stamp}; }

  // Empties the parent, stores `path` (taken over) and the three flags; the
  // origin stays. Returns what was replaced.
  [[nodiscard]] Released reset_for_construct(Ref path, bool allow_partial, bool accessor_writable,
                                             bool sealed) noexcept;
  // Empties the parent, the path and the origin; the flags stay.
  [[nodiscard]] Released clear_refs() noexcept;
  // Reports the parent, the path and the origin to the collector.
  int traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(topo_parent.get());
    Py_VISIT(topo_path.get());
    Py_VISIT(sym_origin.get());
    return 0;
  }
};

}  // namespace vn::symbolic
