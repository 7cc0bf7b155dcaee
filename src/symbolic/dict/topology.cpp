// SymDict topology: its path and its children's paths, its parent and the
// parent its children receive, sealing, and its origin. Each field access
// takes a hold for the access only; no hold lasts across a Python call but
// the read of the bound spec's schema while a parent is handed on.
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../adopt.hpp"
#include "../bridge.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "../node_access.hpp"
#include "../node_entries.hpp"
#include "../repath_guard.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

constexpr HoldPolicy kPolicy = HoldPolicy::Internal;

using Access = NodeAccess<SymDictState, state, hold_of>;

// The dict's path (empty for none). 0, or -1.
int read_path(PyObject* d, Ref& out) noexcept {
  return Access::read(d, out, [](const SymDictState& s) { return Ref::borrow(s.node.topo_path.get()); });
}

// The children a re-path of the dict reaches: for a dict with its tree
// on, its (key, value) pairs in schema order (a list; else `items` stays
// empty). 0, or -1.
int children_of(PyObject* d, Ref& items) noexcept {
  bool tree = true;
  if (Access::read(d, tree, [](const SymDictState& s) { return s.enable_topo; }) < 0) return -1;
  if (!tree) return 0;
  items = Ref::steal(sym_items_list(d));
  return items ? 0 : -1;
}

// Runs `each(key, value)` (0, or -1) for each topology-aware child in
// `items` with its tree on that the re-path follows (repath::follows). 0, or
// -1.
template <class Each>
[[gnu::always_inline]] inline int each_followed(PyObject* d, PyObject* items, Each&& each) noexcept {
  Ref parent;  // the parent `d` gives its children, read once a child needs it
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    // Borrowed from the private list of pairs, which no Python code reaches.
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    int aware = markers::is_topology_aware(value);
    if (aware < 0) return -1;
    int enabled = aware ? markers::child_enable_topo(value) : 0;
    if (enabled > 0 && !parent && !(parent = Ref::steal(topo_parent_for_children(d)))) return -1;
    if (enabled > 0) enabled = repath::follows(value, parent.get());
    if (enabled < 0 || (enabled && each(key, value) < 0)) return -1;
  }
  return 0;
}

// The child path of `key` under `path` (None for none), by the bridge's
// key path class (new reference).
PyObject* child_path_of(const ContainerBridge& br, PyObject* key, PyObject* path) noexcept {
  return PyObject_CallFunctionObjArgs(br.keypath_cls(), key, path, nullptr);
}

// The re-path of the children in `items` under `new_path`, each a step of
// `at`. 0, or -1.
[[gnu::always_inline]] inline int repath_items(PyObject* d, PyObject* items, PyObject* new_path,
                                               const ContainerBridge& br, repath::Frame& at) noexcept {
  PyObject* name = interned(Name::topo_setpath);
  if (!name) return -1;
  return each_followed(d, items, [&](PyObject* key, PyObject* value) {
    Ref child_path = Ref::steal(child_path_of(br, key, new_path));
    return child_path ? at.step(name, value, child_path.get()) : -1;
  });
}

// After the re-path of the children in `items` under `new_path` failed:
// when it was refused for a loop, the children it moved go back under
// `old`, or under `under` when given (repath::stood_under), and `d` gets
// `old` back as its path when it was stored (`stored`). -1.
[[gnu::cold, gnu::noinline]] int put_back(PyObject* d, PyObject* items, PyObject* old, PyObject* under,
                                          PyObject* new_path, const ContainerBridge& br, bool stored) noexcept {
  return repath::Frame::put_back([&] {
    PyObject* was = under ? under : old ? old : Py_None;
    int r = each_followed(d, items, [&](PyObject* key, PyObject* value) {
      Ref there = Ref::steal(child_path_of(br, key, new_path));
      Ref back = Ref::steal(there ? child_path_of(br, key, was) : nullptr);
      return back ? repath::put_child_back(value, there.get(), back.get()) : -1;
    });
    return r < 0 || !stored ? r : Access::store_node_ref(d, &SymNode::topo_path, old, true);
  });
}

// Stores `path` (a key path) as the dict's path, moved from `old`, and
// re-paths its children under it: the children are read before the path is
// stored; a re-path refused for a loop below puts back the old path and the
// children's, under `under` when given.
[[gnu::always_inline]] inline int move_to(PyObject* d, PyObject* old, PyObject* under, PyObject* path,
                                          const ContainerBridge& br) noexcept {
  Ref items;
  if (children_of(d, items) < 0 || Access::store_node_ref(d, &SymNode::topo_path, path, true) < 0) return -1;
  if (!items) return 0;
  repath::Frame at(d, path);
  if (repath_items(d, items.get(), path, br, at) == 0) return 0;
  return put_back(d, items.get(), old, under, path, br, true);
}

// The move from a path of another kind than `path`: a refusal puts the
// children back under the path they stood under (repath::stood_under).
[[gnu::cold, gnu::noinline]] int move_from_other(PyObject* d, PyObject* old, PyObject* path,
                                                 const ContainerBridge& br) noexcept {
  Ref under;
  return repath::stood_under(d, old, under) < 0 ? -1 : move_to(d, old, under.get(), path, br);
}

// A path that is no key path (None included) is stored as given, and the
// children are not re-pathed under it.
int set_path(PyObject* d, PyObject* path) noexcept {
  Ref old;
  if (read_path(d, old) < 0) return -1;
  PyObject* was = old ? old.get() : Py_None;
  int changed = differ(was, path);
  if (changed <= 0) return changed;
  const ContainerBridge* br = repath_bridge(path);
  if (!br) return store_refused_path([&] { return Access::store_node_ref(d, &SymNode::topo_path, path, true); });
  if (!Py_IS_TYPE(was, Py_TYPE(path))) return move_from_other(d, old.get(), path, *br);
  return move_to(d, old.get(), nullptr, path, *br);
}

// The current parent of a native node, when `value` is one: 1 with `out`
// set (maybe empty), 0 for another value, -1.
int native_parent(PyObject* value, Ref& out) noexcept {
  ChildState st = ChildState::without_path();
  int r = adopt::native_child_state(value, st);
  if (r != 0) {
    out = std::move(st.parent);
    return r;
  }
  return object_native_parent(value, out);
}

// Hands `parent` on to one child of an attributes container.
int pass_parent_to(PyObject* key, PyObject* value, PyObject* parent, PyObject* schema, PyObject* own) noexcept {
  int aware = markers::is_topology_aware(value);
  if (aware <= 0) return aware;
  int enabled = markers::child_enable_topo(value);
  if (enabled <= 0) return enabled;
  Ref policy;
  if (adopt::field_assign(schema, key, own, policy) < 0) return -1;
  if (policy && PyUnicode_Check(policy.get()) && PyUnicode_CompareWithASCIIString(policy.get(), "ref") == 0) {
    return 0;
  }
  Ref current;
  int native = native_parent(value, current);
  if (native < 0) return -1;
  if (native > 0 && current && current.get() == parent) return 0;
  Ref r = Ref::steal(call_method(value, Name::topo_setparent, parent));
  return r ? 0 : -1;
}

// The bound spec's schema for handing a parent on, read under the hold.
int schema_for_children(PyObject* d, Ref& out) noexcept {
  SharedHold h(hold_of(d), kPolicy);
  if (!h) return -1;
  return lenient_schema(state(d).value_spec.get(), out);
}

int set_parent(PyObject* d, PyObject* parent) noexcept {
  bool hands_on;
  Ref own, old;
  {
    ExclusiveHold h(hold_of(d), kPolicy);
    if (!h) return -1;
    SymDictState& s = state(d);
    old = std::exchange(s.node.topo_parent, Ref::borrow(parent == Py_None ? nullptr : parent));
    hands_on = s.as_object_attributes_container && s.enable_topo;
    own = Ref::borrow(s.assign.get());
  }
  old.reset();
  if (!hands_on) return 0;
  Ref schema;
  if (schema_for_children(d, schema) < 0) return -1;
  typing::schema::DictWalk walk(d);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (pass_parent_to(key.get(), value.get(), parent, schema.get(), own.get()) < 0) return -1;
  }
  return more;
}

// --- the Python surface ---

using namespace node_entries;

constexpr Entry<PathArg> kSetPath{"SymDict.topo_setpath", kPathArgs<false>, 1};
constexpr Entry<ChildPathsArgs> kChildPaths{"SymDict._update_children_paths", kChildPathsArgs, 2};
constexpr Entry<ParentArg> kSetParent{"SymDict.topo_setparent", kParentArgs<false>, 1};
constexpr Entry<NoArgs> kParentForChildren{"SymDict._topo_parent_for_children"};
constexpr Entry<SealArg> kSeal{"SymDict.sym_seal", kSealArgs, 1};
constexpr Entry<OriginArgs> kSetOrigin{"SymDict.sym_setorigin", kOriginArgs, 5};

using Tree = TreeEntries<Access, set_path, update_children_paths, seal>;

PyObject* topo_setparent(PyObject* self, ParentArg& a) { return none_or_null(set_parent(self, a.parent)); }

PyObject* parent_for_children(PyObject* self, NoArgs&) { return topo_parent_for_children(self); }

PyMethodDef kMethods[] = {
    method_def<PathArg, kSetPath, Tree::topo_setpath>("topo_setpath", 0, "$self",
                                                      "Set the key path; the children follow when it changed."),
    method_def<ChildPathsArgs, kChildPaths, Tree::children_paths>("_update_children_paths", 0, "$self",
                                                                  "Re-path the children under `new_path`."),
    method_def<ParentArg, kSetParent, topo_setparent>(
        "topo_setparent", 0, "$self", "Set the parent; an attributes container hands it on to its children."),
    method_def<NoArgs, kParentForChildren, parent_for_children>("_topo_parent_for_children", 0, "$self",
                                                                "The parent that adopted children receive."),
    method_def<SealArg, kSeal, Tree::sym_seal>("sym_seal", 0, "$self",
                                               "Seal or unseal the dict and its symbolic children."),
    method_def<OriginArgs, kSetOrigin, Tree::sym_setorigin>("sym_setorigin", 0, "$self",
                                                            "Record where the dict came from."),
};

}  // namespace

std::span<const PyMethodDef> topology_methods() noexcept { return kMethods; }

PyObject* path_arg(PyObject* d) noexcept {
  Ref path;
  if (read_path(d, path) < 0) return nullptr;
  return new_ref_or_none(path);
}

int child_state(PyObject* value, ChildState& out) noexcept { return Access::child_state<check>(value, out); }

int peek_parent(PyObject* value, PyObject** out) noexcept { return Access::peek_parent<check>(value, out); }

PyObject* topo_parent_for_children(PyObject* d) noexcept {
  SharedHold h(hold_of(d), kPolicy);
  if (!h) return nullptr;
  const SymDictState& s = state(d);
  if (!s.as_object_attributes_container) return Py_NewRef(d);
  return new_ref_or_none(s.node.topo_parent);
}

int update_children_paths(PyObject* d, PyObject* new_path) noexcept {
  const ContainerBridge* br = repath_bridge(new_path);
  if (!br) return -1;
  Ref items;
  if (children_of(d, items) < 0) return -1;
  if (!items) return 0;
  // The children stand under the dict's own path, which stays.
  Ref own, under;
  if (read_path(d, own) < 0 || repath::stood_under(d, own.get(), under) < 0) return -1;
  repath::Frame at(d, new_path);
  if (repath_items(d, items.get(), new_path, *br, at) == 0) return 0;
  return put_back(d, items.get(), own.get(), under.get(), new_path, *br, false);
}

int seal(PyObject* d, bool is_seal) noexcept {
  bool sealed = false;
  if (Access::read(d, sealed, [](const SymDictState& s) { return s.node.sealed; }) < 0) return -1;
  if (sealed == is_seal) return 0;
  Ref values = Ref::steal(PyDict_Values(d));
  if (!values) return -1;
  PyObject* flag = is_seal ? Py_True : Py_False;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* value = PyList_GET_ITEM(values.get(), i);
    int sym = markers::is_symbolic(value);
    int enabled = sym > 0 ? adopt::child_enable_topo(value) : sym;
    if (enabled < 0) return -1;
    if (!enabled) continue;
    Ref r = Ref::steal(call_method(value, Name::sym_seal, flag));
    if (!r) return -1;
  }
  ExclusiveHold h(hold_of(d), kPolicy);
  if (!h) return -1;
  state(d).node.sealed = is_seal;
  return 0;
}

}  // namespace vn::symbolic::sym_dict
