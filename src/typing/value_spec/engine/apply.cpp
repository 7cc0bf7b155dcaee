// The apply pipeline: the early steps (fast path, frozen rule, missing
// value, None, the value's own hook, the user transform), then the type
// check, the per-kind application and the value checks.
#include <optional>

#include "../../../args.hpp"
#include "../../../bind_claim.hpp"
#include "../../../errors.hpp"
#include "../../../flags.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../../write_back.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../messages.hpp"
#include "../spec_ops.hpp"
#include "../util.hpp"
#include "helpers.hpp"
#include "pipeline.hpp"

namespace vn::typing::value_spec {

namespace {

// Raises one of the early ValueErrors: "...(Path='{path}', ValueSpec={repr}...)".
PyObject* raise_early(const SpecEngine& e, const char* fmt, PyObject* path_text,
                      PyObject* value = nullptr) noexcept {
  Ref spec_text = Ref::steal(e.repr());
  if (!spec_text) return nullptr;
  Ref value_text;
  if (value && !(value_text = Ref::steal(PyObject_Repr(value)))) return nullptr;
  PyErr_Format(PyExc_ValueError, fmt, path_text, spec_text.get(), value_text.get());
  return nullptr;
}

// A frozen spec yields its default for a missing or equal value and refuses
// anything else; nothing further runs. The stored default itself is equal
// with no comparison (a fill hands it out, and a value unequal to itself,
// such as a NaN, must be fillable too).
PyObject* apply_frozen(const SpecEngine& e, PyObject* value, PyObject* path_text) noexcept {
  int missing = is_missing(value);
  if (missing < 0) return nullptr;
  if (!missing) {
    int differs = PyObject_RichCompareBool(e.default_value.get(), value, Py_NE);
    if (differs < 0) return nullptr;
    if (differs) return raise_early(e, msg::kFrozenAssigned, path_text, value);
  }
  return e.default_value.new_ref();
}

// value.custom_apply(path, spec, allow_partial=..., child_transform=...).
// Returns 1 with `out` set when the pipeline goes on with `out`, 0 when
// `out` is the result of the call, -1 on error.
int run_custom_apply(PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                     Ref& out) noexcept {
  PyObject* method = interned(Name::custom_apply);
  PyObject* kwnames = names_tuple<Name::allow_partial, Name::child_transform>();
  Ref path = Ref::steal(method && kwnames ? ensure_keypath(opts.root_path) : nullptr);
  if (!path) return -1;
  PyObject* args[] = {value, path.get(), spec_object ? spec_object : Py_None,
                      opts.allow_partial ? Py_True : Py_False,
                      opts.child_transform ? opts.child_transform : Py_None};
  Ref result = Ref::steal(
      PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  if (!result) return -1;
  Ref index = Ref::steal(PyLong_FromLong(0));
  Ref go_on = Ref::steal(index ? PyObject_GetItem(result.get(), index.get()) : nullptr);
  int flag = go_on ? strict_bool(go_on.get()) : -1;
  if (flag < 0) return -1;
  index = Ref::steal(PyLong_FromLong(1));
  out = Ref::steal(index ? PyObject_GetItem(result.get(), index.get()) : nullptr);
  return out ? flag : -1;
}

// The user transform, then the pipeline again on its result with the
// transform switched off.
PyObject* run_transform(const SpecEngine& e, PyObject* spec_object, PyObject* value,
                        const ApplyOptions& opts, PyObject* path_text) noexcept {
  Ref transformed = Ref::steal(PyObject_CallOneArg(e.transform.get(), value));
  if (!transformed) return wrap_transform_error(path_text);
  Ref skip;
  if (spec_object && !(skip = Ref::steal(get_attr(spec_object, Name::skip_user_transform))))
    return nullptr;
  ApplyOptions again = opts;
  again.apply_user_transform = false;
  return e.apply(skip.get(), transformed.get(), again);
}

// Whether `bound` is the spec whose engine is `e`, by identity.
bool is_engine_of(const SpecEngine& e, PyObject* bound) noexcept {
  return bound && is_native_spec(bound) && &as_spec(bound)->engine == &e;
}

// Whether the spec that ran `e` checks what `bound` checks: its very engine,
// or a spec object equal to it. 1 / 0, or -1 for an error that is no
// Exception (others count as no).
int checks_as(const SpecEngine& e, PyObject* spec_object, PyObject* bound) noexcept {
  if (is_engine_of(e, bound)) return 1;
  if (!bound || !is_native_spec(bound) || !spec_object) return 0;
  Ref eq = Ref::steal(spec_richcompare(bound, spec_object, Py_EQ));
  if (!eq) return swallow_error() ? 0 : -1;
  return eq.get() == Py_True;
}

// The checks of `e` passed on `value` under `opts`, whose hook the call
// ran: a node marked unchecked is checked when `e` is its bound spec's and
// the checks ran no more leniently than the node's own flag or its
// effective flag asks. An apply that met the node as another's value stored
// its own flag there and ran under it, as the plain apply does whatever
// the flag scope says: its checks settle the node's claim. 0, or -1.
int note_checked(const SpecEngine& e, PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                 const bind_claim::Change& change) noexcept {
  if (value != change.node || !bind_claim::marked(change)) return 0;
  if (opts.allow_partial && !change.node_partial && !flags::resolve(flags::kAllowPartial, false)) return 0;
  int same = checks_as(e, spec_object, change.bound.get());
  if (same > 0) bind_claim::clear_mark(change);
  return same < 0 ? -1 : 0;
}

// The pipeline from a value's own hook on, for the symbolic layer's run.
struct Hooked {
  const SpecEngine* engine;
  PyObject* spec_object;
  PyObject* value;
  const ApplyOptions* opts;
  PyObject* path_text;
};

PyObject* run_hooked(void* ctx) noexcept {
  const auto* h = static_cast<const Hooked*>(ctx);
  return h->engine->apply_hooked(h->spec_object, h->value, *h->opts, h->path_text);
}

}  // namespace

PyObject* SpecEngine::apply(PyObject* spec_object, PyObject* value, ApplyOptions opts) const noexcept {
  // 1. A container that does not wrap automatically hands no transform down.
  if (const auto* l = kind.get_if<kind::List>(); l && !l->auto_wrap) opts.child_transform = nullptr;
  if (const auto* d = kind.get_if<kind::Dict>(); d && !d->auto_wrap) opts.child_transform = nullptr;
  // 2. Fast path.
  switch (fast_path(*this, spec_object, value, opts)) {
    case FastResult::Accept: return Py_NewRef(value);
    case FastResult::Error: return nullptr;
    case FastResult::Decline: break;
  }
  // 3. Root path text, once for the whole call.
  Ref path = Ref::steal(root_path_str(opts.root_path));
  const TypingBridge* br = path ? bridge() : nullptr;
  if (!br) return nullptr;
  // 4. Frozen rule (a frozen placeholder default applies as if not frozen).
  if (frozen && default_value.get() != br->frozen_placeholder())
    return apply_frozen(*this, value, path.get());
  // 5. Missing value.
  int missing = is_missing(value);
  if (missing < 0) return nullptr;
  if (missing) {
    if (opts.allow_partial) return fresh_missing();
    return raise_early(*this, msg::kRequiredValue, path.get());
  }
  // 6. None.
  if (value == Py_None) {
    if (is_noneable) return Py_NewRef(Py_None);
    return raise_early(*this, msg::kNotNoneable, path.get());
  }
  // 7. The value's own hook.
  int custom = is_custom_typing(value);
  if (custom < 0) return nullptr;
  if (custom) {
    bind_claim::ApplyOver over = bind_claim::apply_over();
    if (!over) return apply_hooked(spec_object, value, opts, path.get());
    Hooked hooked{this, spec_object, value, &opts, path.get()};
    return over(value, run_hooked, &hooked);
  }
  return apply_from_transform(spec_object, value, opts, path.get(), nullptr);
}

PyObject* SpecEngine::apply_hooked(PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                                   PyObject* path_text) const noexcept {
  // What the hook changes of the value's binding is this call's to settle.
  bind_claim::Change change(value);
  Ref replaced;
  int go_on;
  {
    bind_claim::HookCall call(change);
    go_on = run_custom_apply(spec_object, value, opts, replaced);
  }
  Ref result;
  if (go_on > 0) {
    // The very spec the node is bound to, applied again over what its own
    // apply made, with the other flag: the apply runs as the check of a
    // made value, every user transform and field validator in it off, so
    // that only the flag changes, here and in the nodes the walk meets.
    std::optional<made_check::Scope> made;
    if (change.as_made && is_engine_of(*this, change.bound.get())) made.emplace();
    result = Ref::steal(apply_from_transform(spec_object, replaced.get(), opts, path_text, &change));
  } else if (go_on == 0) {
    result = std::move(replaced);
  }
  if (result && result.get() != value && !write_back::OwnBinding::running(value) && bind_claim::undo(change) < 0) {
    result.reset();
  }
  return bind_claim::finish(change, static_cast<bool>(result)) < 0 ? nullptr : result.release();
}

PyObject* SpecEngine::apply_from_transform(PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                                           PyObject* path_text, const bind_claim::Change* hooked) const noexcept {
  // 8. User transform (never on the missing value, nor in the check of a
  // value made already).
  if (opts.apply_user_transform && transform && !made_check::active()) {
    int m = is_missing(value);
    if (m < 0) return nullptr;
    if (!m) return run_transform(*this, spec_object, value, opts, path_text);
  }
  // 9. Type check, per-kind application, value checks.
  Ref applied = Ref::steal(apply_after_value(value, opts, path_text));
  if (applied && hooked && note_checked(*this, spec_object, value, opts, *hooked) < 0) return nullptr;
  return applied.release();
}

PyObject* SpecEngine::apply_after_value(PyObject* value, const ApplyOptions& opts,
                                        PyObject* path_text) const noexcept {
  Ref checked = Ref::steal(type_check(value, opts, path_text));
  Ref applied = Ref::steal(checked ? apply_kind(checked.get(), opts, path_text) : nullptr);
  if (!applied || validate(applied.get(), path_text) < 0) return nullptr;
  return applied.release();
}

PyObject* SpecEngine::apply_checks(PyObject* value, ApplyOptions opts) const noexcept {
  if (const auto* l = kind.get_if<kind::List>(); l && !l->auto_wrap) opts.child_transform = nullptr;
  if (const auto* d = kind.get_if<kind::Dict>(); d && !d->auto_wrap) opts.child_transform = nullptr;
  Ref path = Ref::steal(root_path_str(opts.root_path));
  return path ? apply_after_value(value, opts, path.get()) : nullptr;
}

}  // namespace vn::typing::value_spec
