// SymDict construction: __init__ (arguments, the value-spec check and the
// normalized input), the construct core with its population roads, and the
// attributes container of a symbolic object.
#include <optional>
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
#include "../../typing/value_spec/spec_probes.hpp"
#include "../adopt.hpp"
#include "../bridge.hpp"
#include "../container_class.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

using typing::schema::DictWalk;

namespace {

// Step 2 of the core: the node reset and the fields taken from the settings.
// `same_spec` tells whether the dict was bound to `spec` with its claim
// settled, by more than a pass-through construct: what it holds is what
// that spec's fields made.
VN_HOT int reset_for(PyObject* d, PyObject* spec, const ConstructSettings& s, PyObject* path,
                     bool& same_spec) noexcept {
  int auto_wrap = own_auto_wrap(spec);
  if (auto_wrap < 0) return -1;
  Released gone;
  Ref old_parent, old_spec, old_callback, old_assign;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  SymDictState& st = state(d);
  same_spec = spec && st.value_spec.get() == spec &&
              bind_claim::holds_made(st.node.claim_owner.load(std::memory_order_acquire),
                                     st.node.claim_stamp.load(std::memory_order_acquire));
  if (bind_claim::forget(st.node.claim()) < 0) return -1;
  gone = st.node.reset_for_construct(Ref::borrow(path), s.allow_partial, true, false);
  count_write(d);
  if (s.parent) old_parent = std::exchange(st.node.topo_parent, Ref::borrow(s.parent));
  old_spec = std::exchange(st.value_spec, Ref::borrow(spec && !auto_wrap ? spec : nullptr));
  old_callback = std::move(st.onchange_callback);
  st.as_object_attributes_container = s.as_object_attributes_container;
  st.wrap = s.wrap;
  st.enable_topo = s.enable_topo;
  old_assign = std::exchange(st.assign, Ref::borrow(s.assign));
  return 0;
}

// Whether the dict is built from nothing: it has no path yet, which a dict
// initialised again has. 1 / 0, or -1.
VN_HOT int fresh(PyObject* d) noexcept {
  Hold h(hold_of(d), HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  return !state(d).node.topo_path;
}

VN_HOT int record_origin(PyObject* d) noexcept {
  Ref origin;
  if (default_origin(origin) < 0) return -1;
  if (!origin) return 0;
  Ref old;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  old = std::exchange(state(d).node.sym_origin, std::move(origin));
  return 0;
}

VN_HOT int finish(PyObject* d, const ConstructSettings& s) noexcept {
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
// the very spec bound it made them, and those its validating road takes in
// through the spec's fields. Only str and int keys of their exact types
// are named.
struct Named {
  made_check::Kept scope;
  Ref kept;  // private dicts, key to value; empty for none
  Ref made;

  // Storing such a key in a private dict, and looking it up, runs no Python code.
  static bool nameable(PyObject* key) noexcept { return PyUnicode_CheckExact(key) || PyLong_CheckExact(key); }
  // Names `value`, which the construct took in under `key`. 0, or -1.
  int add_made(PyObject* key, PyObject* value) noexcept {
    return nameable(key) ? PyDict_SetItem(made.get(), key, value) : 0;
  }
  // Names the entries for the rest of the construct.
  void name(PyObject* d) noexcept {
    if (kept || made) scope.name(d, std::move(kept), std::move(made));
  }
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

// The value a dict initialised again stores for one entry. Under a key the
// spec's apply tells as made (see Named), the entry's field of the schema
// validates it here, as the dict's own write does once bound to the spec;
// an entry under any other key is wrapped and adopted only, by its field's
// assign policy, and left to the spec's apply, as the formalizing road
// leaves every entry.
PyObject* take_one(PyObject* d, PyObject* schema, PyObject* key, PyObject* value, PyObject* seen) noexcept {
  Ref field;
  if (schema) {
    bool quiet = true;
    field = Ref::steal(schema_field(schema, key, quiet));
    if (!field) return nullptr;
    if (field.get() == Py_None) field.reset();
  }
  if (Named::nameable(key)) return formalized_value(d, key, field.get(), value, seen);
  Ref policy;
  if (field && adopt::field_policy(field.get(), policy) < 0) return nullptr;
  return formalized_value(d, key, nullptr, value, seen, policy.get());
}

// The validating road of a dict initialised again with a plain spec (no
// transform of its own, not frozen), which takes its entries in as
// `extend` takes a list's: the keys are checked against the schema first,
// as the spec's apply checks them, then each entry in input order is
// validated by its field and stored before the next one is looked at, so
// that a failure keeps the entries stored before the failing one and stores
// nothing of it or of those after it (the dict's give-back returns the
// nodes they took). The spec's apply then binds it over the whole dict (the
// defaults of the absent fields, the entries kept from before), passing
// over what the fields made here with the very flag and transform it hands
// them.
int take_in(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen, bool allow_partial,
            Named& named) noexcept {
  Ref schema;
  if (lenient_schema(spec, schema) < 0 || (schema && refuse_keys(d, schema.get(), normalized) < 0)) return -1;
  DictWalk walk(normalized);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    Ref v = Ref::steal(take_one(d, schema.get(), key.get(), value.get(), seen));
    if (!v || named.add_made(key.get(), v.get()) < 0 || store_adopted(d, key.get(), v.get()) < 0) return -1;
  }
  if (more < 0) return -1;
  named.name(d);
  return bind_over(d, spec, allow_partial);
}

// The single-pass roads bind the spec without applying it, over the
// entries they store: a spec with a transform of its own, or a frozen one,
// and a dict that holds entries already (`__init__` again) are left to the
// fallback, whose apply covers the spec and every entry. A dict initialised
// again with a plain spec (`again`: what the spec's apply is to check as
// made) takes its entries in one by one.
VN_HOT int populate_validating(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen,
                        bool allow_partial, Named* again) noexcept {
  if (again) return take_in(d, spec, normalized, seen, allow_partial, *again);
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
             const ContainerBridge& br, Named* again) noexcept {
  if (!spec) return populate_schemaless(d, normalized, br);
  switch (s.mode) {
    case PopulateMode::Validating: return populate_validating(d, spec, normalized, seen, s.allow_partial, again);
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
// (those the new input leaves out), when that very spec's fields made them
// (`same_spec`), into `named.kept`; with an empty `named.made` when its
// validating road takes the new ones in (`again`). 0, or -1.
[[gnu::cold, gnu::noinline]] int start_named(PyObject* d, PyObject* normalized, bool same_spec, bool again,
                                             Named& named) noexcept {
  if (again && !(named.made = Ref::steal(PyDict_New()))) return -1;
  if (!same_spec || PyDict_GET_SIZE(d) == 0) return 0;
  named.kept = Ref::steal(PyDict_New());
  if (!named.kept) return -1;
  // The storage is read raw; storing exact keys runs no Python code.
  Py_ssize_t at = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &at, &key, &value)) {
    if (Named::nameable(key) && PyDict_SetItem(named.kept.get(), key, value) < 0) return -1;
  }
  DictWalk walk(normalized);
  Ref given, unused;
  int more;
  while ((more = walk.next(given, unused)) > 0) {
    if (PyDict_Pop(named.kept.get(), given.get(), nullptr) < 0) return -1;
  }
  return more;
}

// Whether a dict that was constructed before is initialised again with a
// plain spec on the validating road, which takes the entries in one by one
// (see `take_in`): 1 / 0, or -1.
int takes_in(PyObject* spec, const ConstructSettings& s, bool is_fresh) noexcept {
  if (is_fresh || !spec || s.mode != PopulateMode::Validating) return 0;
  return typing::value_spec::is_container_candidate(spec);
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
  int is_fresh = br ? fresh(d) : -1;
  if (is_fresh < 0) return -1;
  // A construct that fails keeps none of the nodes it took into a dict it
  // builds (inside a call that notes what it takes, the dict is a container
  // that call made); a dict initialised again keeps the entries it stored,
  // nodes included.
  adopt::GiveBack give_back(d, adopt::kDictStorage, is_fresh ? adopt::Keeping::None : adopt::Keeping::Stored,
                            is_fresh && adopt::noting());
  PyObject* path = s.root_path ? s.root_path : br->empty_key_path();
  bool same_spec = false;
  if (reset_for(d, spec, s, path, same_spec) < 0 || record_origin(d) < 0) return -1;
  Ref seen;
  if (s.mode != PopulateMode::Verbatim && s.as_object_attributes_container) {
    seen = Ref::steal(PySet_New(nullptr));
    if (!seen) return -1;
  }
  // A fresh dict names nothing: the common construct pays for no scope.
  std::optional<Named> named;
  int again = is_fresh ? 0 : takes_in(spec, s, is_fresh);
  if (again < 0) return -1;
  if (again || (same_spec && s.mode == PopulateMode::Validating)) {
    named.emplace();
    if (start_named(d, normalized, same_spec, again, *named) < 0) return -1;
    if (!again) named->name(d);
  }
  if (populate(d, normalized, spec, s, seen.get(), *br, again ? &*named : nullptr) < 0 || finish(d, s) < 0) return -1;
  return give_back.commit();
}

PyObject* build_object_attrs(PyObject* cls, PyObject* source, PyObject* value_spec, bool allow_partial, bool sealed,
                             bool enable_topo, PyObject* root_path, bool verbatim, PyObject* owner, PyObject* parent,
                             bool skip_parent_link) noexcept {
  Ref node = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!node) return nullptr;
  if (!check(node.get())) return raise_cast_error(node.get(), "SymDict");
  if (WrapNodeState<SymDictState, state, hold_of>::require_blank(node.get()) < 0) return nullptr;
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
