// SymDict.use_value_spec: binding a Dict value spec by running the spec's
// own apply on the dict (whose custom_apply records it), or unbinding.
#include <utility>

#include "../../args.hpp"
#include "../../bind_claim.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../../write_back.hpp"
#include "../bridge.hpp"
#include "../formalize.hpp"
#include "../messages.hpp"
#include "../take_in.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

int unbind(PyObject* d) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h || bind_claim::forget(state(d).node.claim()) < 0) return -1;
  old = std::move(state(d).value_spec);
  state(d).node.accessor_writable = true;
  return 0;
}

// Refuses a spec that differs from the one already bound, and a binding
// whose claim an operation of another thread holds.
int check_rebind(PyObject* d, PyObject* spec) noexcept {
  Ref bound;
  {
    SharedHold h(hold_of(d), HoldPolicy::Internal);
    if (!h || bind_claim::vet(state(d).node.claim_owner) < 0) return -1;
    bound = Ref::borrow(state(d).value_spec.get());
  }
  if (!bound) return 0;
  Ref ne = Ref::steal(PyObject_RichCompare(bound.get(), spec, Py_NE));
  int differ = ne ? PyObject_IsTrue(ne.get()) : -1;
  if (differ <= 0) return differ;
  Ref bound_text = Ref::steal(PyObject_Str(bound.get()));
  Ref spec_text = Ref::steal(bound_text ? PyObject_Str(spec) : nullptr);
  Ref text = Ref::steal(spec_text ? PyUnicode_FromFormat(msg::kAlreadyBound, bound_text.get(), spec_text.get())
                                  : nullptr);
  if (text) raise_on_path(d, PyExc_RuntimeError, text.get());
  return -1;
}

// Stores the partial flag; then reads what the apply is given. `made`:
// `spec` is the very spec bound, over what it made.
struct ApplySide {
  bool wrap, allow_partial, effective_partial, made = false;
  Ref path;
};

int store_partial(PyObject* d, PyObject* spec, bool allow_partial, ApplySide& out,
                  bind_claim::Change& change) noexcept {
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  SymDictState& s = state(d);
  out.made = s.value_spec.get() == spec &&
             bind_claim::holds_made(s.node.claim_owner.load(std::memory_order_acquire),
                                    s.node.claim_stamp.load(std::memory_order_acquire));
  if (s.node.allow_partial != allow_partial &&
      bind_claim::record(change, s.value_spec.get(), s.node.allow_partial, s.node.claim(), !allow_partial) < 0) {
    return -1;
  }
  s.node.allow_partial = allow_partial;
  out.wrap = s.wrap;
  out.allow_partial = allow_partial;
  out.effective_partial = flags::resolve(flags::kAllowPartial, allow_partial);
  out.path = Ref::borrow(s.node.topo_path.get());
  return 0;
}

// spec.apply(d, allow_partial=, child_transform=, root_path=).
PyObject* run_apply(PyObject* d, PyObject* spec, const ApplySide& side, PyObject* transform) noexcept {
  PyObject* name = interned(Name::apply);
  PyObject* names = names_tuple<Name::allow_partial, Name::child_transform, Name::root_path>();
  if (!name || !names) return nullptr;
  PyObject* args[] = {spec, d, side.effective_partial ? Py_True : Py_False, transform ? transform : Py_None,
                      side.path ? side.path.get() : Py_None};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// The spec's apply with the child transform the dict's own write uses;
// over what the spec made (the flag changed, or a flag scope forced to the
// other flag), it runs as the check of a made value: only the flag changes.
PyObject* apply_stored(PyObject* d, PyObject* spec, const ApplySide& side) noexcept {
  Ref transform;
  if (side.wrap) {
    const ContainerBridge* br = container_bridge();
    if (!br) return nullptr;
    transform = Ref::steal(PyObject_CallOneArg(br->symbolic_transform_fn(), side.allow_partial ? Py_True : Py_False));
    if (!transform) return nullptr;
  }
  write_back::OwnTransform own(transform.get(), side.allow_partial);
  write_back::OwnBinding binding(d);
  made_check::MadeApply made(side.made, spec);
  return run_apply(d, spec, side, transform.get());
}

struct UseArgs {
  PyObject* value_spec;
  PyObject* allow_partial;
};
constexpr Arg<UseArgs> kUseArgs[] = {{{"value_spec", true}, &UseArgs::value_spec},
                                     {{"allow_partial", false, "False"}, &UseArgs::allow_partial}};
constexpr Entry<UseArgs> kUse{"SymDict.use_value_spec", kUseArgs, 2};

PyObject* use_entry(PyObject* self, UseArgs& a) {
  bool partial = false;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &partial)) return nullptr;
  return use_value_spec(self, a.value_spec, partial);
}

PyMethodDef kMethods[] = {
    method_def<UseArgs, kUse, use_entry>("use_value_spec", 0, "$self",
                                         "Bind a Dict value spec (validating the entries), or unbind with None."),
};

}  // namespace

std::span<const PyMethodDef> bind_methods() noexcept { return kMethods; }

PyObject* use_value_spec(PyObject* d, PyObject* spec, bool allow_partial) noexcept {
  if (take_in::refuse_rebinding(d) < 0) return nullptr;
  if (spec == Py_None) return unbind(d) < 0 ? nullptr : Py_NewRef(d);
  PyTypeObject* dict_spec = typing::value_spec::dict_type();
  if (!dict_spec) return nullptr;
  if (!PyObject_TypeCheck(spec, dict_spec)) {
    Ref text = Ref::steal(PyUnicode_FromFormat(msg::kBindNotDictSpec, spec));
    return text ? raise_on_path(d, PyExc_ValueError, text.get()) : nullptr;
  }
  if (check_rebind(d, spec) < 0) return nullptr;
  // A changed flag is this call's to check, or to put back when it fails.
  bind_claim::Change change(d);
  ApplySide side;
  if (store_partial(d, spec, allow_partial, side, change) < 0) return nullptr;
  Ref r = Ref::steal(apply_stored(d, spec, side));
  return bind_claim::finish(change, static_cast<bool>(r)) < 0 ? nullptr : Py_NewRef(d);
}

}  // namespace vn::symbolic::sym_dict
