// The parameters of the tree operations every symbolic node offers
// (`topo_setpath`, `_update_children_paths`, `topo_setparent`, `sym_seal`,
// `sym_setorigin`): one named struct and one table each, shared by the
// containers' entries and the object's.
#pragma once
#include <Python.h>

#include "../entry.hpp"
#include "../ref.hpp"

namespace vn::symbolic::node_entries {

struct PathArg {
  PyObject* path;
};
struct ChildPathsArgs {
  PyObject* old_path;
  PyObject* new_path;
};
struct ParentArg {
  PyObject* parent;
};
struct SealArg {
  PyObject* is_seal;
};
struct OriginArgs {
  PyObject* source;
  PyObject* tag;
  PyObject* stacktrace;
  PyObject* stacklimit;
  PyObject* stacktop;
};

// `NoneIsAbsent`: whether an explicit None for the path or the parent binds
// as absent (the object's operations) or is passed on as None (the
// containers').
template <bool NoneIsAbsent>
inline constexpr Arg<PathArg> kPathArgs[] = {{{"path", true, nullptr, NoneIsAbsent}, &PathArg::path}};
template <bool NoneIsAbsent>
inline constexpr Arg<ParentArg> kParentArgs[] = {{{"parent", true, nullptr, NoneIsAbsent}, &ParentArg::parent}};
inline constexpr Arg<ChildPathsArgs> kChildPathsArgs[] = {{{"_old_path", true}, &ChildPathsArgs::old_path},
                                                          {{"new_path", true}, &ChildPathsArgs::new_path}};
inline constexpr Arg<SealArg> kSealArgs[] = {{{"is_seal", false, "True"}, &SealArg::is_seal}};
inline constexpr Arg<OriginArgs> kOriginArgs[] = {{{"source", true}, &OriginArgs::source},
                                                  {{"tag", true}, &OriginArgs::tag},
                                                  {{"stacktrace", false, "None", true}, &OriginArgs::stacktrace},
                                                  {{"stacklimit", false, "None", true}, &OriginArgs::stacklimit},
                                                  {{"stacktop", false, "-1"}, &OriginArgs::stacktop}};

// The seal flag: True when absent. 1 / 0, or -1 with the TypeError.
inline int seal_flag(const SealArg& a) noexcept { return a.is_seal ? strict_bool_arg("is_seal", a.is_seal) : 1; }

// The entry bodies the containers share over their own tree operations:
// `SetPath(node, path)` and `Repath(node, new_path)` (0, or -1), `Seal(node,
// flag)` (0, or -1), and the container's `Access` (NodeAccess) for the origin.
template <class Access, int (*SetPath)(PyObject*, PyObject*) noexcept, int (*Repath)(PyObject*, PyObject*) noexcept,
          int (*Seal)(PyObject*, bool) noexcept>
struct TreeEntries {
  static PyObject* topo_setpath(PyObject* self, PathArg& a) { return none_or_null(SetPath(self, a.path)); }
  static PyObject* children_paths(PyObject* self, ChildPathsArgs& a) {
    return none_or_null(Repath(self, a.new_path));
  }
  static PyObject* sym_seal(PyObject* self, SealArg& a) {
    int is_seal = seal_flag(a);
    if (is_seal < 0 || Seal(self, is_seal) < 0) return nullptr;
    return Py_NewRef(self);
  }
  static PyObject* sym_setorigin(PyObject* self, OriginArgs& a) {
    return none_or_null(Access::set_origin(self, a.source, a.tag, a.stacktrace, a.stacklimit, a.stacktop));
  }
};

}  // namespace vn::symbolic::node_entries
