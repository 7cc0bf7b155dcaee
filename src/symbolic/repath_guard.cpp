// The cycle test before the outermost re-path of a thread: a depth-first
// walk over the symbolic dicts and lists below the container, with an
// explicit stack (a deep tree costs no C stack) and each container walked
// once (a node that two places share is not walked twice), so that it is
// linear in the tree.
#include "repath_guard.hpp"

#include <unordered_map>
#include <vector>

#include "../nomem.hpp"
#include "../ref.hpp"
#include "adopt.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic::repath {

namespace {

// How many re-paths that go on below their children run on the calling
// thread: those inside the outermost one are covered by its walk.
constinit thread_local int t_depth = 0;

// Whether the re-path of the container `value` goes on to its children: a
// symbolic dict or list with its tree on. 1 / 0, or -1.
int repaths_children(PyObject* value) noexcept {
  ChildState st = ChildState::without_path();
  int r = PyDict_Check(value) ? dict_child_state(value, st) : list_child_state(value, st);
  return r <= 0 ? r : st.enable_topo;
}

class CycleWalk {
 public:
  // 1 when a container below `start` (a symbolic container with its tree
  // on, which the caller holds) is met again while it is being walked, 0
  // when none is, -1 with MemoryError.
  int run(PyObject* start) noexcept {
    return guarded(-1, [&] {
      on_path_.emplace(start, true);  // below it all along
      return push_children(start) < 0 ? -1 : walk();
    });
  }

 private:
  struct Step {
    PyObject* node;  // borrowed: held by `held_` (or the caller, for the start)
    bool leaving;    // the walk below `node` is done
  };

  int walk() {
    while (!steps_.empty()) {
      Step s = steps_.back();
      steps_.pop_back();
      if (s.leaving) {
        on_path_[s.node] = false;
        continue;
      }
      auto [at, first] = on_path_.try_emplace(s.node, true);
      if (!first) {
        if (at->second) return 1;
        continue;
      }
      steps_.push_back(Step{s.node, true});
      if (push_children(s.node) < 0) return -1;
    }
    return 0;
  }

  // Pushes the containers `node` holds whose re-path goes on below them.
  // The entries are read under the container's lock; the containers among
  // them are held until the walk ends. 0, or -1.
  int push_children(PyObject* node) {
    size_t first = found_.size();
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(node);
    if (PyList_Check(node)) {
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(node); ++i) {
        PyObject* v = PyList_GET_ITEM(node, i);
        if (container_like(v)) ok = try_push_back(found_, Ref::borrow(v));
      }
    } else {
      Py_ssize_t pos = 0;
      PyObject* v = nullptr;
      while (ok && PyDict_Next(node, &pos, nullptr, &v)) {
        if (container_like(v)) ok = try_push_back(found_, Ref::borrow(v));
      }
    }
    Py_END_CRITICAL_SECTION();
    if (!ok) return -1;
    for (size_t i = first; i < found_.size(); ++i) {
      PyObject* child = found_[i].get();
      auto met = on_path_.find(child);
      if (met != on_path_.end() && !met->second) continue;  // walked already
      int goes_on = repaths_children(child);
      if (goes_on < 0) return -1;
      if (goes_on) steps_.push_back(Step{child, false});
    }
    return 0;
  }

  std::vector<Ref> found_;  // every container met, held
  std::vector<Step> steps_;
  // The containers met: true while the walk is below them.
  std::unordered_map<PyObject*, bool> on_path_;
};

}  // namespace

int Guard::admit_below(PyObject* node, PyObject* path) noexcept {
  if (t_depth == 0) {
    int cycle = CycleWalk().run(node);
    if (cycle != 0) return cycle < 0 ? -1 : (adopt::cycle_error(node, path), -1);
  }
  ++t_depth;
  counted_ = true;
  return 0;
}

void Guard::leave() noexcept { --t_depth; }

}  // namespace vn::symbolic::repath
