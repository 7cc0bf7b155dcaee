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
  // Two bits of sharing, in one byte so that the node keeps the size it
  // has without them (the byte fills the padding after the flags above):
  // - kMayShare, set when the container stores a value that adoption keeps
  //   as it is without making it a child of its own at that place (a
  //   reference a "ref" or "adopt_ref" policy shares, a node without a
  //   tree, a value stored while the container's tree is off, a
  //   topology-aware value that is no symbolic node): from then on it may
  //   hold one node at more than one place. Otherwise a child it parents
  //   sits at one place only.
  // - kKeptShared, set on the node such a store keeps: only a node once
  //   kept so can stand at a second place of a container that parents it.
  // Neither is ever cleared; both are read and set without a hold.
  std::atomic<uint8_t> sharing{0};
  std::atomic<uint64_t> claim_stamp{0};

  static constexpr uint8_t kMayShare = 1;
  static constexpr uint8_t kKeptShared = 2;

  // Whether the container may hold a node at more than one place.
  bool shares() const noexcept { return sharing.load(std::memory_order_relaxed) & kMayShare; }
  void note_sharing() noexcept { set_sharing(kMayShare); }
  // Whether a store ever kept this node as a shared value.
  bool was_kept_shared() const noexcept { return sharing.load(std::memory_order_relaxed) & kKeptShared; }
  void note_kept_shared() noexcept { set_sharing(kKeptShared); }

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

 private:
  // Sets `bit`; a bit set already costs a load, not a locked write.
  void set_sharing(uint8_t bit) noexcept {
    if (!(sharing.load(std::memory_order_relaxed) & bit)) sharing.fetch_or(bit, std::memory_order_relaxed);
  }
};
// The claim owner, the three flags and the sharing byte fill the word
// before the stamp: every symbolic container pays this much and no more.
static_assert(sizeof(SymNode) == 3 * sizeof(Ref) + sizeof(uint32_t) + 4 + sizeof(uint64_t));

}  // namespace vn::symbolic
