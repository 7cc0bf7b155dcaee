// The guard of the re-path walk. A container's new key path reaches its
// children through their `topo_setpath`, each of which re-paths its own
// children in turn. A tree that holds one of its own ancestors (a dict or a
// list stored into itself through an ungated write such as `update` or the
// list's own `append` of the base class, or two containers holding each
// other) would make that walk endless, each round of the loop a key longer.
// Before the outermost re-path of the calling thread changes anything, the
// symbolic dicts and lists with their tree on below the container that
// starts it are walked once, each one once, without recursion and without
// running Python code; a container met again while it is still being
// walked below (one of its own ancestors) refuses the re-path with the
// cycle error of adoption, and nothing has changed. The re-paths of the
// containers below, which the outermost one starts, are covered by it.
#pragma once
#include <Python.h>

namespace vn::symbolic::repath {

// Whether `value` may be a symbolic dict or list (an instance of a dict or
// list subclass): a child whose re-path may go on below it.
inline bool container_like(PyObject* value) noexcept {
  return PyType_FastSubclass(Py_TYPE(value), Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS);
}

// One re-path of a symbolic dict or list with its tree on, for its
// lifetime on the calling thread.
class Guard {
 public:
  Guard() noexcept = default;
  ~Guard() {
    if (counted_) leave();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Whether `node`'s re-path to `path` may go on: 0 when `containers` is
  // false (no child of the node is `container_like`, so the re-path goes
  // no deeper than its children), when a re-path around this one covers
  // it, or when the tree below the node holds no cycle; -1 with the
  // cycle's ValueError (or MemoryError), nothing changed.
  int admit(PyObject* node, PyObject* path, bool containers) noexcept {
    return containers ? admit_below(node, path) : 0;
  }

 private:
  int admit_below(PyObject* node, PyObject* path) noexcept;
  void leave() noexcept;

  bool counted_ = false;  // the re-paths below run inside this one
};

}  // namespace vn::symbolic::repath
