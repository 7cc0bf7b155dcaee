// formalize_field: the primitive road (validated only when the field needs
// it) and the general road (wrap, validate with the symbolic transform, adopt).
// A value that the container's own apply is writing back, made by that very
// field, never meets that field's user code again: made with exactly what
// this write would hand it (the `OwnRun` each road builds and runs its field
// with), it is wrapped and adopted as it is; made with other inputs, this
// write completes it with every user transform and field validator off. The
// field's validator runs once on it when the apply ran the value spec alone.
#include "formalize.hpp"

#include "../args.hpp"
#include "../errors.hpp"
#include "../hot.hpp"
#include "../made_check.hpp"
#include "../names.hpp"
#include "../topology/keypath.hpp"
#include "../typing/field.hpp"
#include "../typing/field/meta.hpp"
#include "../typing/funnel/funnel.hpp"
#include "../typing/value_spec/leaf_probes.hpp"
#include "../write_back.hpp"
#include "adopt.hpp"
#include "bridge.hpp"
#include "default_fill.hpp"
#include "markers.hpp"

namespace vn::symbolic {

namespace {

// field.apply(value, allow_partial=, transform_fn=, root_path=).
PyObject* field_apply(PyObject* field, PyObject* value, bool allow_partial, PyObject* transform,
                      PyObject* path) noexcept {
  PyObject* name = interned(Name::apply);
  PyObject* names = names_tuple<Name::allow_partial, Name::transform_fn, Name::root_path>();
  if (!name || !names) return nullptr;
  PyObject* args[] = {field, value, borrowed_bool(allow_partial), borrowed_or_none(transform), borrowed_or_none(path)};
  made_check::Child child(field);
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// The field's `enable_validation`, a bool strictly: 1 / 0, or -1.
int validation_on(PyObject* field) noexcept {
  Ref on = Ref::steal(get_attr(field, Name::enable_validation));
  return on ? strict_bool(on.get()) : -1;
}

// For a native Field, its classification's pure tier: a value it keeps (or
// widens to float) is what the field's apply would return, with no call. A
// widened value of a bounded Float still owes the bounds check (the float's
// checked pair): it takes the general road. 1 with `out` set, 0 when the
// general test must run, -1.
VN_HOT int leaf_answer(PyObject* field, PyObject* value, Ref& out) noexcept {
  if (!typing::field::is_field(field) || Py_TYPE(field) != typing::field::field_type()) return 0;
  typing::field::FieldMetaPtr meta = typing::field::field_meta(field);
  if (!meta) return -1;
  if (meta->frozen) return 0;
  typing::funnel::Accept acc;
  if (typing::funnel::funnel_leaf(value, *meta, acc) < 0) return -1;
  switch (acc.tag) {
    case typing::funnel::Accept::Tag::Verbatim: out = Ref::borrow(value); return 1;
    case typing::funnel::Accept::Tag::Produced:
      if (!meta->checked.empty()) return 0;
      out = std::move(acc.value);
      return 1;
    default: return 0;
  }
}

// The field's validator on a value that the field's value spec alone made,
// as the field's apply in a direct write would run it: 0, or -1. Only a
// marked write-back gets here.
[[gnu::cold, gnu::noinline]] int owed_validator(PyObject* field, PyObject* value, PyObject* path) noexcept {
  int on = validation_on(field);
  if (on <= 0) return on;
  return typing::field::run_validator(field, value, path);
}

// field.apply with the module's own symbolic transform made for
// `transform_partial` (or none), which the apply's write-backs may take as
// such.
[[gnu::noinline]] PyObject* field_apply_own(PyObject* field, PyObject* value, bool allow_partial, PyObject* transform,
                                            bool transform_partial, PyObject* path) noexcept {
  write_back::OwnTransform own(transform, transform_partial);
  return field_apply(field, value, allow_partial, transform, path);
}

// The field's validation of a wrapped (or defaulted) value, run as `run`
// says; `transform` is the symbolic transform when made already.
PyObject* validate(PyObject* field, Ref working, const write_back::OwnRun& run, PyObject* path,
                   Ref transform = Ref()) noexcept {
  int on = validation_on(field);
  if (on <= 0) return on < 0 ? nullptr : working.release();
  if (!run.wrap) {
    transform.reset();
  } else if (!transform && !(transform = Ref::steal(symbolic_transform(run.node_allow_partial)))) {
    return nullptr;
  }
  return field_apply_own(field, working.get(), run.allow_partial, transform.get(), run.node_allow_partial, path);
}

// The rest of the own write on a value its field made with other inputs:
// the field again under the container's flag with the own transform, every
// user transform and field validator of it and of the fields inside it off.
[[gnu::cold, gnu::noinline]] PyObject* complete(PyObject* field, Ref working, const write_back::OwnRun& run,
                                                PyObject* path, Ref transform) noexcept {
  made_check::Scope check;
  return validate(field, std::move(working), run, path, std::move(transform));
}

// What the own write hands the field of a primitive: the effective flag, no
// transform.
write_back::OwnRun primitive_run(const FormalizeContext& ctx) noexcept {
  return {.allow_partial = ctx.allow_partial, .node_allow_partial = ctx.node_allow_partial, .scalar = true};
}

// A claimed primitive: 1 with `out` set to what the own write stores of the
// value as the field made it, 0 when the own field is to run, or -1.
[[gnu::cold, gnu::noinline]] int formalize_claimed_primitive(PyObject* key, PyObject* field, PyObject* value,
                                                            const FormalizeContext& ctx,
                                                            const write_back::Claim& claim, Ref& out) {
  Ref unused;
  write_back::OwnRun run = primitive_run(ctx);
  write_back::run_flag(claim, field, run);
  write_back::Taken taken = write_back::take(claim, field, run, unused);
  if (taken == write_back::Taken::No) return 0;
  if (taken == write_back::Taken::Failed) return -1;
  out = Ref::borrow(value);
  if (taken == write_back::Taken::AsMade) return 1;
  Ref path = Ref::steal(topology::child_key_path(key, ctx.path.get()));
  if (!path) return -1;
  if (write_back::completes(taken)) out = Ref::steal(complete(field, std::move(out), run, path.get(), Ref()));
  if (!out) return -1;
  return write_back::validator_owed(taken) && owed_validator(field, out.get(), path.get()) < 0 ? -1 : 1;
}

VN_HOT PyObject* formalize_primitive(PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                                     const write_back::Claim& claim) {
  if (!field) return Py_NewRef(value);
  if (claim) {
    Ref taken;
    int r = formalize_claimed_primitive(key, field, value, ctx, claim, taken);
    if (r != 0) return r < 0 ? nullptr : taken.release();
  }
  Ref quick;
  int answered = leaf_answer(field, value, quick);
  if (answered != 0) {
    if (answered > 0 && ctx.quiet) *ctx.quiet = true;
    return answered < 0 ? nullptr : quick.release();
  }
  int on = validation_on(field);
  if (on <= 0) return on < 0 ? nullptr : Py_NewRef(value);
  Ref spec = Ref::steal(get_attr(field, Name::value));
  if (!spec) return nullptr;
  Ref leaf;
  if (typing::value_spec::spec_exact_leaf_type(spec.get(), leaf) < 0) return nullptr;
  if (leaf && reinterpret_cast<PyObject*>(Py_TYPE(value)) == leaf.get()) {
    int validator = typing::field::field_has_validator(field);
    if (validator <= 0) return validator < 0 ? nullptr : Py_NewRef(value);
  }
  Ref path = Ref::steal(topology::child_key_path(key, ctx.path.get()));
  if (!path) return nullptr;
  return field_apply(field, value, primitive_run(ctx).allow_partial, nullptr, path.get());
}

// The spec's own wrap choice: 1 / 0, 2 when it leaves it open, -1.
int spec_wrap_choice(PyObject* spec) noexcept {
  Ref sym = Ref::steal(get_attr(spec, Name::symbolic));
  if (!sym) return swallow_error() ? 2 : -1;
  return PyBool_Check(sym.get()) ? sym.get() == Py_True : 2;
}

// Whether the value is to be wrapped, before the spec's auto-wrap: 1 / 0, or -1.
int wrap_choice(PyObject* field, const FormalizeContext& ctx) noexcept {
  if (!field) return ctx.wrap;
  Ref spec = Ref::steal(get_attr(field, Name::value));
  if (!spec) return -1;
  int choice = spec_wrap_choice(spec.get());
  if (choice < 0) return -1;
  bool fallback = ctx.wrap;
  if (ctx.const_key_wrap >= 0) {
    Ref key_spec = Ref::steal(get_attr(field, Name::key));
    Ref is_const = Ref::steal(key_spec ? get_attr(key_spec.get(), Name::is_const) : nullptr);
    int konst = is_const ? PyObject_IsTrue(is_const.get()) : -1;
    if (konst < 0) return -1;
    if (konst) fallback = ctx.const_key_wrap == 1;
  }
  return choice == 2 ? fallback : choice;
}

// The field's assign policy, else the container's: 0 with `out` set (maybe empty), or -1.
int policy_of(PyObject* field, const FormalizeContext& ctx, Ref& out) noexcept {
  out.reset();
  if (field && adopt::field_policy(field, out) < 0) return -1;
  if (!out) out = Ref::borrow(ctx.assign.get());
  return 0;
}

// wrap_value(value, wrap=, allow_partial=, root_path=, assign=).
PyObject* call_wrap_value(const ContainerBridge& br, PyObject* value, bool wrap, bool allow_partial, PyObject* path,
                          PyObject* policy) noexcept {
  PyObject* names = names_tuple<Name::wrap, Name::allow_partial, Name::root_path, Name::assign>();
  if (!names) return nullptr;
  PyObject* args[] = {value, borrowed_bool(wrap), borrowed_bool(allow_partial), path, borrowed_or_none(policy)};
  return PyObject_Vectorcall(br.wrap_value(), args, 1, names);
}

// What the own write hands the field of any other value: the effective
// flag, and under Wrap the symbolic transform made for the container's own
// flag.
write_back::OwnRun general_run(const FormalizeContext& ctx, bool wrap) noexcept {
  return {.allow_partial = ctx.allow_partial, .wrap = wrap, .node_allow_partial = ctx.node_allow_partial};
}

// Adoption's refusals and clones for a value the field is about to run on:
// `out` holds the value to run it on when that is a clone.
int vet(PyObject* key, PyObject* value, const adopt::Adopter& a, adopt::Vetted& out) noexcept {
  return markers::is_fixed_builtin(value) ? 0 : adopt::vet_child(key, value, a, nullptr, out);
}

// `taken` is AsMade for a value that the field has made on this write;
// otherwise `claim` decides, once the own write's wrapping has run.
PyObject* formalize_general(PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                            PyObject* seen, const write_back::Claim& claim, write_back::Taken taken) {
  int choice = wrap_choice(field, ctx);
  if (choice < 0) return nullptr;
  Ref path = Ref::steal(topology::child_key_path(key, ctx.path.get()));
  if (!path) return nullptr;
  Ref policy;
  if (policy_of(field, ctx, policy) < 0) return nullptr;
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  write_back::OwnRun run = general_run(ctx, choice && ctx.auto_wrap);
  if (claim) write_back::run_flag(claim, field, run);
  PyObject* own_path = ctx.path ? ctx.path.get() : Py_None;
  adopt::Adopter a{ctx.enable_topo, own_path, ctx.owner,    ctx.parent_for_children.get(),
                   seen,            false,    policy.get(), &ctx.place};
  Ref working, own_transform;
  int missing = field && ctx.fill_default ? equals_missing(*br, value) : 0;
  if (missing < 0) return nullptr;
  adopt::Vetted vetted;
  if (missing) {
    // A missing value taken as made is the field's own answer for the absent
    // value. It met no user code: made with other inputs, the own write
    // fills the default and runs the field as a direct write does.
    taken = claim ? write_back::take(claim, field, run, own_transform) : taken;
    if (taken == write_back::Taken::Failed) return nullptr;
    if (write_back::completes(taken)) taken = write_back::Taken::No;
    working = taken != write_back::Taken::No ? Ref::borrow(value) : Ref::steal(default_fill::field_default(field));
  } else {
    // A value held elsewhere is refused or cloned before the field runs on it.
    if (field && taken == write_back::Taken::No && vet(key, value, a, vetted) < 0) return nullptr;
    PyObject* given = vetted.value ? vetted.value.get() : value;
    // A value made of what the own write hands its field as it is, taken
    // as made, stays as the field made it: that write wraps nothing after
    // its field.
    bool as_is = claim && write_back::hands_as_is(claim);
    if (as_is) {
      taken = write_back::take(claim, field, run, own_transform);
      if (taken == write_back::Taken::Failed) return nullptr;
    }
    if (as_is && write_back::as_made(taken)) {
      working = Ref::borrow(given);
    } else {
      working = Ref::steal(call_wrap_value(*br, given, run.wrap, run.allow_partial, path.get(), policy.get()));
      if (!working) return nullptr;
      if (claim && !as_is) {
        run.rewrapped = working.get() != value;
        taken = write_back::take(claim, field, run, own_transform);
        if (taken == write_back::Taken::Failed) return nullptr;
      }
    }
  }
  if (!working) return nullptr;
  if (field && taken == write_back::Taken::No) {
    working = Ref::steal(validate(field, std::move(working), run, path.get()));
  } else if (field && write_back::completes(taken)) {
    working = Ref::steal(complete(field, std::move(working), run, path.get(), std::move(own_transform)));
  }
  if (!working) return nullptr;
  if (field && write_back::validator_owed(taken) && owed_validator(field, working.get(), path.get()) < 0) {
    return nullptr;
  }
  if (vetted.value && working.get() == vetted.value.get()) a.assign = nullptr;
  return adopt::assign_child_impl(key, std::move(working), a);
}

// A primitive that the field turned into something else (a transform
// making a node of it): the result takes the general road as a value the
// field has made, wrapped and adopted, not validated again.
VN_HOT PyObject* adopt_if_made(PyObject* key, PyObject* field, PyObject* value, PyObject* made,
                               const FormalizeContext& ctx, PyObject* seen) noexcept {
  if (!made || made == value || markers::is_primitive_type(made)) return made;
  Ref result = Ref::steal(made);
  constexpr write_back::Taken kMade = write_back::Taken::AsMade;
  if (!ctx.complete) return formalize_general(key, field, result.get(), ctx, seen, {}, kMade);
  FormalizeContext whole;
  if (ctx.complete(ctx, whole) < 0) return nullptr;
  return formalize_general(key, field, result.get(), whole, seen, {}, kMade);
}

}  // namespace

PyObject* symbolic_transform(bool allow_partial) noexcept {
  const ContainerBridge* br = container_bridge();
  return br ? PyObject_CallOneArg(br->symbolic_transform_fn(), borrowed_bool(allow_partial)) : nullptr;
}

VN_HOT PyObject* formalize_field(PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                                 PyObject* seen) noexcept {
  write_back::Claim claim = write_back::claim(ctx.owner, key, value);
  if (markers::is_primitive_type(value)) {
    return adopt_if_made(key, field, value, formalize_primitive(key, field, value, ctx, claim), ctx, seen);
  }
  return formalize_general(key, field, value, ctx, seen, claim, write_back::Taken::No);
}

}  // namespace vn::symbolic
