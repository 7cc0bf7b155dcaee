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

// The list's tree flag. 0, or -1.
int tree_of(PyObject* l, bool& tree) noexcept {
  return Access::read(l, tree, [](const SymListState& s) { return s.enable_topo; });
}

// Runs `each(index, element)` (0, or -1) for each topology-aware element
// with its tree on that the re-path follows (repath::follows). 0, or -1.
// The elements are read as the list holds them at each step: a child's
// re-path may run Python code that shortens it.
template <class Each>
[[gnu::always_inline]] inline int each_followed(PyObject* l, Each&& each) noexcept {
  if (check_storage(l) < 0) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
    Ref value = Ref::steal(PyList_GetItemRef(l, i));
    if (!value) return -1;
    int aware = markers::is_topology_aware(value.get());
    int enabled = aware > 0 ? markers::child_enable_topo(value.get()) : aware;
    if (enabled > 0) enabled = repath::follows(value.get(), l);
    if (enabled < 0 || (enabled && each(i, value.get()) < 0)) return -1;
  }
  return 0;
}

// The child path of `index` under `path` (None for none), by the bridge's
// key path class (new reference).
PyObject* child_path_of(const ContainerBridge& br, Py_ssize_t index, PyObject* path) noexcept {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return key ? PyObject_CallFunctionObjArgs(br.keypath_cls(), key.get(), path, nullptr) : nullptr;
}

// The re-path of the elements under `new_path`, each a step of `at`. 0, or
// -1.
[[gnu::always_inline]] inline int repath_elements(PyObject* l, PyObject* new_path, const ContainerBridge& br,
                                                 repath::Frame& at) noexcept {
  PyObject* name = interned(Name::topo_setpath);
  if (!name) return -1;
  return each_followed(l, [&](Py_ssize_t i, PyObject* value) {
    Ref child_path = Ref::steal(child_path_of(br, i, new_path));
    return child_path ? at.step(name, value, child_path.get()) : -1;
  });
}

// After the re-path of the elements under `new_path` failed: when it was
// refused for a loop, the elements it moved go back under `old`, or under
// `under` when given (repath::stood_under), and the list gets `old` back as
// its path when it was stored (`stored`). -1.
[[gnu::cold, gnu::noinline]] int put_back(PyObject* l, PyObject* old, PyObject* under, PyObject* new_path,
                                          const ContainerBridge& br, bool stored) noexcept {
  return repath::Frame::put_back([&] {
    PyObject* was = under ? under : old ? old : Py_None;
    int r = each_followed(l, [&](Py_ssize_t i, PyObject* value) {
      Ref there = Ref::steal(child_path_of(br, i, new_path));
      Ref back = Ref::steal(there ? child_path_of(br, i, was) : nullptr);
      return back ? repath::put_child_back(value, there.get(), back.get()) : -1;
    });
    return r < 0 || !stored ? r : Access::store_node_ref(l, &SymNode::topo_path, old, true);
  });
}

// Stores `path` (a key path) as the list's path, moved from `old`, and
// re-paths its elements under it; a re-path refused for a loop below puts
// back the old path and the elements', under `under` when given.
[[gnu::always_inline]] inline int move_to(PyObject* l, PyObject* old, PyObject* under, PyObject* path,
                                          const ContainerBridge& br) noexcept {
  bool tree = true;
  if (tree_of(l, tree) < 0 || Access::store_node_ref(l, &SymNode::topo_path, path, true) < 0) return -1;
  if (!tree) return 0;
  repath::Frame at(l, path);
  if (repath_elements(l, path, br, at) == 0) return 0;
  return put_back(l, old, under, path, br, true);
}

// The move from a path of another kind than `path`: a refusal puts the
// elements back under the path they stood under (repath::stood_under).
[[gnu::cold, gnu::noinline]] int move_from_other(PyObject* l, PyObject* old, PyObject* path,
                                                 const ContainerBridge& br) noexcept {
  Ref under;
  return repath::stood_under(l, old, under) < 0 ? -1 : move_to(l, old, under.get(), path, br);
}

// A path that is no key path (None included) is stored as given, and no
// element is re-pathed under it.
int set_path(PyObject* l, PyObject* path) noexcept {
  Ref old;
  if (read_path(l, old) < 0) return -1;
  PyObject* was = old ? old.get() : Py_None;
  int changed = differ(was, path);
  if (changed <= 0) return changed;
  const ContainerBridge* br = repath_bridge(path);
  if (!br) return store_refused_path([&] { return Access::store_node_ref(l, &SymNode::topo_path, path, true); });
  if (!Py_IS_TYPE(was, Py_TYPE(path))) return move_from_other(l, old.get(), path, *br);
  return move_to(l, old.get(), nullptr, path, *br);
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

int peek_parent(PyObject* value, PyObject** out) noexcept { return Access::peek_parent<check>(value, out); }

int update_children_paths(PyObject* l, PyObject* new_path) noexcept {
  const ContainerBridge* br = repath_bridge(new_path);
  if (!br) return -1;
  bool tree = true;
  if (tree_of(l, tree) < 0) return -1;
  if (!tree) return 0;
  // The elements stand under the list's own path, which stays.
  Ref own, under;
  if (read_path(l, own) < 0 || repath::stood_under(l, own.get(), under) < 0) return -1;
  repath::Frame at(l, new_path);
  if (repath_elements(l, new_path, *br, at) == 0) return 0;
  return put_back(l, own.get(), under.get(), new_path, *br, false);
}

int seal(PyObject* l, bool is_seal) noexcept {
  bool sealed = false;
  if (Access::read(l, sealed, [](const SymListState& s) { return s.node.sealed; }) < 0) return -1;
  if (sealed == is_seal) return 0;
  if (check_storage(l) < 0) return -1;
  PyObject* flag = is_seal ? Py_True : Py_False;
  // Read at each step: a child's sym_seal may run Python code that
  // shortens the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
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
