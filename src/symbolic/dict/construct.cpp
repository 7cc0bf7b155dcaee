// SymDict construction: __init__ (arguments, the value-spec check and the
// normalized input), the construct core with its population roads, and the
// attributes container of a symbolic object.
#include <utility>

#include "../../args.hpp"
#include "../../bind_claim.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/schema/drivers.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../../typing/value_spec/schema_link.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../adopt.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../container_class.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../init_path.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "../node_access.hpp"
#include "../take_in.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

using typing::schema::DictWalk;

namespace {

// What the node reset of a construct replaces: released once the hold is.
struct Replaced {
  Released node;
  Ref parent, spec, callback, assign;
};

// The node reset and the fields taken from the settings, under the
// caller's exclusive hold, `bound` the spec bound now (may be null).
[[gnu::always_inline]] inline void reset_state(SymDictState& st, const ConstructSettings& s, PyObject* path, PyObject* bound,
                        Replaced& gone) noexcept {
  gone.node = st.node.reset_for_construct(Ref::borrow(path), s.allow_partial, true, false);
  count_write(st);
  if (s.parent) gone.parent = std::exchange(st.node.topo_parent, Ref::borrow(s.parent));
  gone.spec = std::exchange(st.value_spec, Ref::borrow(bound));
  gone.callback = std::move(st.onchange_callback);
  st.as_object_attributes_container = s.as_object_attributes_container;
  st.wrap = s.wrap;
  st.enable_topo = s.enable_topo;
  gone.assign = std::exchange(st.assign, Ref::borrow(s.assign));
}

// Step 2 of the core: the node reset; a spec that does not wrap is bound
// up front, so that the values are formalized under it.
VN_HOT int reset_for(PyObject* d, PyObject* spec, const ConstructSettings& s, PyObject* path) noexcept {
  int auto_wrap = own_auto_wrap(spec);
  if (auto_wrap < 0) return -1;
  Replaced gone;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  SymDictState& st = state(d);
  if (bind_claim::forget(st.node.claim()) < 0) return -1;
  reset_state(st, s, path, spec && !auto_wrap ? spec : nullptr, gone);
  return 0;
}

int store_path(PyObject* d, PyObject* path) noexcept {
  return NodeAccess<SymDictState, state, hold_of>::store_node_ref(d, &SymNode::topo_path, path);
}

constexpr init_path::Mover kMover{update_children_paths, store_path};

[[gnu::always_inline]] inline int record_origin(PyObject* d) noexcept {
  Ref origin;
  if (default_origin(origin) < 0) return -1;
  if (!origin) return 0;
  Ref old;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  old = std::exchange(state(d).node.sym_origin, std::move(origin));
  return 0;
}

[[gnu::always_inline]] inline int finish(PyObject* d, const ConstructSettings& s) noexcept {
  {
    Ref old;
    ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
    if (!h) return -1;
    old = std::exchange(state(d).onchange_callback, Ref::borrow(s.onchange_callback));
    if (!s.accessor_writable) state(d).node.accessor_writable = false;
  }
  return s.sealed ? seal(d, true) : 0;
}

VN_HOT int populate_schemaless(PyObject* d, PyObject* normalized, const ContainerBridge& br) noexcept {
  DictWalk walk(normalized);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (!PyUnicode_Check(key.get()) && !PyLong_Check(key.get())) {
      Ref text = Ref::steal(PyUnicode_FromFormat(msg::kKeyType, key.get()));
      if (text) raise_on_path(d, PyExc_KeyError, text.get());
      return -1;
    }
    if (!markers::is_primitive_type(value.get())) {
      int skip = equals_missing(br, value.get());
      if (skip < 0) return -1;
      if (skip) continue;
      value = Ref::steal(formalized_value(d, key.get(), nullptr, value.get(), nullptr));
      if (!value) return -1;
    }
    if (store_adopted(d, key.get(), value.get()) < 0) return -1;
  }
  return more;
}

// Whether a field of the schema declares an assign policy: 1 / 0. Any
// failure counts as declaring; -1 only for an error that may not be swallowed.
int schema_declares_assign(PyObject* schema) noexcept {
  Ref fields = Ref::steal(get_attr(schema, Name::fields));
  Ref values = Ref::steal(fields ? call_method(fields.get(), Name::values) : nullptr);
  Ref it = Ref::steal(values ? PyObject_GetIter(values.get()) : nullptr);
  if (!it) return swallow_error() ? 1 : -1;
  while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
    Ref assign = Ref::steal(get_attr(field.get(), Name::assign));
    if (!assign) return swallow_error() ? 1 : -1;
    if (assign.get() != Py_None) return 1;
  }
  if (!PyErr_Occurred()) return 0;
  return swallow_error() ? 1 : -1;
}

// A spec whose auto_wrap is off was bound at the reset, so that the values
// were formalized under it. Unbound again before the final apply, which then
// binds it anew and validates the entries: bound already, the apply would
// find nothing to do and the values would stay unchecked. 0, or -1.
int unbind_prebound(PyObject* d, PyObject* spec) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h || bind_claim::forget(state(d).node.claim()) < 0) return -1;
  Ref& bound = state(d).value_spec;
  if (bound.get() == spec) old = std::move(bound);
  return 0;
}

}  // namespace

int bind_over(PyObject* d, PyObject* spec, bool allow_partial) noexcept {
  if (unbind_prebound(d, spec) < 0) return -1;
  Ref r = Ref::steal(use_value_spec(d, spec, allow_partial));
  return r ? 0 : -1;
}

namespace {

int formalize_fallback(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen,
                       bool allow_partial) noexcept {
  Ref schema;
  if (lenient_schema(spec, schema) < 0) return -1;
  if (schema) {
    int declares = schema_declares_assign(schema.get());
    if (declares < 0) return -1;
    if (!declares) schema.reset();
  }
  Ref own;
  {
    SharedHold h(hold_of(d), HoldPolicy::Internal);
    if (!h) return -1;
    own = Ref::borrow(state(d).assign.get());
  }
  DictWalk walk(normalized);
  Ref key, value, policy;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (adopt::field_assign(schema.get(), key.get(), own.get(), policy) < 0) return -1;
    Ref v = Ref::steal(formalized_value(d, key.get(), nullptr, value.get(), seen, policy.get()));
    if (!v || store_adopted(d, key.get(), v.get()) < 0) return -1;
  }
  return more < 0 ? -1 : bind_over(d, spec, allow_partial);
}

// The entries of a dict initialised again that the spec's apply checks as
// made, or passes over (made_check.hpp): those it keeps from before when
// the very spec bound it made them, and those it takes in through the
// spec's fields. The tables go after the scope that names them.
struct Named {
  made_check::EntryTable kept, made;
  made_check::Kept scope;

  // Names the entries for the rest of the construct.
  void name(PyObject* d) noexcept { scope.name(d, kept.empty() ? nullptr : &kept, made.empty() ? nullptr : &made); }
};

// The keys the dict is to hold (those it holds, then the new ones in input
// order) checked against the schema before anything is stored, with the
// refusal the spec's apply gives. 0, or -1.
int refuse_keys(PyObject* d, PyObject* schema, PyObject* normalized) noexcept {
  namespace sc = typing::schema;
  if (!sc::Schema::check(schema)) return 0;
  Ref keys = Ref::steal(PyDict_Keys(d));
  if (!keys) return -1;
  DictWalk walk(normalized);
  Ref key, unused;
  int more;
  while ((more = walk.next(key, unused)) > 0) {
    int held = PyDict_Contains(d, key.get());
    if (held < 0 || (!held && PyList_Append(keys.get(), key.get()) < 0)) return -1;
  }
  if (more < 0) return -1;
  Ref groups, unmatched;
  {
    SharedHold h(sc::schema_hold(schema), HoldPolicy::Internal);
    if (!h || sc::Schema::cast(schema)->resolve_inner(keys.get(), groups, unmatched) < 0) return -1;
  }
  if (PyList_GET_SIZE(unmatched.get()) == 0) return 0;
  Ref path = Ref::steal(path_arg(d));
  return path ? sc::raise_keys_not_allowed(unmatched.get(), path.get()) : -1;
}

// The single-pass roads bind the spec without applying it, over the
// entries they store: a spec with a transform of its own, or a frozen one,
// and a dict that holds entries already are left to the fallback, whose
// apply covers the spec and every entry.
VN_HOT int populate_validating(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen,
                               bool allow_partial) noexcept {
  int done = PyDict_GET_SIZE(d) == 0 ? typing::value_spec::is_container_candidate(spec) : 0;
  if (done > 0) {
    done = try_fused_schemaful_construct(d, spec, normalized);
    if (done == 0) done = try_single_pass_schemaful_construct(d, spec, normalized, seen);
  }
  if (done != 0) return done < 0 ? -1 : 0;
  return formalize_fallback(d, spec, normalized, seen, allow_partial);
}

int populate_pass_through(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen,
                          const ConstructSettings& s) noexcept {
  bool tree;
  Ref path, own;
  {
    SharedHold h(hold_of(d), HoldPolicy::Internal);
    if (!h) return -1;
    tree = state(d).enable_topo;
    path = Ref::borrow(state(d).node.topo_path.get());
    own = Ref::borrow(state(d).assign.get());
  }
  Ref parent = Ref::steal(topo_parent_for_children(d));
  if (!parent) return -1;
  Ref schema;
  if (lenient_schema(spec, schema) < 0) return -1;
  DictWalk walk(normalized);
  Ref key, value, policy;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (adopt::field_assign(schema.get(), key.get(), own.get(), policy) < 0) return -1;
    adopt::Adopter a{tree, path ? path.get() : Py_None, s.owner ? s.owner : d, parent.get(), seen,
                     s.skip_parent_link, policy.get()};
    a.storage = d;
    Ref child = Ref::steal(adopt::assign_child_impl(key.get(), std::move(value), a));
    if (!child || store_adopted(d, key.get(), child.get()) < 0) return -1;
  }
  return more < 0 ? -1 : bind_value_spec(d, spec, bind_claim::kAsGiven);
}

VN_HOT int populate(PyObject* d, PyObject* normalized, PyObject* spec, const ConstructSettings& s, PyObject* seen,
                    const ContainerBridge& br) noexcept {
  if (!spec) return populate_schemaless(d, normalized, br);
  switch (s.mode) {
    case PopulateMode::Validating: return populate_validating(d, spec, normalized, seen, s.allow_partial);
    case PopulateMode::PassThrough: return populate_pass_through(d, spec, normalized, seen, s);
    default: break;
  }
  // Stored as given, unadopted: what another container's adoption decided
  // may hold one node twice.
  state(d).node.note_sharing();
  if (PyDict_Update(d, normalized) < 0) return -1;
  return bind_value_spec(d, spec, bind_claim::kAsGiven);
}

// The entries a dict initialised again with the spec it was bound to keeps
// (those the new input leaves out), which that very spec's fields made,
// into `named.kept`. Read from a snapshot: a key's comparison may run
// Python code. 0, or -1.
[[gnu::cold, gnu::noinline]] int start_kept(PyObject* d, PyObject* normalized, Named& named) noexcept {
  if (PyDict_GET_SIZE(d) == 0) return 0;
  Ref items = Ref::steal(PyDict_Items(d));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    int given = PyDict_Contains(normalized, key);
    if (given < 0 || (!given && named.kept.add(key, PyTuple_GET_ITEM(pair, 1)) < 0)) return -1;
  }
  return 0;
}

// --- __init__ again with a plain spec ---
//
// A dict that was constructed before, initialised again with a plain spec
// (a native Dict spec with no transform of its own, not frozen, whose
// schema the construct's roads read natively), builds the tree that the
// construct of the same input builds, taking the entries in one by one, in
// input order: the keys are checked against the schema first, as the
// spec's apply checks them, then each entry is taken in as the construct's
// road for that spec takes it (see `Again`) and stored before the next one
// is looked at. A failure keeps the entries stored before the failing one
// and stores nothing of it or of those after it (the dict's give-back
// returns the nodes they took); the dict is left unbound with the call's
// partial flag, since what it keeps may miss required entries. The spec is
// bound from the start, its claim held by the call until it ends: another
// thread's binding of the dict meanwhile, or one that code the call runs
// asks for, stops with the mutation-conflict error, and a binding changed
// under the call stops it with that error. The spec's apply then runs over
// the whole dict (the entries kept from before, the defaults of the absent
// fields of an open schema), passing over what it took in.

// Whether the spec is taken in entry by entry: a plain spec whose schema is
// none, the native class's own, or a native schema of constant keys (the
// construct's single pass, which runs each entry's field as the dict's own
// write does). 1 / 0, or -1.
int takes_in(PyObject* spec, const ConstructSettings& s) noexcept {
  if (!spec || s.mode != PopulateMode::Validating) return 0;
  int plain = typing::value_spec::is_container_candidate(spec);
  if (plain <= 0) return plain;
  Ref schema;
  if (lenient_schema(spec, schema) < 0) return -1;
  if (!schema || typing::schema::is_exact_schema(schema.get())) return 1;
  if (!typing::schema::Schema::check(schema.get())) return 0;
  return !attr_truth(schema.get(), Name::_has_nonconst_keys) ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// Binds `spec` from the start, as the call's change of the dict's binding
// (its claim held until the call ends), with the node reset as for a
// construct. `same_spec` tells whether the dict was bound to `spec` with
// its claim settled, by more than a pass-through construct: what it holds
// is what that spec's fields made. 0, or -1.
int reset_again(PyObject* d, PyObject* spec, const ConstructSettings& s, PyObject* path, bind_claim::Change& change,
                bool& same_spec) noexcept {
  Replaced gone;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  SymDictState& st = state(d);
  same_spec = st.value_spec.get() == spec &&
              bind_claim::holds_made(st.node.claim_owner.load(std::memory_order_acquire),
                                     st.node.claim_stamp.load(std::memory_order_acquire));
  if (bind_claim::record(change, st.value_spec.get(), st.node.allow_partial, st.node.claim(), true) < 0) return -1;
  reset_state(st, s, path, spec, gone);
  return 0;
}

int still_bound(PyObject* d, PyObject* spec, bool partial) noexcept {
  return take_in::still_bound(hold_of(d), state(d), spec, partial);
}

// Whether `key` (by identity) is the dict's last entry: 1 / 0, or -1. Runs
// no Python code.
int is_last(PyObject* d, PyObject* key) noexcept {
  Ref reversed = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "__reversed__"));
  Ref it = Ref::steal(reversed ? PyObject_CallOneArg(reversed.get(), d) : nullptr);
  if (!it) return -1;
  Ref last = Ref::steal(PyIter_Next(it.get()));
  return last ? last.get() == key : (PyErr_Occurred() ? -1 : 0);
}

// Takes the entry at `key` that the call added out of the dict: as its
// last entry while it is (the dict's own `popitem`, which runs no hash of
// the key), else by its key. 0, or -1.
int take_out(PyObject* d, PyObject* key) noexcept {
  int last = is_last(d, key);
  if (last <= 0) return last < 0 ? -1 : PyDict_DelItem(d, key);
  Ref popitem = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "popitem"));
  Ref popped = Ref::steal(popitem ? PyObject_CallOneArg(popitem.get(), d) : nullptr);
  return popped ? 0 : -1;
}

// One call's taking in. The construct's road for the spec decides how an
// entry is taken in: with a schema of constant keys (`by_field`), as the
// single pass takes it, its field validating it as the dict's own write
// does; else as the fallback takes it, wrapped and adopted (by its field's
// assign policy), stored, then met by the spec's apply (`walk`).
struct Again {
  PyObject* d;
  PyObject* spec;
  PyObject* seen;
  bool partial;  // the call's flag
  Ref schema;
  bool by_field = false;
  take_in::EntryApply walk;
  Named& named;

  int begin(const ConstructSettings& s) noexcept {
    if (lenient_schema(spec, schema) < 0) return -1;
    by_field = schema && typing::schema::Schema::check(schema.get()) &&
               !attr_truth(schema.get(), Name::_has_nonconst_keys);
    if (PyErr_Occurred()) return -1;
    if (by_field) return 0;
    Ref path;
    {
      SharedHold h(hold_of(d), HoldPolicy::Internal);
      if (!h) return -1;
      path = Ref::borrow(state(d).node.topo_path.get());
    }
    return walk.begin(d, spec, s.wrap, s.allow_partial, path.get());
  }

  // Stores `value` under `key` once the binding is vetted, `held` (what
  // the key held) put back when the walk fails or the entry's give-back
  // (`taking`, may be null) refuses what it lent. A walked value is let go
  // once stored: the walk may replace it by its field's copy, which
  // borrows its nodes, and the give-back judges it held by another while
  // the call keeps it. 0, or -1.
  int store(PyObject* key, Ref value, bool walked, const Ref& held, adopt::GiveBack* taking) noexcept {
    if (still_bound(d, spec, partial) < 0) return -1;
    if (store_adopted(d, key, value.get()) < 0) return -1;
    if (walked) value.reset();
    if ((walked && walk.entry(key) < 0) || (taking && taking->commit() < 0))
      return put_back(key, Ref::borrow(held.get()));
    if (!walked) return named.made.add(key, value.get());
    PyObject* now = nullptr;
    int found = PyDict_GetItemRef(d, key, &now);
    Ref made = Ref::steal(now);
    return found <= 0 ? found : named.made.add(key, made.get());
  }

  // The entry at `key` back to what it held before the call took it in
  // (`held`; empty: nothing): -1, the pending error kept. An error of the
  // put-back that may not be swallowed (an interrupt, MemoryError: a key's
  // `__hash__` runs) is raised instead, the pending one as its context.
  int put_back(PyObject* key, Ref held) noexcept {
    PyObject* failure = PyErr_GetRaisedException();
    int r = held ? PyDict_SetItem(d, key, held.get()) : take_out(d, key);
    if (r < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return keep_failure(failure, d);
  }

  // The entry is taken in under a give-back of its own, which settles
  // what the entry lent once it is stored (a node the caller keeps that a
  // copy the field made would move): a refused loan takes the entry out
  // again, and the caller's nodes go back as they were.
  int entry(PyObject* key, PyObject* value) noexcept {
    adopt::GiveBack taking(d, adopt::kDictStorage, adopt::Keeping::None);
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(d, key, &raw) < 0) return -1;
    Ref held = Ref::steal(raw), field, v;
    if (schema) {
      bool quiet = true;
      field = Ref::steal(schema_field(schema.get(), key, quiet));
      if (!field) return -1;
      if (field.get() == Py_None) field.reset();
    }
    if (by_field) {
      v = Ref::steal(formalized_value(d, key, field.get(), value, seen));
    } else {
      Ref policy;
      if (field && adopt::field_policy(field.get(), policy) < 0) return -1;
      v = Ref::steal(formalized_value(d, key, nullptr, value, seen, policy.get()));
    }
    if (!v || store(key, std::move(v), !by_field, held, &taking) < 0) return -1;
    // What the step holds goes before the settling judges what it built.
    held.reset();
    field.reset();
    return taking.end_ok();
  }

  // The absent fields of a schema of constant keys that the dict does not
  // hold, from the missing value, as the single pass fills them. 0, or -1.
  int fill_absent(PyObject* normalized) noexcept {
    const ContainerBridge* br = container_bridge();
    if (!br) return -1;
    FormalizeContext ctx;
    if (formalize_context(d, ctx) < 0) return -1;
    struct Fill {
      Again& again;
      const FormalizeContext& ctx;
      PyObject* missing;
    } fill{*this, ctx, br->missing_value()};
    return each_absent(schema.get(), normalized, &fill, [](void* arg, PyObject* key, PyObject* field) noexcept {
      auto* f = static_cast<Fill*>(arg);
      int held = PyDict_Contains(f->again.d, key);
      if (held != 0) return held < 0 ? -1 : 0;
      Ref v = Ref::steal(formalize_field(key, field, f->missing, f->ctx, f->again.seen));
      return v ? f->again.store(key, std::move(v), false, Ref(), nullptr) : -1;
    });
  }

  int run(PyObject* normalized) noexcept {
    {
      take_in::Running running(d);
      DictWalk entries(normalized);
      Ref key, value;
      int more;
      while ((more = entries.next(key, value)) > 0) {
        if (entry(key.get(), value.get()) < 0) return -1;
      }
      if (more < 0 || (by_field && fill_absent(normalized) < 0)) return -1;
    }
    named.name(d);
    if (still_bound(d, spec, partial) < 0) return -1;
    Ref r = Ref::steal(use_value_spec(d, spec, partial));
    return r ? 0 : -1;
  }
};

// `__init__` again with a plain spec (see above), after the node reset.
[[gnu::cold, gnu::noinline]] int take_again(PyObject* d, PyObject* normalized, PyObject* spec,
                                            const ConstructSettings& s, PyObject* seen, bool same_spec) noexcept {
  Named named;
  Again again{d, spec, seen, s.allow_partial, Ref(), false, take_in::EntryApply(), named};
  if (again.begin(s) < 0) return -1;
  if (again.schema && refuse_keys(d, again.schema.get(), normalized) < 0) return -1;
  if (same_spec && start_kept(d, normalized, named) < 0) return -1;
  return again.run(normalized);
}

// The set for a symbolic object's attributes container: a new set, an
// empty Ref when none is needed, or null with the error set (`failed`).
Ref seen_set(const ConstructSettings& s, bool& failed) noexcept {
  failed = false;
  if (s.mode == PopulateMode::Verbatim || !s.as_object_attributes_container) return Ref();
  Ref seen = Ref::steal(PySet_New(nullptr));
  failed = !seen;
  return seen;
}

// A validating construct of a dict that was constructed before, with the
// spec bound from the start (`reset_again`). A plain spec takes the entries
// in one by one (`take_again`); any other (a spec with a transform of its
// own, or frozen, meets the whole input first; a schema the module does not
// read natively) stores every entry, then applies over them all, its apply
// checking those kept from before as made when the very spec made them.
int construct_claimed(PyObject* d, PyObject* normalized, PyObject* spec, const ConstructSettings& s, PyObject* path,
                      bind_claim::Change& change) noexcept {
  bool same_spec = false, failed = false;
  if (reset_again(d, spec, s, path, change, same_spec) < 0 || record_origin(d) < 0) return -1;
  change.as_made = true;
  Ref seen = seen_set(s, failed);
  int plain = failed ? -1 : takes_in(spec, s);
  if (plain < 0) return -1;
  if (plain) {
    if (take_again(d, normalized, spec, s, seen.get(), same_spec) < 0) return -1;
  } else {
    Named named;
    if (same_spec && start_kept(d, normalized, named) < 0) return -1;
    named.name(d);
    if (formalize_fallback(d, spec, normalized, seen.get(), s.allow_partial) < 0) return -1;
  }
  return finish(d, s);
}

// The construct of a dict initialised again with a spec, holding the claim
// of its binding from start to end, its give-back (`give_back`) committed
// under the claim; a failure, a refused loan included, leaves it unbound.
[[gnu::cold, gnu::noinline]] int construct_again(PyObject* d, PyObject* normalized, PyObject* spec,
                                                 const ConstructSettings& s, PyObject* path,
                                                 adopt::GiveBack& give_back) noexcept {
  bind_claim::Change change(d);
  change.by_init = true;
  if (construct_claimed(d, normalized, spec, s, path, change) < 0 || give_back.commit() < 0) {
    take_in::leave_unbound(hold_of(d), state(d), s.allow_partial, change);
    return -1;
  }
  return bind_claim::finish(change, true);
}

// --- __init__ ---

// The pairs of an iterable source: e[0] -> e[1] for each element.
int merge_pairs(PyObject* into, PyObject* iterable) noexcept {
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return -1;
  Ref zero = Ref::steal(PyLong_FromLong(0)), one = Ref::steal(PyLong_FromLong(1));
  if (!zero || !one) return -1;
  while (Ref e = Ref::steal(PyIter_Next(it.get()))) {
    Ref k = Ref::steal(PyObject_GetItem(e.get(), zero.get()));
    Ref v = Ref::steal(k ? PyObject_GetItem(e.get(), one.get()) : nullptr);
    if (!v || PyDict_SetItem(into, k.get(), v.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int merge_source(PyObject* into, PyObject* source) noexcept {
  if (check(source)) {
    Ref items = Ref::steal(call_method(source, Name::sym_items));
    return items ? merge_pairs(into, items.get()) : -1;
  }
  if (!PyDict_Check(source)) return merge_pairs(into, source);
  DictWalk walk(source);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (PyDict_SetItem(into, key.get(), value.get()) < 0) return -1;
  }
  return more;
}

// The normalized input: the keyword dict itself when there is no source.
VN_HOT PyObject* normalize(PyObject* source, PyObject* kwargs) noexcept {
  if (!source && kwargs) return Py_NewRef(kwargs);
  // An exact dict's storage is copied whole.
  Ref out = Ref::steal(source && PyDict_CheckExact(source) ? PyDict_Copy(source) : PyDict_New());
  if (!out) return nullptr;
  if (source && !PyDict_CheckExact(source) && merge_source(out.get(), source) < 0) return nullptr;
  if (kwargs && PyDict_Update(out.get(), kwargs) < 0) return nullptr;
  return out.release();
}

struct InitArgs {
  PyObject* source;
  PyObject* value_spec;
  PyObject* allow_partial;
  PyObject* sealed;
  PyObject* accessor_writable;
  PyObject* as_object_attributes_container;
  PyObject* wrap;
  PyObject* assign;
  PyObject* onchange_callback;
  PyObject* root_path;
  PyObject* pass_through;
  PyObject* under_topo;
};
constexpr Arg<InitArgs> kInitArgs[] = {
    {{"source", false, "None", true}, &InitArgs::source},
    {{"value_spec", false, "None", true}, &InitArgs::value_spec},
    {{"allow_partial", false, "False"}, &InitArgs::allow_partial},
    {{"sealed", false, "False"}, &InitArgs::sealed},
    {{"accessor_writable", false, "True"}, &InitArgs::accessor_writable},
    {{"as_object_attributes_container", false, "False"}, &InitArgs::as_object_attributes_container},
    {{"wrap", false, "True"}, &InitArgs::wrap},
    {{"assign", false, "None", true}, &InitArgs::assign},
    {{"onchange_callback", false, "None", true}, &InitArgs::onchange_callback},
    {{"root_path", false, "None", true}, &InitArgs::root_path},
    {{"pass_through", false, "False"}, &InitArgs::pass_through},
    {{"under_topo", false, "True"}, &InitArgs::under_topo}};
constexpr Entry<InitArgs> kInit{"SymDict.__init__", kInitArgs, 1, false, true};

// The flag arguments, in parameter order: false with the error set.
VN_HOT bool read_flags(const InitArgs& a, ConstructSettings& s, bool& pass_through) noexcept {
  s.accessor_writable = true;
  s.wrap = true;
  s.enable_topo = true;
  return opt_bool_arg("allow_partial", a.allow_partial, &s.allow_partial) &&
         opt_bool_arg("sealed", a.sealed, &s.sealed) &&
         opt_bool_arg("accessor_writable", a.accessor_writable, &s.accessor_writable) &&
         opt_bool_arg("as_object_attributes_container", a.as_object_attributes_container,
                      &s.as_object_attributes_container) &&
         opt_bool_arg("wrap", a.wrap, &s.wrap) && (!a.assign || PyUnicode_Check(a.assign) ||
                                                   raise_arg_cast_error("assign", a.assign, "str")) &&
         opt_bool_arg("pass_through", a.pass_through, &pass_through) &&
         opt_bool_arg("under_topo", a.under_topo, &s.enable_topo);
}

VN_HOT int init(PyObject* self, InitArgs& a, PyObject* kwargs) {
  ConstructSettings s;
  bool pass_through = false;
  if (!read_flags(a, s, pass_through)) return -1;
  if (a.value_spec) {
    PyTypeObject* dict_spec = typing::value_spec::dict_type();
    if (!dict_spec) return -1;
    if (!PyObject_TypeCheck(a.value_spec, dict_spec)) {
      PyErr_Format(PyExc_TypeError, msg::kInitNotDictSpec, a.value_spec);
      return -1;
    }
  }
  Ref normalized = Ref::steal(normalize(a.source, kwargs));
  if (!normalized) return -1;
  s.assign = a.assign;
  s.onchange_callback = a.onchange_callback;
  s.root_path = a.root_path;
  s.mode = pass_through ? PopulateMode::PassThrough : PopulateMode::Validating;
  return construct_into(self, normalized.get(), a.value_spec, s);
}

}  // namespace

VN_HOT int sym_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  InitArgs a{};
  ParsedExtras extras;
  if (!kInit.bind_tuple(args, kwargs, a, &extras)) return -1;
  return init(self, a, extras.kwargs.get());
}

VN_HOT int construct_into(PyObject* d, PyObject* normalized, PyObject* spec, const ConstructSettings& s) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  PyObject* path = s.root_path ? s.root_path : br->empty_key_path();
  Ref moved;  // the path the dict leaves, when it had another
  bool holds = PyDict_GET_SIZE(d) > 0;
  int constructed = init_path::path_before(hold_of(d), state(d).node, path, holds, moved);
  if (constructed < 0) return -1;
  // A dict that `__new__` or `sym_clone` left without a path but with
  // entries is initialised again.
  bool is_fresh = !constructed && !holds;
  // Initialised again, the dict moves to its new path, its children first.
  if (moved && init_path::move(d, moved.get(), path, kMover) < 0) return -1;
  // A construct that fails keeps none of the nodes it took into a dict it
  // builds (inside a call that notes what it takes, the dict is a container
  // that call made); a dict initialised again keeps the entries it stored,
  // nodes included.
  adopt::GiveBack give_back(d, adopt::kDictStorage, is_fresh ? adopt::Keeping::None : adopt::Keeping::Stored,
                            is_fresh && adopt::noting());
  if (!is_fresh && spec && s.mode == PopulateMode::Validating) {
    return construct_again(d, normalized, spec, s, path, give_back) < 0 ? -1 : give_back.end_ok();
  }
  if (reset_for(d, spec, s, path) < 0 || record_origin(d) < 0) return -1;
  bool failed = false;
  Ref seen = seen_set(s, failed);
  if (failed) return -1;
  if (populate(d, normalized, spec, s, seen.get(), *br) < 0 || finish(d, s) < 0 || give_back.commit() < 0) return -1;
  seen.reset();  // before the settling judges what the construct built
  return give_back.end_ok();
}

PyObject* build_object_attrs(PyObject* cls, PyObject* source, PyObject* value_spec, bool allow_partial, bool sealed,
                             bool enable_topo, PyObject* root_path, bool verbatim, PyObject* owner, PyObject* parent,
                             bool skip_parent_link) noexcept {
  Ref node = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!node) return nullptr;
  if (!check(node.get())) return raise_cast_error(node.get(), "SymDict");
  if (WrapNodeState<SymDictState, state, hold_of>::require_unused(cls, node.get()) < 0) return nullptr;
  ConstructSettings s;
  s.root_path = root_path;
  s.owner = owner;
  s.parent = parent;
  s.allow_partial = allow_partial;
  s.sealed = sealed;
  s.enable_topo = enable_topo;
  s.skip_parent_link = skip_parent_link;
  s.as_object_attributes_container = true;
  s.mode = verbatim ? PopulateMode::Verbatim : PopulateMode::PassThrough;
  return construct_into(node.get(), source, value_spec, s) < 0 ? nullptr : node.release();
}

}  // namespace vn::symbolic::sym_dict
