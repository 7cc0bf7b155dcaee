// The node-state interface: role reads and writes over a SymObject's
// native fields or a record's reserved cells, and the tree operations (the
// native re-path of a SymObject's fields among them).
#include "topology.hpp"

#include <climits>
#include <cstdint>
#include <utility>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../kernel/record/cells.hpp"
#include "../../kernel/record/layout.hpp"
#include "../../kernel/record/type_registry.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../adopt.hpp"
#include "../bridge.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "../node_entries.hpp"
#include "../repath_guard.hpp"
#include "ctor_meta.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "record.hpp"
#include "record_adopt.hpp"
#include "record_meta.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::topology {

namespace {

namespace so = sym_object;
namespace role = kernel::node_state;

// Whether `inst`'s record layout answers `role`: a kernel record whose
// root region holds that role (roles past the last go on to the kernel's
// range error).
bool record_answers(PyObject* inst, Py_ssize_t r) noexcept {
  const kernel::record::RecordInfo* info = kernel::record::info_of(Py_TYPE(inst));
  return info && (r >= role::kCount || r < info->region_reserved);
}

int abi_error() noexcept {
  PyErr_SetString(PyExc_TypeError, msg::kNodeStateAbi);
  return -1;
}

Ref* object_ref(PyObject* inst, Py_ssize_t r) noexcept {
  SymNode& n = so::as_object(inst)->node;
  switch (r) {
    case role::kParent: return &n.topo_parent;
    case role::kPath: return &n.topo_path;
    case role::kOrigin: return &n.sym_origin;
    default: return nullptr;
  }
}

bool* object_flag(PyObject* inst, Py_ssize_t r) noexcept {
  SymNode& n = so::as_object(inst)->node;
  switch (r) {
    case role::kSealed: return &n.sealed;
    case role::kAllowPartial: return &n.allow_partial;
    case role::kAccessorWritable: return &n.accessor_writable;
    default: return nullptr;
  }
}

// The truth of a flag value: False for none and for a failing test (whose
// error is dropped when it may be).
int flag_truth(PyObject* value) noexcept {
  if (!value) return 0;
  int t = PyObject_IsTrue(value);
  if (t >= 0) return t;
  return swallow_error() ? 0 : -1;
}

// Calls `inst.<hook>(old, new)` with None for a missing side.
int call_hook(PyObject* inst, Name hook, PyObject* old, PyObject* now) noexcept {
  PyObject* name = interned(hook);
  if (!name) return -1;
  PyObject* args[] = {inst, borrowed_or_none(old), borrowed_or_none(now)};
  Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return r ? 0 : -1;
}

// Whether the class overrides a hook: from the facts, or by looking at the
// class when the facts leave it open.
int overrides(PyObject* inst, const NodeFacts& facts, uint8_t fact, Name hook,
              PyObject* (ObjectBridge::*dflt)() const noexcept) noexcept {
  if (facts.topo != NodeFacts::kUndetermined) return fact;
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  Ref attr = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(inst)), hook));
  return attr ? attr.get() != (b->*dflt)() : -1;
}

int facts_require_topo(PyObject* inst, const NodeFacts& facts, const char* name) noexcept {
  if (facts.topo & 1) return 0;
  if (so::check(inst)) return so::require_topo(inst, name);
  PyObject* method = interned(Name::_require_topo);
  Ref text = Ref::steal(method ? PyUnicode_FromString(name) : nullptr);
  if (!text) return -1;
  PyObject* args[] = {inst, text.get()};
  Ref r = Ref::steal(PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return r ? 0 : -1;
}

int blank_node_guard(PyObject* inst) noexcept {
  if (so::check(inst)) return so::node_read_guard(inst);
  if (record_meta::is_record(inst)) return record::require_initialized(inst);
  return 0;
}

// --- path ---

// 1 when `path` differs from `old` (either may be null), 0, or -1; `keyed`
// is set when they differ as two key paths.
int path_changed(PyObject* old, PyObject* path, bool& keyed) noexcept {
  keyed = false;
  if (!old || !path) return old != path;
  switch (::vn::topology::keypaths_eq(old, path)) {
    case ::vn::topology::PathEq::Equal: return 0;
    case ::vn::topology::PathEq::Unequal: return keyed = true;
    case ::vn::topology::PathEq::Error: return -1;
    default: return PyObject_RichCompareBool(old, path, Py_NE);
  }
}

// Runs `each(key, value)` (0, or -1) for each topology-aware child of the
// inline field dict `fields` of `inst` with its tree on that the re-path
// follows (repath::follows). 0, or -1.
template <class Each>
[[gnu::always_inline]] inline int each_followed(PyObject* inst, PyObject* fields, Each&& each) noexcept {
  typing::schema::DictWalk walk(fields);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    int aware = markers::is_topology_aware(value.get());
    if (aware > 0) aware = markers::child_enable_topo(value.get());
    if (aware > 0) aware = repath::follows(value.get(), inst);
    if (aware < 0 || (aware && each(key.get(), value.get()) < 0)) return -1;
  }
  return more;
}

// The default re-path of a SymObject's children under `path`, a key path,
// as steps of `at`. 0, 1 when the object is blank and its
// `_update_children_paths` ran instead, or -1.
[[gnu::always_inline]] inline int repath_object_children(PyObject* inst, PyObject* old, PyObject* path,
                                                         repath::Frame& at) noexcept {
  Ref fields;
  if (so::inline_storage(inst, fields) < 0) return -1;
  if (!fields) return call_hook(inst, Name::_update_children_paths, old, path) < 0 ? -1 : 1;
  PyObject* name = interned(Name::topo_setpath);
  if (!name) return -1;
  return each_followed(inst, fields.get(), [&](PyObject* key, PyObject* value) {
    Ref child = Ref::steal(::vn::topology::child_key_path(key, path));
    return child ? at.step(name, value, child.get()) : -1;
  });
}

// After a re-path of `inst` to `path` refused for a loop: the children it
// moved go back (repath::put_child_back) under `old`, the path they stood
// under, a record's by the host's default re-path of its children. 0, or -1.
int put_children_back(PyObject* inst, PyObject* old, PyObject* path) noexcept {
  if (!so::check(inst)) return record_adopt::put_children_back(inst, old, path);
  Ref fields;
  if (so::inline_storage(inst, fields) < 0) return -1;
  if (!fields) return 0;
  return each_followed(inst, fields.get(), [&](PyObject* key, PyObject* value) {
    Ref there = Ref::steal(::vn::topology::child_key_path(key, path));
    Ref back = Ref::steal(there ? ::vn::topology::child_key_path(key, old) : nullptr);
    return back ? repath::put_child_back(value, there.get(), back.get()) : -1;
  });
}

// After the re-path of `inst` to `path` failed: when it was refused for a
// loop, its children go back under `old`, or under `under` when given
// (repath::stood_under), and it gets `old` back as its path. -1.
[[gnu::cold, gnu::noinline]] int put_back(PyObject* inst, PyObject* old, PyObject* under, PyObject* path) noexcept {
  return repath::Frame::put_back([&] {
    return put_children_back(inst, under ? under : old, path) < 0 ? -1 : node_set(inst, role::kPath, old);
  });
}

// --- origin ---

// stacktop - 1, refusing a stacktop that cannot be decremented.
PyObject* decremented(long long top) noexcept {
  if (top == LLONG_MIN) return PyErr_Format(PyExc_OverflowError, symbolic::msg::kStacktopOverflow, top);
  return PyLong_FromLongLong(top - 1);
}

int node_setorigin(PyObject* inst, PyObject* source, PyObject* tag, PyObject* trace, PyObject* limit,
                   long long stacktop) noexcept {
  if (blank_node_guard(inst) < 0) return -1;
  Ref current;
  if (node_get(inst, role::kOrigin, current) < 0) return -1;
  if (current) {
    Ref stored = Ref::steal(get_attr(current.get(), Name::source));
    if (!stored) return -1;
    if (stored.get() != Py_None && stored.get() != source) {
      PyErr_Format(PyExc_ValueError, symbolic::msg::kOriginSource, stored.get(), source);
      return -1;
    }
  }
  Ref top = Ref::steal(decremented(stacktop));
  const ObjectBridge* b = top ? bridge() : nullptr;
  if (!b) return -1;
  Ref origin = Ref::steal(PyObject_CallFunctionObjArgs(b->origin_cls(), source, tag, borrowed_or_none(trace),
                                                       borrowed_or_none(limit), top.get(), nullptr));
  return origin ? node_set(inst, role::kOrigin, origin.get()) : -1;
}

// --- seal ---

// `sym_seal` on `target`: 0, or -1.
int call_seal(PyObject* target, bool is_seal) noexcept {
  Ref r = Ref::steal(call_method(target, Name::sym_seal, is_seal ? Py_True : Py_False));
  return r ? 0 : -1;
}

// Seals a symbolic child whose own tree is enabled; any other value stays
// as it is. 0, or -1.
int seal_child(PyObject* value, bool is_seal) noexcept {
  int sym = markers::is_symbolic(value);
  if (sym > 0) sym = adopt::child_enable_topo(value);
  return sym <= 0 ? sym : call_seal(value, is_seal);
}

// A child's `sym_seal` may write the object's fields, so a change of the
// field dict during the walk is an error of the caller's, not a broken invariant.
int seal_children(PyObject* fields, bool is_seal) noexcept {
  typing::schema::DictWalk walk(fields, typing::schema::DictWalk::Report::Runtime);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (seal_child(value.get(), is_seal) < 0) return -1;
  }
  return more;
}

int seal_object(PyObject* inst, bool is_seal) noexcept {
  Ref fields;
  {
    SharedHold h(so::hold_of(inst), HoldPolicy::Internal);
    if (!h) return -1;
    if (so::as_object(inst)->node.sealed == is_seal) return 0;
  }
  if (node_set(inst, role::kSealed, is_seal ? Py_True : Py_False) < 0) return -1;
  if (so::inline_storage(inst, fields) < 0) return -1;
  return fields ? seal_children(fields.get(), is_seal) : 0;
}

// A record: its view or its symbolic children first, the flag last.
int seal_record(PyObject* inst, bool is_seal) noexcept {
  if (record_adopt::is_materialized(inst)) {
    Ref attrs = Ref::steal(get_attr(inst, Name::_sym_attributes));
    if (!attrs || call_seal(attrs.get(), is_seal) < 0) return -1;
  } else {
    Ref children = Ref::steal(record_adopt::symbolic_children(inst));
    if (!children) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
      PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(children.get(), i), 1);
      if (seal_child(value, is_seal) < 0) return -1;
    }
  }
  return node_set(inst, role::kSealed, is_seal ? Py_True : Py_False);
}

// --- the Python surface ---

// `stacktop` as a signed 64-bit int (-1 when absent); a failed conversion
// names the argument, as the containers' origin setters do.
bool stacktop_arg(PyObject* v, long long& out) noexcept {
  out = -1;
  return !v || int64_arg("stacktop", v, out);
}

using namespace node_entries;

constexpr Entry<ParentArg> kSetParent{"SymObject.topo_setparent", kParentArgs<true>, 1};
constexpr Entry<PathArg> kSetPath{"SymObject.topo_setpath", kPathArgs<true>, 1};
constexpr Entry<SealArg> kSeal{"SymObject.sym_seal", kSealArgs, 1};
constexpr Entry<OriginArgs> kSetOrigin{"SymObject.sym_setorigin", kOriginArgs, 5};

PyObject* set_path(PyObject* inst, PyObject* path) noexcept {
  NodeFacts facts;
  if (node_facts_of(inst, facts) < 0) return nullptr;
  return none_or_null(node_setpath_impl(inst, path, facts));
}

PyObject* set_origin(PyObject* inst, OriginArgs& a) noexcept {
  long long top;
  if (!stacktop_arg(a.stacktop, top)) return nullptr;
  return none_or_null(node_setorigin(inst, a.source, a.tag, a.stacktrace, a.stacklimit, top));
}

PyObject* m_setparent(PyObject* self, ParentArg& a) { return none_or_null(node_setparent(self, a.parent)); }
PyObject* m_setpath(PyObject* self, PathArg& a) { return set_path(self, a.path); }
PyObject* m_setorigin(PyObject* self, OriginArgs& a) { return set_origin(self, a); }
PyObject* m_seal(PyObject* self, SealArg& a) {
  int is_seal = seal_flag(a);
  if (is_seal < 0 || node_seal(self, is_seal) < 0) return nullptr;
  return Py_NewRef(self);
}

const PyMethodDef kMethods[] = {
    method_def<ParentArg, kSetParent, m_setparent>("topo_setparent", 0, "$self", "Set the parent node."),
    method_def<PathArg, kSetPath, m_setpath>("topo_setpath", 0, "$self",
                                             "Set the key path; the children follow when it changed."),
    method_def<OriginArgs, kSetOrigin, m_setorigin>("sym_setorigin", 0, "$self",
                                                    "Record where the object came from."),
    method_def<SealArg, kSeal, m_seal>("sym_seal", 0, "$self", "Seal or unseal the object and its children."),
};

// The module functions take the instance first.
struct InstParent {
  PyObject* inst;
  PyObject* parent;
};
struct InstPath {
  PyObject* inst;
  PyObject* path;
};
struct InstSeal {
  PyObject* inst;
  PyObject* is_seal;
};
struct InstOrigin {
  PyObject* inst;
  PyObject* source;
  PyObject* tag;
  PyObject* stacktrace;
  PyObject* stacklimit;
  PyObject* stacktop;
};
struct InstRole {
  PyObject* inst;
  PyObject* role;
  PyObject* value;
};
constexpr Arg<InstParent> kInstParent[] = {{{"inst", true}, &InstParent::inst},
                                           {{"parent", false, "None", true}, &InstParent::parent}};
constexpr Arg<InstPath> kInstPath[] = {{{"inst", true}, &InstPath::inst},
                                       {{"path", false, "None", true}, &InstPath::path}};
constexpr Arg<InstSeal> kInstSeal[] = {{{"inst", true}, &InstSeal::inst},
                                       {{"is_seal", false, "True"}, &InstSeal::is_seal}};
constexpr Arg<InstOrigin> kInstOrigin[] = {{{"inst", true}, &InstOrigin::inst},
                                           {{"source", true}, &InstOrigin::source},
                                           {{"tag", true}, &InstOrigin::tag},
                                           {{"stacktrace", false, "None", true}, &InstOrigin::stacktrace},
                                           {{"stacklimit", false, "None", true}, &InstOrigin::stacklimit},
                                           {{"stacktop", false, "-1"}, &InstOrigin::stacktop}};
constexpr Arg<InstRole> kInstRoleGet[] = {{{"inst", true}, &InstRole::inst}, {{"role", true}, &InstRole::role}};
constexpr Arg<InstRole> kInstRoleSet[] = {{{"inst", true}, &InstRole::inst},
                                          {{"role", true}, &InstRole::role},
                                          {{"value", false, "None", true}, &InstRole::value}};
constexpr Entry<InstParent> kNodeSetParent{"_node_setparent", kInstParent, 2};
constexpr Entry<InstPath> kNodeSetPath{"_node_setpath", kInstPath, 2};
constexpr Entry<InstSeal> kNodeSeal{"_node_seal", kInstSeal, 2};
constexpr Entry<InstOrigin> kNodeSetOrigin{"_node_setorigin", kInstOrigin, 6};
constexpr Entry<InstRole> kProbeGet{"_probe_node_get", kInstRoleGet, 2};
constexpr Entry<InstRole> kProbeSet{"_probe_node_set", kInstRoleSet, 3};

PyObject* f_setparent(PyObject*, InstParent& a) { return none_or_null(node_setparent(a.inst, a.parent)); }
PyObject* f_setpath(PyObject*, InstPath& a) { return set_path(a.inst, a.path); }
PyObject* f_seal(PyObject*, InstSeal& a) {
  int is_seal = seal_flag(SealArg{a.is_seal});
  return none_or_null(is_seal < 0 ? -1 : node_seal(a.inst, is_seal));
}
PyObject* f_setorigin(PyObject*, InstOrigin& a) {
  OriginArgs o{a.source, a.tag, a.stacktrace, a.stacklimit, a.stacktop};
  return set_origin(a.inst, o);
}
PyObject* f_probe_get(PyObject*, InstRole& a) {
  Py_ssize_t r;
  Ref out;
  if (!non_negative_arg("role", a.role, r) || node_get(a.inst, r, out) < 0) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}
PyObject* f_probe_set(PyObject*, InstRole& a) {
  Py_ssize_t r;
  if (!non_negative_arg("role", a.role, r)) return nullptr;
  return none_or_null(node_set(a.inst, r, a.value));
}

}  // namespace

int node_get(PyObject* inst, Py_ssize_t r, Ref& out) noexcept {
  if (so::check(inst)) {
    SharedHold h(so::hold_of(inst), HoldPolicy::Internal);
    if (!h) return -1;
    if (Ref* ref = object_ref(inst, r)) {
      out = Ref::borrow(ref->get());
    } else if (bool* flag = object_flag(inst, r)) {
      out = Ref::borrow(*flag ? Py_True : Py_False);
    } else {
      out.reset();
    }
    return 0;
  }
  if (record_answers(inst, r)) return kernel::record::cells::node_get(inst, r, out);
  return abi_error();
}

int node_set(PyObject* inst, Py_ssize_t r, PyObject* value) noexcept {
  bool is_flag = r == role::kSealed || r == role::kAllowPartial || r == role::kAccessorWritable;
  int truth = is_flag ? flag_truth(value) : 0;
  if (truth < 0) return -1;
  if (so::check(inst)) {
    Ref old = Ref::borrow(is_flag ? nullptr : value);
    ExclusiveHold h(so::hold_of(inst), HoldPolicy::Internal);
    if (!h) return -1;
    if (Ref* ref = object_ref(inst, r)) std::swap(*ref, old);
    if (bool* flag = object_flag(inst, r)) *flag = truth;
    h.release();
    return 0;
  }
  if (!record_answers(inst, r)) return abi_error();
  PyObject* stored = is_flag ? (truth ? Py_True : Py_False) : value;
  return kernel::record::cells::set_node_slot(inst, r, stored);
}

int held_parent(PyObject* value, Ref& out) noexcept {
  int r = so::native_parent(value, out);  // 0 for any value but a symbolic object
  if (r != 0) return r;
  if (!record_answers(value, role::kParent)) return 0;
  return kernel::record::cells::node_get(value, role::kParent, out) < 0 ? -1 : 1;
}

int walked_fields(PyObject* value, Ref& out) noexcept {
  if (!so::check(value)) return 0;
  if (so::inline_storage(value, out) < 0) return -1;
  if (!out || !repath::holds_walkable(out.get())) {  // the common leaf: nothing below to walk
    out.reset();
    return 1;
  }
  CtorMetaPtr meta;
  if (ctor_meta::cached(Py_TYPE(value), meta) < 0) return -1;
  if (meta && meta->topo_truth && !meta->children_repath_overridden) return 1;
  out.reset();
  return 0;
}

int node_facts_of(PyObject* inst, NodeFacts& out) noexcept {
  out = NodeFacts{};
  if (!so::check(inst)) return 0;
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(inst));
  if (!meta) return -1;
  out.topo = meta->topo_truth;
  out.parent_hook = meta->parent_change_overridden;
  out.children_repath = meta->children_repath_overridden;
  out.path_hook = meta->path_change_overridden;
  return 0;
}

int require_key_path(PyObject* path) noexcept {
  const ObjectBridge* b = bridge();
  return b ? symbolic::require_key_path(b->keypath_cls(), path) : -1;
}

int node_setparent(PyObject* inst, PyObject* parent) noexcept {
  NodeFacts facts;
  if (node_facts_of(inst, facts) < 0 || facts_require_topo(inst, facts, "topo_setparent") < 0) return -1;
  Ref old;
  if (node_get(inst, role::kParent, old) < 0 || node_set(inst, role::kParent, parent) < 0) return -1;
  if (old.get() == parent) return 0;
  int hook = overrides(inst, facts, facts.parent_hook, Name::on_topo_parent_change,
                       &ObjectBridge::default_on_topo_parent_change);
  if (hook <= 0) return hook;
  return call_hook(inst, Name::on_topo_parent_change, old.get(), parent);
}

namespace {

// The children's re-path of `inst`, stored at `path` from `old`: 0, 1 when
// it ran through the class's own `_update_children_paths` (no path hook
// follows), or -1.
[[gnu::always_inline]] inline int children_repath(PyObject* inst, const NodeFacts& facts, PyObject* old,
                                                  PyObject* path, repath::Frame& at) noexcept {
  int custom = overrides(inst, facts, facts.children_repath, Name::_update_children_paths,
                         &ObjectBridge::default_update_children_paths);
  if (custom < 0) return -1;
  if (!custom && so::check(inst)) return repath_object_children(inst, old, path, at);
  if (!so::check(inst) && at.enter() < 0) return -1;
  return call_hook(inst, Name::_update_children_paths, old, path) < 0 ? -1 : 1;
}

}  // namespace

int node_setpath_impl(PyObject* inst, PyObject* path, const NodeFacts& facts) noexcept {
  if (facts_require_topo(inst, facts, "topo_setpath") < 0 || blank_node_guard(inst) < 0) return -1;
  Ref old;
  if (node_get(inst, role::kPath, old) < 0) return -1;
  bool keyed;
  int changed = path_changed(old.get(), path, keyed);
  if (changed <= 0) return changed;
  // The object's own re-path of its fields wants a key path: any other path
  // (none included) is stored as given, and nothing below is walked.
  if (so::check(inst) && !facts.children_repath && require_key_path(path) < 0) {
    return store_refused_path([&] { return node_set(inst, role::kPath, path); });
  }
  // From a path of another kind, a refusal puts the children back under the
  // path they stood under.
  Ref under;
  if ((!keyed && repath::stood_under(inst, old.get(), under) < 0) || node_set(inst, role::kPath, path) < 0) return -1;
  // A record's children are re-pathed through the host's Python code, which
  // finds the record's frame on the walk.
  repath::Frame at(inst, path);
  int r = children_repath(inst, facts, old.get(), path, at);
  if (r < 0) return put_back(inst, old.get(), under.get(), path);
  if (r > 0) return 0;
  int hook = overrides(inst, facts, facts.path_hook, Name::on_topo_path_change,
                       &ObjectBridge::default_on_topo_path_change);
  if (hook <= 0) return hook;
  return call_hook(inst, Name::on_topo_path_change, old.get(), path);
}

int node_seal(PyObject* inst, bool is_seal) noexcept {
  if (blank_node_guard(inst) < 0) return -1;
  if (so::check(inst)) return seal_object(inst, is_seal);
  if (!record_meta::is_record(inst)) return abi_error();
  return seal_record(inst, is_seal);
}

std::span<const PyMethodDef> object_methods() noexcept { return kMethods; }

#define VN_NODE_DEF(fn, A, E, Impl, summary) \
  PyMethodDef fn() noexcept { return method_def<A, E, Impl>(E.sig.fname, 0, "$module, /", summary); }
VN_NODE_DEF(setparent_def, InstParent, kNodeSetParent, f_setparent, "Set the parent of a symbolic object.")
VN_NODE_DEF(setpath_def, InstPath, kNodeSetPath, f_setpath, "Set the key path of a symbolic object.")
VN_NODE_DEF(setorigin_def, InstOrigin, kNodeSetOrigin, f_setorigin, "Set the origin of a symbolic object.")
VN_NODE_DEF(seal_def, InstSeal, kNodeSeal, f_seal, "Seal or unseal a symbolic object.")
VN_NODE_DEF(probe_get_def, InstRole, kProbeGet, f_probe_get, "Read a node-state role (None when unset).")
VN_NODE_DEF(probe_set_def, InstRole, kProbeSet, f_probe_set, "Write a node-state role (None unsets).")
#undef VN_NODE_DEF

}  // namespace vn::symbolic::object::topology
