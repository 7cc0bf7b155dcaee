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

constexpr const char* kCannotConvert =
    "Cannot convert %R to KeyPathSet. Expected a list, set, tuple, or KeyPathSet.";

// The node at a path value under the receiver's root: 1, 0 absent, -1 error.
int node_at(PyObject* self, PyObject* value, Ref* node) {
  Ref path = Ref::steal(KeyPath::from_value_inner(value));
  if (!path) return -1;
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

PyObject* construct(PyObject* paths, PyObject* include) {
  bool inter = false;
  if (!opt_bool_arg("include_intermediate", include, &inter)) return nullptr;
  Ref root = Ref::steal(KeyPathSet::new_trie(paths, inter));
  return root ? KeyPathSet::make(std::move(root)) : nullptr;
}

PyObject* construct_bound(PyTypeObject*, CtorArgs& a) { return construct(a.paths, a.include_intermediate); }
using Ctor = Constructor<CtorArgs, kCtor, construct_bound>;

// Membership.

const Param kAddParams[] = {{"path", true}, {"include_intermediate", false}};
const Signature kAddSig{"KeyPathSet.add", kAddParams, 2, 2};
PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  bool inter = false;
  if (!parse_args(kAddSig, args, n, kw, a) || !opt_bool_arg("include_intermediate", a[1], &inter)) return nullptr;
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  int r = KeyPathSet::add_to_trie(as_set(self)->trie.get(), a[0], inter);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// Deletes "$" from the last node, then every node left empty on the way up.
PyObject* remove_member(PyObject* root, KeyPath* p) {
  std::vector<Ref> nodes;
  nodes.push_back(Ref::borrow(root));
  for (const Key& k : p->keys()) {
    Ref key = Ref::steal(k.to_object());
    if (!key) return nullptr;
    PyObject* child = nullptr;
    int r = PyDict_GetItemRef(nodes.back().get(), key.get(), &child);
    if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_False);
    nodes.push_back(Ref::steal(child));
    if (!PyDict_Check(child)) return raise_cast_error(child, "dict");
  }
  int member = PyDict_Contains(nodes.back().get(), KeyPathSet::marker());
  if (member <= 0) return member < 0 ? nullptr : Py_NewRef(Py_False);
  if (PyDict_DelItem(nodes.back().get(), KeyPathSet::marker()) < 0) return nullptr;
  for (size_t i = p->depth(); i-- > 0;) {
    Ref key = Ref::steal(p->keys()[i].to_object());
    if (!key) return nullptr;
    PyObject* child = nullptr;
    int r = PyDict_GetItemRef(nodes[i].get(), key.get(), &child);
    if (r < 0) return nullptr;
    Ref c = Ref::steal(child);
    if (r == 0) continue;
    if (!PyDict_Check(child)) return raise_cast_error(child, "dict");
    if (PyDict_GET_SIZE(child) == 0 && PyDict_DelItem(nodes[i].get(), key.get()) < 0) return nullptr;
  }
  Py_RETURN_TRUE;
}

const Param kPathParam[] = {{"path", true}};
const Signature kRemoveSig{"KeyPathSet.remove", kPathParam, 1, 1};
PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kRemoveSig, args, n, kw, a)) return nullptr;
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h || !KeyPathSet::marker()) return nullptr;
  Ref path = Ref::steal(KeyPath::from_value_inner(a[0]));
  if (!path) return nullptr;
  KeyPath* p = KeyPath::cast(path.get());
  PathRead hp(p, HoldPolicy::Internal);
  if (!hp) return nullptr;
  // A path holding "$" can never be a member.
  if (KeyPathSet::holds_marker_key(p)) Py_RETURN_FALSE;
  return remove_member(as_set(self)->trie.get(), p);
}

int contains(PyObject* self, PyObject* value) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return -1;
  Ref node;
  int r = node_at(self, value, &node);
  if (r <= 0) return r;
  PyObject* m = KeyPathSet::marker();
  return m ? PyDict_Contains(node.get(), m) : -1;
}

const Param kRootPathParam[] = {{"root_path", true}};
const Signature kHasPrefixSig{"KeyPathSet.has_prefix", kRootPathParam, 1, 1};
PyObject* has_prefix(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kHasPrefixSig, args, n, kw, a)) return nullptr;
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref node;
  int r = node_at(self, a[0], &node);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

const Signature kSubtreeSig{"KeyPathSet.subtree", kRootPathParam, 1, 1};
PyObject* subtree(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kSubtreeSig, args, n, kw, a)) return nullptr;
  Ref path = Ref::steal(KeyPath::from_value_inner(a[0]));
  if (!path) return nullptr;
  KeyPath* p = KeyPath::cast(path.get());
  if ((p->depth() == 0)) return Py_NewRef(self);
  SharedHold h(as_set(self)->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref node;
  int r = KeyPathSet::find_node(as_set(self)->trie.get(), p, &node);
  if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
  return KeyPathSet::make(std::move(node));
}

const Signature kRebaseSig{"KeyPathSet.rebase", kRootPathParam, 1, 1};
PyObject* rebase(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kRebaseSig, args, n, kw, a)) return nullptr;
  ExclusiveHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h || !KeyPathSet::rebase_trie(as_set(self)->trie, a[0])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* clear(PyObject* self, PyObject*) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  PyDict_Clear(as_set(self)->trie.get());
  Py_RETURN_NONE;
}

PyObject* copy(PyObject* self, PyObject*) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref root = Ref::steal(KeyPathSet::deep_copy(as_set(self)->trie.get()));
  return root ? KeyPathSet::make(std::move(root)) : nullptr;
}

const Param kMemoParam[] = {{"memo", true}};
const Signature kDeepcopySig{"KeyPathSet.__deepcopy__", kMemoParam, 1, 1};
PyObject* deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kDeepcopySig, args, n, kw, a)) return nullptr;
  return copy(self, nullptr);
}

// Class method and slots.

const Param kFromValueParams[] = {{"value", true}, {"include_intermediate", false}};
const Signature kFromValueSig{"KeyPathSet.from_value", kFromValueParams, 2, 2};
PyObject* from_value(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  bool inter = false;
  if (!parse_args(kFromValueSig, args, n, kw, a) || !opt_bool_arg("include_intermediate", a[1], &inter)) {
    return nullptr;
  }
  PyObject* v = a[0];
  if (KeyPathSet::check(v)) return Py_NewRef(v);
  if (PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v)) {
    return set_or_null(KeyPathSet::new_trie(v, inter));
  }
  return PyErr_Format(PyExc_ValueError, kCannotConvert, v);
}

PyObject* get_trie(PyObject* self, void*) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return as_set(self)->trie.new_ref();
}

PyObject* iter(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref paths = Ref::steal(KeyPathSet::collect_paths(as_set(self)->trie.get()));
  return paths ? PyObject_GetIter(paths.get()) : nullptr;
}

int truth(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return -1;
  return PyDict_GET_SIZE(as_set(self)->trie.get()) > 0;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  TryShared h(as_set(self)->hold);
  if (!h) Py_RETURN_NOTIMPLEMENTED;
  int r = KeyPathSet::eq(as_set(self)->trie.get(), other);
  if (r < 0) return nullptr;
  return PyBool_FromLong(op == Py_EQ ? r : !r);
}

#define VN_SET_METHOD(name, fn, doc) \
  {name, VN_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef kMethods[] = {
    VN_SET_METHOD("add", add,
                  "add($self, path, include_intermediate=False)\n--\n\n"
                  "Adds a path; True when it was not a member before."),
    VN_SET_METHOD("remove", remove,
                  "remove($self, path)\n--\n\nRemoves a member; True when it was one."),
    VN_SET_METHOD("has_prefix", has_prefix,
                  "has_prefix($self, root_path)\n--\n\nWhether the trie has a node at the path."),
    VN_SET_METHOD("rebase", rebase,
                  "rebase($self, root_path)\n--\n\nPuts every member under `root_path`."),
    {"clear", clear, METH_NOARGS, "clear($self)\n--\n\nRemoves every member."},
    {"copy", copy, METH_NOARGS, "copy($self)\n--\n\nA new set holding a deep copy of the trie."},
    {"__copy__", copy, METH_NOARGS, "__copy__($self)\n--\n\nA new set holding a deep copy of the trie."},
    VN_SET_METHOD("__deepcopy__", deepcopy,
                  "__deepcopy__($self, memo)\n--\n\nA new set holding a deep copy of the trie."),
    VN_SET_METHOD("update", keypath_set_entries::update, "update($self, other)\n--\n\nAdds the members of `other`."),
    VN_SET_METHOD("union", keypath_set_entries::union_,
                  "union($self, other, copy=False)\n--\n\n"
                  "Adds the members of `other` in place, or into a new set with `copy`."),
    VN_SET_METHOD("difference", keypath_set_entries::difference,
                  "difference($self, other)\n--\n\nA new set without the members of `other`."),
    VN_SET_METHOD("difference_update", keypath_set_entries::difference_update,
                  "difference_update($self, other)\n--\n\nRemoves the members of `other`."),
    VN_SET_METHOD("intersection", keypath_set_entries::intersection,
                  "intersection($self, other)\n--\n\nA new set of the members also in `other`."),
    VN_SET_METHOD("intersection_update", keypath_set_entries::intersection_update,
                  "intersection_update($self, other)\n--\n\nKeeps only the members also in `other`."),
    VN_SET_METHOD("subtree", subtree,
                  "subtree($self, root_path)\n--\n\n"
                  "The members below `root_path`, as a set sharing its node, or None."),
    VN_SET_METHOD("format", keypath_set_entries::format,
                  "format($self, *args, **kwargs)\n--\n\nThe text KeyPathSet([...])."),
    {"from_value", VN_FASTCALL(from_value), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_value($cls, value, include_intermediate=False)\n--\n\n"
     "A set from a KeyPathSet (itself), a list, a tuple or a set of paths."},
    {nullptr, nullptr, 0, nullptr},
};

#undef VN_SET_METHOD

PyGetSetDef kGetSet[] = {
    {"_trie", get_trie, nullptr, "The live root node of the trie.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "KeyPathSet(paths=None, *, include_intermediate=False)\n--\n\nA trie-backed set of `KeyPath`s.";

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    {Py_tp_repr, reinterpret_cast<void*>(keypath_set_entries::repr)},
    {Py_tp_str, reinterpret_cast<void*>(keypath_set_entries::str)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {Py_nb_bool, reinterpret_cast<void*>(truth)},
    {Py_nb_add, reinterpret_cast<void*>(keypath_set_entries::plus)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

int init_class_attrs(PyTypeObject* t) noexcept { return set_class_attr(t, "__vorn_formattable__", Py_True); }

const OwnedRef kOwned[] = {{VN_OWNED(KeyPathSet, trie)}};

const ClassDef kKeyPathSetClass{
    .name = "vorn_core._native.KeyPathSet",
    .doc = kDoc,
    .basicsize = sizeof(KeyPathSet),
    .gc = true,
    .owned = kOwned,
    .slots = kSlots,
    .init_class = init_class_attrs,
};

using KeyPathSetClass = NativeClass<kKeyPathSetClass>;

}  // namespace

PyTypeObject* KeyPathSet::type() noexcept { return KeyPathSetClass::type(); }

PyObject* KeyPathSet::make(Ref root) noexcept {
  PyObject* o = KeyPathSetClass::alloc();
  if (!o) return nullptr;
  // A fresh instance is zero-filled: a valid empty reference and a free hold.
  as_set(o)->trie = std::move(root);
  return o;
}

PyObject* KeyPathSet::prefixed_copy(PyObject* prefix, PyObject* set) noexcept {
  KeyPathSet* s = as_set(set);
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref root = Ref::steal(deep_copy(s->trie.get()));
  if (!root || !rebase_trie(root, prefix)) return nullptr;
  return make(std::move(root));
}

int register_keypath_set(PyObject* module) noexcept { return KeyPathSetClass::add_to(module); }

}  // namespace vn::topology
