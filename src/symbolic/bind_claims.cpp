// The binding claims of the two native containers that bind a value spec,
// SymDict and SymList: putting a change back, and the check of a node
// against its bound spec.
#include "bind_claims.hpp"

#include <atomic>
#include <utility>

#include "../errors.hpp"
#include "../flags.hpp"
#include "../hold.hpp"
#include "../topology/keypath.hpp"
#include "../typing/value_spec/base.hpp"
#include "../write_back.hpp"
#include "bridge.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic {

int refuse_children_below(PyObject* path) noexcept {
  // The path of a child below it, whose making raises the error.
  Ref child = Ref::steal(topology::child_key_path(Py_None, path));
  return child ? 0 : -1;
}

namespace {

using Parts = BindingParts;

bool parts_of(PyObject* v, Parts& out) noexcept { return binding_parts(v, out); }

// What the node's check reads of it.
struct Bound {
  Ref spec, path;
  bool partial = false, wrap = true;
};

int read_bound(const Parts& p, Bound& out) noexcept {
  SharedHold h(*p.hold, HoldPolicy::Internal);
  if (!h) return -1;
  out.spec = Ref::borrow(p.spec->get());
  out.path = Ref::borrow(p.node->topo_path.get());
  out.partial = p.node->allow_partial;
  out.wrap = *p.wrap;
  return 0;
}

PyObject* plain_copy(PyObject* v, PyObject* memo) noexcept;

// The copy of a dict or a list whose entries are `items` (a private
// snapshot: a list of pairs, or of items).
int fill_copy(PyObject* out, PyObject* items, PyObject* memo) noexcept {
  bool is_dict = PyDict_Check(out);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    PyObject* value = is_dict ? PyTuple_GET_ITEM(item, 1) : item;
    Ref copied = Ref::steal(plain_copy(value, memo));
    if (!copied) return -1;
    int r = is_dict ? PyDict_SetItem(out, PyTuple_GET_ITEM(item, 0), copied.get())
                    : PyList_Append(out, copied.get());
    if (r < 0) return -1;
  }
  return 0;
}

// A plain copy of the dicts and lists in `v` (symbolic ones read raw),
// sharing every other value; a container met again is the copy made of it.
PyObject* plain_copy(PyObject* v, PyObject* memo) noexcept {
  bool is_dict = PyDict_Check(v);
  if (!is_dict && !PyList_Check(v)) return Py_NewRef(v);
  Ref id = Ref::steal(PyLong_FromVoidPtr(v));
  if (!id) return nullptr;
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(memo, id.get(), &found);
  if (r != 0) return r < 0 ? nullptr : found;
  Ref items = Ref::steal(is_dict ? PyDict_Items(v) : PySequence_List(v));
  Ref out = Ref::steal(items ? (is_dict ? PyDict_New() : PyList_New(0)) : nullptr);
  if (!out || PyDict_SetItem(memo, id.get(), out.get()) < 0) return nullptr;
  if (Py_EnterRecursiveCall(" while checking a symbolic container")) return nullptr;
  r = fill_copy(out.get(), items.get(), memo);
  Py_LeaveRecursiveCall();
  return r < 0 ? nullptr : out.release();
}

typing::value_spec::ApplyOptions check_options(const Bound& bound) noexcept {
  typing::value_spec::ApplyOptions opts;
  opts.root_path = bound.path && bound.path.get() != Py_None ? bound.path.get() : nullptr;
  opts.allow_partial = flags::resolve(flags::kAllowPartial, bound.partial);
  return opts;
}

// A spec the operation bound: what the node holds has not met it, so the
// spec's checks run on the node itself, as its apply's last step would,
// with the child transform of the node's own write. 0, or -1.
int check_in_place(PyObject* v, const Bound& bound) noexcept {
  Ref transform;
  if (bound.wrap) {
    const ContainerBridge* br = container_bridge();
    if (!br) return -1;
    transform = Ref::steal(PyObject_CallOneArg(br->symbolic_transform_fn(), bound.partial ? Py_True : Py_False));
    if (!transform) return -1;
  }
  typing::value_spec::ApplyOptions opts = check_options(bound);
  opts.child_transform = transform.get() != Py_None ? transform.get() : nullptr;
  write_back::OwnTransform own(transform.get(), bound.partial);
  Ref r = Ref::steal(typing::value_spec::spec_apply_checks(bound.spec.get(), v, opts, false));
  return r ? 0 : -1;
}

// The flag turned off over a spec bound before: what the node holds is
// what the spec's fields made, so the checks look at a plain copy of it as
// it is, with the user transforms off, and change nothing. 0, or -1.
int check_made(PyObject* v, const Bound& bound) noexcept {
  Ref memo = Ref::steal(PyDict_New());
  Ref copy = Ref::steal(memo ? plain_copy(v, memo.get()) : nullptr);
  if (!copy) return -1;
  Ref r = Ref::steal(typing::value_spec::spec_apply_checks(bound.spec.get(), copy.get(), check_options(bound), true));
  return r ? 0 : -1;
}

int narrow_children(PyObject* v) noexcept;

// Puts the binding, the flag and the claim of `before` into the node, when
// its stamp is still `stamp` (no code changed it since the put-back began),
// or, with `keep_partial`, the same with the node's partial flag as it is
// now. 0, or -1 (a hold conflict).
int restore(const Parts& p, const bind_claim::Before& before, uint64_t stamp, bool keep_partial) noexcept {
  Ref replaced;
  ExclusiveHold h(*p.hold, HoldPolicy::Internal);
  if (!h) return -1;
  SymNode& n = *p.node;
  if (n.claim_stamp.load(std::memory_order_acquire) != stamp) return 0;
  replaced = std::exchange(*p.spec, Ref::borrow(before.spec.get()));
  if (!keep_partial) n.allow_partial = before.partial;
  n.claim_owner.store(before.owner, std::memory_order_release);
  n.claim_stamp.store(before.stamp, std::memory_order_release);
  h.release();
  return 0;
}

// Whether putting `before` back over the stamp `stamp` turns a partial
// node strict again over its spec: what the node holds may have taken a
// missing value meanwhile (a write the failing call or another thread made
// under the partial flag, which stays written).
bool narrows_back(const Parts& p, const bind_claim::Before& before, uint64_t stamp) noexcept {
  if (!before.spec || before.partial || (before.owner & bind_claim::kUnchecked)) return false;
  if (!typing::value_spec::is_native_spec(before.spec.get())) return false;
  SharedHold h(*p.hold, HoldPolicy::Silent);
  return h && p.node->allow_partial && p.spec->get() == before.spec.get() &&
         p.node->claim_stamp.load(std::memory_order_acquire) == stamp;
}

// Whether the node, whose partial flag goes back to strict over `spec`,
// holds what only the partial flag accepts (a missing value written
// meanwhile): its spec refuses it strictly and accepts it partially. Then
// the node keeps its spec partial, which is what it holds. What the spec
// refuses either way (a value stored through an ungated method) is no
// reason to keep the flag: it goes back. 1 / 0, or -1.
[[gnu::cold]] int holds_partial_only(PyObject* node, const Parts& p, PyObject* spec) noexcept {
  Bound bound;
  if (read_bound(p, bound) < 0) return -1;
  bound.spec = Ref::borrow(spec);
  bound.partial = false;
  if (check_made(node, bound) == 0) return 0;
  if (!swallow_error()) return -1;
  bound.partial = true;
  if (check_made(node, bound) == 0) return 1;
  return swallow_error() ? 0 : -1;
}

// Whether putting `before` back over the stamp `stamp` unbinds a node that
// the change bound partial, from strict and unbound, while its apply runs
// partial (no flag scope forces it strict): what it holds may have taken a
// missing value meanwhile, as a partial apply writes it.
bool unbinds_partial(const Parts& p, const bind_claim::Before& before, uint64_t stamp) noexcept {
  if (before.spec || before.partial || (before.owner & bind_claim::kUnchecked)) return false;
  SharedHold h(*p.hold, HoldPolicy::Silent);
  return h && flags::resolve(flags::kAllowPartial, p.node->allow_partial) &&
         p.node->claim_stamp.load(std::memory_order_acquire) == stamp;
}

// Whether the node holds the missing value as an entry or element of its
// own, told by its type: then, unbound again or bound again to its spec,
// it keeps the partial flag under which it took it (a partial apply fills
// a required field so, and an element transform can give it). Runs no
// Python code.
[[gnu::cold]] bool holds_missing(PyObject* node) noexcept {
  const ContainerBridge* br = ContainerBridgeCell::if_installed();
  if (!br) return false;
  PyTypeObject* missing = Py_TYPE(br->missing_value());
  bool found = false;
  Py_BEGIN_CRITICAL_SECTION(node);
  if (PyDict_Check(node)) {
    Py_ssize_t pos = 0;
    PyObject* v = nullptr;
    while (!found && PyDict_Next(node, &pos, nullptr, &v)) found = Py_TYPE(v) == missing;
  } else if (PyList_Check(node)) {
    for (Py_ssize_t i = 0; !found && i < PyList_GET_SIZE(node); ++i) found = Py_TYPE(PyList_GET_ITEM(node, i)) == missing;
  }
  Py_END_CRITICAL_SECTION();
  return found;
}

int put_back(PyObject* node, bind_claim::Target target, const void* ctx) noexcept {
  Parts p;
  if (!parts_of(node, p)) return 0;
  // A node that an operation outside the failing call changed since keeps
  // what that operation set.
  uint64_t stamp = p.node->claim_stamp.load(std::memory_order_acquire);
  const bind_claim::Before* found = target(stamp, ctx);
  if (!found) return 0;
  // `found` points into the thread's notes, which the code the put-back runs
  // may grow: the record is copied, its spec held, before any runs.
  bind_claim::Before before{Ref::borrow(found->spec.get()), found->partial, found->owner, found->stamp};
  int keep_partial = 0;
  if (narrows_back(p, before, stamp)) {
    // Partial now, so the apply ran partial unless a flag scope forced it strict.
    bool took = flags::resolve(flags::kAllowPartial, true) && holds_missing(node);
    keep_partial = took ? 1 : holds_partial_only(node, p, before.spec.get());
  } else if (unbinds_partial(p, before, stamp)) {
    keep_partial = holds_missing(node);
  }
  if (keep_partial < 0) return -1;
  return restore(p, before, stamp, keep_partial > 0);
}

// A write stored the node for good: with its stamp forgotten, no put-back
// of a change made before reaches it. A node an operation holds keeps its
// stamp, for that operation to settle, and so does a spec bound without an
// apply (no put-back reaches that stamp either).
bool keep(PyObject* node) noexcept {
  Parts p;
  if (!parts_of(node, p)) return true;
  ExclusiveHold h(*p.hold, HoldPolicy::Silent);
  if (!h || p.node->claim_owner.load(std::memory_order_acquire) != 0) return false;
  if (p.node->claim_stamp.load(std::memory_order_acquire) != bind_claim::kAsGiven)
    p.node->claim_stamp.store(0, std::memory_order_release);
  return true;
}

// Makes strict a partial node that `parent` owns, as its hook would under
// a strict apply: a change of the running operation, checked against the
// node's own bound spec. 0, or -1.
int narrow(PyObject* child, PyObject* parent) noexcept {
  Parts p;
  if (!parts_of(child, p)) return 0;
  bind_claim::Change change(child);
  {
    ExclusiveHold h(*p.hold, HoldPolicy::Internal);
    if (!h) return -1;
    if (p.node->topo_parent.get() != parent || !p.node->allow_partial) return 0;
    if (bind_claim::record(change, p.spec->get(), true, p.node->claim(), true) < 0) return -1;
    p.node->allow_partial = false;
  }
  change.as_made = true;
  change.must_check = true;
  return bind_claim::finish(change, true);
}

// The flag of `v` turned off by a spec whose apply meets none of its
// children: the children it owns turn strict with it.
int narrow_children(PyObject* v) noexcept {
  Ref values = Ref::steal(PyDict_Check(v) ? PyDict_Values(v) : PyList_GetSlice(v, 0, PY_SSIZE_T_MAX));
  if (!values) return -1;
  if (Py_EnterRecursiveCall(" while checking a symbolic container")) return -1;
  int r = 0;
  for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(values.get()); ++i) {
    r = narrow(PyList_GET_ITEM(values.get(), i), v);
  }
  Py_LeaveRecursiveCall();
  return r;
}

int check(const bind_claim::Change& c) noexcept {
  Parts p;
  if (!parts_of(c.node, p)) return 0;
  Bound bound;
  if (read_bound(p, bound) < 0) return -1;
  bool native = bound.spec && typing::value_spec::is_native_spec(bound.spec.get());
  // A spec bound now is applied in place: its fields' hooks carry the flag.
  if (native && !c.as_made && !c.before.spec) return check_in_place(c.node, bound);
  if (native && check_made(c.node, bound) < 0) return -1;
  return flags::resolve(flags::kAllowPartial, bound.partial) ? 0 : narrow_children(c.node);
}

constexpr bind_claim::NodeOps kOps{put_back, check, keep};

}  // namespace

const bind_claim::NodeOps* bind_claim_ops() noexcept { return &kOps; }

int unbind_emptied(PyObject* c) noexcept {
  Parts p;
  if (!parts_of(c, p)) return 0;
  Ref replaced;  // released after the hold
  ExclusiveHold h(*p.hold, HoldPolicy::Internal);
  if (!h) return -1;
  if (p.node->claim_owner.load(std::memory_order_acquire) != 0) return 0;
  replaced = std::exchange(*p.spec, Ref());
  p.node->claim_stamp.store(0, std::memory_order_release);
  h.release();
  return 0;
}

int refuse_store() noexcept {
  raise_hold_conflict(HoldPolicy::Mutation, true);
  return -1;
}

}  // namespace vn::symbolic
