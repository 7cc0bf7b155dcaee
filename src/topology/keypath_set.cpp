// The KeyPathSet class: construction, membership, sub-sets, copies and the
// type itself, over the trie operations. Algebra and text: keypath_set_ops.cpp.
#include "keypath_set.hpp"

#include <new>
#include <vector>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../registry.hpp"
#include "../types.hpp"
#include "keypath_set_entries.hpp"

namespace vn::topology {

using keypath_set_entries::as_set;
using keypath_set_entries::set_or_null;
using keypath_set_entries::TryShared;

namespace {

// Defines the Python class KeyPathSet on top of the trie functions: argument tables, method
// bodies, slots and the type definition. A call's path value is turned into a KeyPath, walked down
// from the root dict, and answered from the node it reaches; a path is a member only if that node
// has the "$" entry. Bodies read or change the trie under the set's hold, which is taken either by
// the hold type named in the method table or by the body itself. New sets are made from a finished
// root through KeyPathSet::make.
constexpr const char* kCannotConvert =
    "Cannot convert %R to KeyPathSet. Expected a list, set, tuple, or KeyPathSet.";

// The node at a path value under the receiver's root: 1, 0 absent, -1 error.
int node_at(PyObject* self, PyObject* value, Ref* node) {
  Ref path = Ref::steal(KeyPath::from_value_inner(value));
  if (!path) return -1;
  // No hold on the set is taken here: `contains` takes one itself and has_prefix gets it from the
  // method table. `node` receives its own reference, so it outlives the path.
  return KeyPathSet::find_node(as_set(self)->trie.get(), KeyPath::cast(path.get()), node);
}

// Construction.

struct CtorArgs {
  PyObject* paths;
  PyObject* include_intermediate;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"paths", false, "None"}, &CtorArgs::paths},
                                       {{"include_intermediate", false, "False"}, &CtorArgs::include_intermediate}};
constexpr Entry<CtorArgs> kCtor{"KeyPathSet", kCtorArgs, 1};

// Missing, None and falsy `paths` all give an empty set; otherwise any iterable of path values
// will do. One bad item fails the whole construction.
PyObject* construct(PyObject* paths, PyObject* include) {
  bool inter = false;
  if (!opt_bool_arg("include_intermediate", include, &inter)) return nullptr;
  Ref root = Ref::steal(KeyPathSet::new_trie(paths, inter));
  return root ? KeyPathSet::make(std::move(root)) : nullptr;
}

PyObject* construct_bound(PyTypeObject*, CtorArgs& a) { return construct(a.paths, a.include_intermediate); }
using Ctor = Constructor<CtorArgs, kCtor, construct_bound>;

// Membership.

struct PathArgs {
  PyObject* path;
  PyObject* include_intermediate;
};
constexpr Arg<PathArgs> kAddArgs[] = {{{"path", true}, &PathArgs::path},
                                      {{"include_intermediate", false, "False"}, &PathArgs::include_intermediate}};
constexpr Entry<PathArgs> kAdd{"KeyPathSet.add", kAddArgs, 2};
PyObject* add(PyObject* self, PathArgs& a) {
  bool inter = false;
  if (!opt_bool_arg("include_intermediate", a.include_intermediate, &inter)) return nullptr;
  // With the flag set, a parent is marked only when a child is created under it. Adding a.b to an
  // empty set creates a, which marks the root, then b, which marks a; the members are then the
  // root path, a and a.b.
  int r = KeyPathSet::add_to_trie(as_set(self)->trie.get(), a.path, inter);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// Deletes "$" from the last node, then every node left empty on the way up.
PyObject* remove_member(PyObject* root, KeyPath* p) {
  // nodes[i] is the node reached by the first i keys, so there is one more node than keys. The
  // references keep the nodes alive while key comparisons run Python code.
  std::vector<Ref> nodes;
  nodes.push_back(Ref::borrow(root));
  for (const Key& k : p->keys()) {
    Ref key = Ref::steal(k.to_object());
    if (!key) return nullptr;
    Ref child;
    int r = KeyPathSet::find_child(nodes.back().get(), key.get(), &child);
    // A missing step means the path was no member; nothing has been changed yet.
    if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_False);
    nodes.push_back(std::move(child));
  }
  int member = PyDict_Contains(nodes.back().get(), KeyPathSet::marker());
  if (member <= 0) return member < 0 ? nullptr : Py_NewRef(Py_False);
  if (PyDict_DelItem(nodes.back().get(), KeyPathSet::marker()) < 0) return nullptr;
  // Goes from the deepest parent to the root. With members a.b and a.c, removing a.b empties b,
  // which is deleted from a at i = 1; at i = 0 the node a still holds c and stays. The root path
  // has depth 0 and skips the loop.
  for (size_t i = p->depth(); i-- > 0;) {
    Ref key = Ref::steal(p->keys()[i].to_object());
    if (!key) return nullptr;
    PyObject* child = nullptr;
    // Looked up again instead of using nodes[i + 1], because a key's own hash or equality may have
    // changed the dict since the descent.
    int r = PyDict_GetItemRef(nodes[i].get(), key.get(), &child);
    if (r < 0) return nullptr;
    Ref c = Ref::steal(child);
    // The entry has vanished in the meantime, so there is nothing to delete at this level.
    if (r == 0) continue;
    if (!PyDict_Check(child)) return raise_cast_error(child, "dict");
    if (PyDict_GET_SIZE(child) == 0 && PyDict_DelItem(nodes[i].get(), key.get()) < 0) return nullptr;
  }
  Py_RETURN_TRUE;
}

// Only `path` is bound here; `remove` never reads the other field of PathArgs.
constexpr Arg<PathArgs> kRemoveArgs[] = {{{"path", true}, &PathArgs::path}};
constexpr Entry<PathArgs> kRemove{"KeyPathSet.remove", kRemoveArgs, 1};
PyObject* remove(PyObject* self, PathArgs& a) {
  // Tested up front because remove_member passes marker() on without a null check.
  if (!KeyPathSet::marker()) return nullptr;
  Ref path = Ref::steal(KeyPath::from_value_inner(a.path));
  if (!path) return nullptr;
  KeyPath* p = KeyPath::cast(path.get());
  PathRead hp(p, HoldPolicy::Internal);
  if (!hp) return nullptr;
  return remove_member(as_set(self)->trie.get(), p);
}

int contains(PyObject* self, PyObject* value) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return -1;
  Ref node;
  int r = node_at(self, value, &node);
  if (r <= 0) return r;
  // Reaching a node is not enough. With a.b as the only member, the node a exists but has no "$",
  // so a is not contained.
  PyObject* m = KeyPathSet::marker();
  return m ? PyDict_Contains(node.get(), m) : -1;
}

struct RootPathArgs {
  PyObject* root_path;
};
constexpr Arg<RootPathArgs> kRootPathArgs[] = {{{"root_path", true}, &RootPathArgs::root_path}};
constexpr Entry<RootPathArgs> kHasPrefix{"KeyPathSet.has_prefix", kRootPathArgs, 1};
// True for members and for mere ancestors of members: with a.b stored, both a and a.b answer True.
// The root path walks no keys and is found even in an empty set.
PyObject* has_prefix(PyObject* self, RootPathArgs& a) {
  Ref node;
  int r = node_at(self, a.root_path, &node);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// The receiver is held only once the path is known not to be the root, which
// answers the receiver itself.
constexpr Entry<RootPathArgs> kSubtree{"KeyPathSet.subtree", kRootPathArgs, 1};
PyObject* subtree(PyObject* self, RootPathArgs& a) {
  Ref path = Ref::steal(KeyPath::from_value_inner(a.root_path));
  if (!path) return nullptr;
  KeyPath* p = KeyPath::cast(path.get());
  if ((p->depth() == 0)) return Py_NewRef(self);
  SharedHold h(as_set(self)->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref node;
  int r = KeyPathSet::find_node(as_set(self)->trie.get(), p, &node);
  if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
  // The new set shares the node rather than copying it, so an addition through one set shows in
  // the other. Each set has a hold of its own, which does not cover the other.
  return KeyPathSet::make(std::move(node));
}

constexpr Entry<RootPathArgs> kRebase{"KeyPathSet.rebase", kRootPathArgs, 1};
// Member b rebased under a becomes a.b. This replaces the `trie` reference itself, so the method
// table gives it the exclusive hold.
PyObject* rebase(PyObject* self, RootPathArgs& a) {
  if (!KeyPathSet::rebase_trie(as_set(self)->trie, a.root_path)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* clear(PyObject* self, PyObject*) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  // Empties the root dict in place, so whoever got it through `_trie` sees it empty too.
  PyDict_Clear(as_set(self)->trie.get());
  Py_RETURN_NONE;
}

PyObject* copy(PyObject* self, PyObject*) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  // Nodes are new dicts; str and int keys are reused, and other key objects go through
  // copy.deepcopy.
  Ref root = Ref::steal(KeyPathSet::deep_copy(as_set(self)->trie.get()));
  return root ? KeyPathSet::make(std::move(root)) : nullptr;
}

struct MemoArgs {
  PyObject* memo;
};
constexpr Arg<MemoArgs> kMemoArgs[] = {{{"memo", true}, &MemoArgs::memo}};
constexpr Entry<MemoArgs> kDeepcopy{"KeyPathSet.__deepcopy__", kMemoArgs, 1};
// copy.deepcopy passes a memo, so one must be accepted; it is neither read nor filled.
PyObject* deepcopy(PyObject* self, MemoArgs&) { return copy(self, nullptr); }

// Class method and slots.

struct FromValueArgs {
  PyObject* value;
  PyObject* include_intermediate;
};
constexpr Arg<FromValueArgs> kFromValueArgs[] = {
    {{"value", true}, &FromValueArgs::value},
    {{"include_intermediate", false, "False"}, &FromValueArgs::include_intermediate}};
constexpr Entry<FromValueArgs> kFromValue{"KeyPathSet.from_value", kFromValueArgs, 2};
PyObject* from_value(PyObject*, FromValueArgs& a) {
  bool inter = false;
  if (!opt_bool_arg("include_intermediate", a.include_intermediate, &inter)) return nullptr;
  PyObject* v = a.value;
  // A KeyPathSet comes back as the same object, not a copy, and include_intermediate then has no
  // effect.
  if (KeyPathSet::check(v)) return Py_NewRef(v);
  // Narrower than the constructor: None, a frozenset or a generator raises ValueError here.
  // Subclasses of the three types pass.
  if (PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v)) {
    return set_or_null(KeyPathSet::new_trie(v, inter));
  }
  return PyErr_Format(PyExc_ValueError, kCannotConvert, v);
}

PyObject* get_trie(PyObject* self) noexcept { return as_set(self)->trie.new_ref(); }

PyObject* iter(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  // The paths are gathered into a list first and the iterator runs over that, so the hold can end
  // on return and later changes to the set do not disturb the loop.
  Ref paths = Ref::steal(KeyPathSet::collect_paths(as_set(self)->trie.get()));
  return paths ? PyObject_GetIter(paths.get()) : nullptr;
}

int truth(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return -1;
  // Counts entries in the root without looking for "$". It relies on remove_member deleting
  // emptied nodes: once a.b is added to an empty set and removed again, the root has no entries
  // and the set is false.
  return PyDict_GET_SIZE(as_set(self)->trie.get()) > 0;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  // If the hold is refused, the answer is NotImplemented and no error is raised.
  TryShared h(as_set(self)->hold);
  if (!h) Py_RETURN_NOTIMPLEMENTED;
  // Any object that is not a KeyPathSet gives 0, so `==` is False for it and `!=` True.
  int r = KeyPathSet::eq(as_set(self)->trie.get(), other);
  if (r < 0) return nullptr;
  return PyBool_FromLong(op == Py_EQ ? r : !r);
}

using namespace keypath_set_entries;

// The last template argument names the hold taken around the body. Entries without one take it
// themselves where they need it. Only `rebase` is exclusive, since it alone replaces the root; the
// others change dicts in place under a shared hold.
PyMethodDef kMethods[] = {
    method_def<PathArgs, kAdd, add, ReadsSet>("add", 0, "$self",
                                              "Adds a path; True when it was not a member before."),
    method_def<PathArgs, kRemove, remove, ReadsSet>("remove", 0, "$self", "Removes a member; True when it was one."),
    method_def<RootPathArgs, kHasPrefix, has_prefix, ReadsSet>("has_prefix", 0, "$self",
                                                               "Whether the trie has a node at the path."),
    method_def<RootPathArgs, kRebase, rebase, WritesSet>("rebase", 0, "$self", "Puts every member under `root_path`."),
    noargs_def<clear>("clear", "clear($self)\n--\n\nRemoves every member."),
    noargs_def<copy>("copy", "copy($self)\n--\n\nA new set holding a deep copy of the trie."),
    noargs_def<copy>("__copy__", "__copy__($self)\n--\n\nA new set holding a deep copy of the trie."),
    method_def<MemoArgs, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self", "A new set holding a deep copy of the trie."),
    method_def<OtherArgs, kUpdate, update, ReadsSet>("update", 0, "$self", "Adds the members of `other`."),
    method_def<OtherArgs, kUnion, union_, ReadsSetInternally>(
        "union", 0, "$self", "Adds the members of `other` in place, or into a new set with `copy`."),
    method_def<OtherArgs, kDifference, difference, ReadsSet>("difference", 0, "$self",
                                                             "A new set without the members of `other`."),
    method_def<OtherArgs, kDifferenceUpdate, difference_update, ReadsSet>("difference_update", 0, "$self",
                                                                          "Removes the members of `other`."),
    method_def<OtherArgs, kIntersection, intersection, ReadsSet>("intersection", 0, "$self",
                                                                 "A new set of the members also in `other`."),
    method_def<OtherArgs, kIntersectionUpdate, intersection_update, ReadsSet>(
        "intersection_update", 0, "$self", "Keeps only the members also in `other`."),
    method_def<RootPathArgs, kSubtree, subtree>("subtree", 0, "$self",
                                                "The members below `root_path`, as a set sharing its node, or None."),
    method_def<NoArgs, kFormat, format, ReadsSet>("format", 0, "$self", "The text KeyPathSet([...])."),
    method_def<FromValueArgs, kFromValue, from_value>(
        "from_value", METH_CLASS, "$cls", "A set from a KeyPathSet (itself), a list, a tuple or a set of paths."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    property_def<get_trie, ReadsSet>("_trie", "The live root node of the trie."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "KeyPathSet(paths=None, *, include_intermediate=False)\n--\n\nA trie-backed set of `KeyPath`s.";

// Slots name no hold type, so their functions take holds themselves. Hashing is refused because a
// set can change while it compares by content.
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    slot_def<Py_tp_repr, keypath_set_entries::repr>(),
    slot_def<Py_tp_str, keypath_set_entries::str>(),
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    slot_def<Py_tp_richcompare, richcompare>(),
    slot_def<Py_tp_iter, iter>(),
    slot_def<Py_sq_contains, contains>(),
    slot_def<Py_nb_bool, truth>(),
    slot_def<Py_nb_add, keypath_set_entries::plus>(),
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

int init_class_attrs(PyTypeObject* t) noexcept { return set_class_attr(t, "__vorn_formattable__", Py_True); }

const OwnedRef kOwned[] = {{VN_OWNED(KeyPathSet, trie)}};

// Python code can reach the trie and put any object in it, the set included, so instances can be
// part of reference cycles and need the garbage collector.
const ClassDef kKeyPathSetClass{
    .name = "vorn_core._native.KeyPathSet",
    .doc = kDoc,
    .basicsize = sizeof(KeyPathSet),
    .gc = true,
    .owned = kOwned,
    .slots = kSlots,
    .init_class = init_class_attrs,
};

using KeyPathSetClass = NativeClass<kKeyPathSetClass, &KeyPathSet::hold>;

}  // namespace

PyTypeObject* KeyPathSet::type() noexcept { return KeyPathSetClass::type(); }

// Takes over `root` without copying it; if allocation fails, that reference is dropped on return.
PyObject* KeyPathSet::make(Ref root) noexcept {
  PyObject* o = KeyPathSetClass::alloc();
  if (!o) return nullptr;
  as_set(o)->trie = std::move(root);
  return o;
}

PyObject* KeyPathSet::prefixed_copy(PyObject* prefix, PyObject* set) noexcept {
  KeyPathSet* s = as_set(set);
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  // The copy comes first and the rebase works on this local root, so the source set keeps its trie
  // and needs only a shared hold. The path a plus a set of b and c.d gives a.b and a.c.d.
  Ref root = Ref::steal(deep_copy(s->trie.get()));
  if (!root || !rebase_trie(root, prefix)) return nullptr;
  return make(std::move(root));
}

int register_keypath_set(PyObject* module) noexcept { return KeyPathSetClass::add_to(module); }

}  // namespace vn::topology
