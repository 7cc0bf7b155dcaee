// The move of a container initialised again, and its way back.
#include "init_path.hpp"

#include "../errors.hpp"
#include "node_access.hpp"
#include "repath_guard.hpp"

namespace vn::symbolic::init_path {

namespace {

// The move to `path` failed part way: the children that moved go back
// under `old`, which `c` still holds (a refusal for a cycle moved none).
// -1, the move's error kept.
[[gnu::cold, gnu::noinline]] int move_back(PyObject* c, PyObject* old, PyObject* path, const Mover& how) noexcept {
  if (repath::refused_for_cycle(c, path)) return -1;
  PyObject* failure = PyErr_GetRaisedException();
  how.repath_children(c, old);
  return keep_failure(failure, c);
}

}  // namespace

int move(PyObject* c, PyObject* old, PyObject* path, const Mover& how) noexcept {
  int changed = differ(old, path);
  if (changed <= 0) return changed;
  if (how.repath_children(c, path) < 0 || how.store_path(c, path) < 0) return move_back(c, old, path, how);
  return 0;
}

}  // namespace vn::symbolic::init_path
