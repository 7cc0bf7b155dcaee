// What a call that fails gives back. While a call that stores values into a
// container runs (a write, a construct, an extend), the calling thread notes
// every node that an adoption takes from no parent, with the path it had,
// and which of the holders are containers built from nothing meanwhile (a
// wrapper made of a plain container, a node a transform built). When the
// call fails, each noted node is given its parent and path back, unless
// something keeps it:
// - a node the call's own container took: kept while that container stores
//   it on a write (the store is done); a fill takes it out of the storage
//   and gives it back, the container's other entries staying;
// - a node a container built meanwhile took: kept while that container is
//   kept (it has a parent, or the call's container stores it), given back
//   when the call has dropped it;
// - a node any other container took (code the call ran wrote elsewhere): kept;
// - a node that has another parent by now: kept.
// The bindings that the call changed (a spec bound, a flag changed, their
// checks passed) go back with it, but for the nodes kept and those below
// them; a write whose store is done keeps them.
// Calls nest: a call that succeeds leaves its notes to the call around it,
// which gives them back if it fails in turn.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "../bind_claim.hpp"
#include "../ref.hpp"

namespace vn::symbolic::adopt {

// How the call's own container keeps the nodes it took.
enum class Keeping : uint8_t {
  Stored,  // a write: what the storage holds stays, its store done
  None,    // a fill: nothing it took stays when it fails
};

// The storage of a kind of container, for its give-back.
struct Storage {
  // Whether `holder` stores `node` (identity): 1 / 0, or -1.
  int (*holds)(PyObject* holder, PyObject* node) noexcept;
  // Takes every entry that is `node` out of `holder`'s storage: 0, or -1.
  int (*drop)(PyObject* holder, PyObject* node) noexcept;
};

// Storages whose entries are the container's own dict or list items.
extern const Storage kDictStorage;
extern const Storage kListStorage;

// One call that takes nodes into `holder` (borrowed; it outlives the
// call), for its lifetime on the calling thread. Its end gives back what
// the call took when an error is pending then (the call failed) and
// `keep` was not called; the pending error stays the one reported, unless
// giving back raises one that may not be swallowed. `built`: the call
// builds `holder` from nothing (a construct of a new container), so that
// the nodes it took go back with it when a call around drops it.
class GiveBack {
 public:
  GiveBack(PyObject* holder, const Storage& storage, Keeping keeping, bool built = false) noexcept;
  ~GiveBack();
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  // The call's change is complete: a failure after this gives nothing back.
  void keep() noexcept { kept_ = true; }

 private:
  void end_with_notes() noexcept;
  void settle() noexcept;
  void give_back_dropped() noexcept;
  void mark_built() noexcept;

  PyObject* holder_;
  const Storage& storage_;
  Keeping keeping_;
  bool built_;
  void* calls_;  // the calling thread's record of its calls
  size_t mark_;
  bool kept_ = false;
  bind_claim::Scope claims_;  // the bindings the call changes
};

// Whether a call on this thread notes what it takes.
bool noting() noexcept;
// Notes the fresh adoption of `node` by `holder`, which gives it `parent`
// (null: none yet); `old_path` is the node's path before (None for none).
// 0, or -1 with MemoryError.
int note_taken(PyObject* node, PyObject* holder, PyObject* parent, PyObject* old_path) noexcept;

}  // namespace vn::symbolic::adopt
