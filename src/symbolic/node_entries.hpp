// The parameters of the tree operations every symbolic node offers
// (`topo_setpath`, `_update_children_paths`, `topo_setparent`, `sym_seal`,
// `sym_setorigin`): one named struct and one table each, shared by the
// containers' entries and the object's.
#pragma once
#include <Python.h>

#include "../entry.hpp"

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

}  // namespace vn::symbolic::node_entries
