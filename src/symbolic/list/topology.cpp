// SymList node state: the gates, its parent, its path and its children's
// paths, its origin and sealing. Each field access takes a hold for the
// access only; no hold lasts across a call into Python code.
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../adopt.hpp"
#include "../bridge.hpp"
#include "../markers.hpp"
#include "../node_access.hpp"
#include "../node_entries.hpp"
#include "../repath_guard.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

constexpr HoldPolicy kPolicy = HoldPolicy::Internal;

using Access = NodeAccess<SymListState, state, hold_of>;

// The gate over one node flag.
VN_HOT int gate(PyObject* l, flags::FlagId id, bool SymNode::*flag) noexcept {
  bool own = false;
  if (Access::read(l, own, [flag](const SymListState& s) { return s.node.*flag; }) < 0) return -1;
  return flags::resolve(id, own);
}

// The list's tree flag, and whether a node the re-path guard walks is
// among its elements (looked for only when the tree is on). 0, or -1.
int children_of(PyObject* l, bool& tree, bool& walkable) noexcept {
  if (Access::read(l, tree, [](const SymListState& s) { return s.enable_topo; }) < 0) return -1;
  if (!tree) return 0;
  Py_BEGIN_CRITICAL_SECTION(l);
  for (Py_ssize_t i = 0; !walkable && i < PyList_GET_SIZE(l); ++i) {
    walkable = repath::walkable(PyList_GET_ITEM(l, i));
  }
  Py_END_CRITICAL_SECTION();
  return 0;
}

// Re-paths one child at `index` when it is topology-aware and tree-enabled
// and no other parent than the list owns it.
int repath_child(PyObject* l, PyObject* keypath_cls, PyObject* value, Py_ssize_t index, PyObject* new_path) noexcept {
  int aware = markers::is_topology_aware(value);
  int enabled = aware > 0 ? markers::child_enable_topo(value) : aware;
  if (enabled > 0) enabled = repath::follows(value, l);
  if (enabled <= 0) return enabled;
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return -1;
  Ref child_path = Ref::steal(PyObject_CallFunctionObjArgs(keypath_cls, key.get(), new_path, nullptr));
  if (!child_path) return -1;
  repath::Child walked(value);
  Ref r = Ref::steal(call_method(value, Name::topo_setpath, child_path.get()));
  return r ? 0 : -1;
}

// Each topology-aware element with its tree on gets its child path under
// `new_path`. 0, or -1.
int repath_elements(PyObject* l, PyObject* new_path, const ContainerBridge& br) noexcept {
  if (check_storage(l) < 0) return -1;
  Py_ssize_t n = PyList_GET_SIZE(l);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref value = Ref::steal(PyList_GetItemRef(l, i));
    if (!value || repath_child(l, br.keypath_cls(), value.get(), i, new_path) < 0) return -1;
  }
  return 0;
}

// The elements are looked at, and a tree that would make the re-path
// endless refused, before the path is stored. A path that is no key path
// (None included) is stored as given, and no element is re-pathed under it.
int set_path(PyObject* l, PyObject* path) noexcept {
  Ref old = Ref::steal(path_arg(l));
  if (!old) return -1;
  int changed = differ(old.get(), path);
  if (changed <= 0) return changed;
  const ContainerBridge* br = repath_bridge(path);
  if (!br) return store_refused_path([&] { return Access::store_node_ref(l, &SymNode::topo_path, path, true); });
  bool tree = true, walkable = false;
  if (children_of(l, tree, walkable) < 0 || repath::admit(l, path, walkable) < 0 ||
      Access::store_node_ref(l, &SymNode::topo_path, path, true) < 0)
    return -1;
  return tree ? repath_elements(l, path, *br) : 0;
}

// --- the Python surface ---

using namespace node_entries;

constexpr Entry<PathArg> kSetPath{"SymList.topo_setpath", kPathArgs<false>, 1};
constexpr Entry<ChildPathsArgs> kChildPaths{"SymList._update_children_paths", kChildPathsArgs, 2};
constexpr Entry<ParentArg> kSetParent{"SymList.topo_setparent", kParentArgs<false>, 1};
constexpr Entry<SealArg> kSeal{"SymList.sym_seal", kSealArgs, 1};
constexpr Entry<OriginArgs> kSetOrigin{"SymList.sym_setorigin", kOriginArgs, 5};

using Tree = TreeEntries<Access, set_path, update_children_paths, seal>;

PyObject* topo_setparent(PyObject* self, ParentArg& a) {
  return none_or_null(Access::store_node_ref(self, &SymNode::topo_parent, a.parent));
}

PyMethodDef kMethods[] = {
    method_def<PathArg, kSetPath, Tree::topo_setpath>("topo_setpath", 0, "$self",
                                                      "Set the key path; the elements follow when it changed."),
    method_def<ChildPathsArgs, kChildPaths, Tree::children_paths>("_update_children_paths", 0, "$self",
                                                                  "Re-path the elements under `new_path`."),
    method_def<ParentArg, kSetParent, topo_setparent>("topo_setparent", 0, "$self", "Set the parent."),
    method_def<SealArg, kSeal, Tree::sym_seal>("sym_seal", 0, "$self",
                                               "Seal or unseal the list and its symbolic elements."),
    method_def<OriginArgs, kSetOrigin, Tree::sym_setorigin>("sym_setorigin", 0, "$self",
                                                            "Record where the list came from."),
};

}  // namespace

std::span<const PyMethodDef> topology_methods() noexcept { return kMethods; }

VN_HOT int read_spec(PyObject* l, Ref& out) noexcept {
  return Access::read(l, out, [](const SymListState& s) { return Ref::borrow(s.value_spec.get()); });
}

VN_HOT int read_path(PyObject* l, Ref& out) noexcept {
  return Access::read(l, out, [](const SymListState& s) { return Ref::borrow(s.node.topo_path.get()); });
}

PyObject* path_arg(PyObject* l) noexcept {
  Ref path;
  if (read_path(l, path) < 0) return nullptr;
  return new_ref_or_none(path);
}

VN_HOT int treats_as_sealed(PyObject* l) noexcept { return gate(l, flags::kSealed, &SymNode::sealed); }
int writable_via_accessors(PyObject* l) noexcept {
  return gate(l, flags::kAccessorWritable, &SymNode::accessor_writable);
}
int accepts_partial(PyObject* l) noexcept { return gate(l, flags::kAllowPartial, &SymNode::allow_partial); }

int child_state(PyObject* value, ChildState& out) noexcept { return Access::child_state<check>(value, out); }

int update_children_paths(PyObject* l, PyObject* new_path) noexcept {
  const ContainerBridge* br = repath_bridge(new_path);
  if (!br) return -1;
  bool tree = true, walkable = false;
  if (children_of(l, tree, walkable) < 0) return -1;
  if (!tree) return 0;
  return repath::admit(l, new_path, walkable) < 0 ? -1 : repath_elements(l, new_path, *br);
}

int seal(PyObject* l, bool is_seal) noexcept {
  bool sealed = false;
  if (Access::read(l, sealed, [](const SymListState& s) { return s.node.sealed; }) < 0) return -1;
  if (sealed == is_seal) return 0;
  if (check_storage(l) < 0) return -1;
  PyObject* flag = is_seal ? Py_True : Py_False;
  Py_ssize_t n = PyList_GET_SIZE(l);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref value = Ref::steal(PyList_GetItemRef(l, i));
    if (!value) return -1;
    int sym = markers::is_symbolic(value.get());
    int enabled = sym > 0 ? adopt::child_enable_topo(value.get()) : sym;
    if (enabled < 0) return -1;
    if (!enabled) continue;
    Ref r = Ref::steal(call_method(value.get(), Name::sym_seal, flag));
    if (!r) return -1;
  }
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  state(l).node.sealed = is_seal;
  return 0;
}

}  // namespace vn::symbolic::sym_list
