// The move of a container initialised again, and its way back.
#include "init_path.hpp"

#include "../errors.hpp"
#include "adopt.hpp"
#include "bridge.hpp"
#include "node_access.hpp"
#include "repath_guard.hpp"

namespace vn::symbolic::init_path {

namespace {

// Whether children can stand below `path`: only a key path takes them
// (1 / 0, or -1). A path of any other kind is stored as given, and what the
// container holds keeps its paths, as `topo_setpath` of such a path leaves
// them.
int takes_children(PyObject* path) noexcept {
  const ContainerBridge* br = container_bridge();
  return br ? is_key_path(br->keypath_cls(), path) : -1;
}

// The move to `path` failed part way: the children that moved go back
// under `back`, the path they stood under (a refusal for a cycle moved
// none). -1, the move's error kept.
[[gnu::cold, gnu::noinline]] int move_back(PyObject* c, PyObject* back, PyObject* path, const Mover& how) noexcept {
  if (repath::refused_for_cycle(c, path)) return -1;
  PyObject* failure = PyErr_GetRaisedException();
  if (back) how.repath_children(c, back);
  return keep_failure(failure, c);
}

}  // namespace

int move(PyObject* c, PyObject* old, PyObject* path, const Mover& how) noexcept {
  int changed = differ(old, path);
  if (changed > 0) changed = takes_children(path);
  if (changed <= 0) return changed;
  // Below an old path that names no child (None, or one given as is), the
  // children stand where it left them: under the key path they stood under
  // before, where a failed move puts them back.
  int named = takes_children(old);
  Ref under;
  if (named < 0 || (!named && adopt::children_under(c, under) < 0)) return -1;
  if (how.repath_children(c, path) < 0 || how.store_path(c, path) < 0) {
    return move_back(c, named ? old : under.get(), path, how);
  }
  return 0;
}

}  // namespace vn::symbolic::init_path
