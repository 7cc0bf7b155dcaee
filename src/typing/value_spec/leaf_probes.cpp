// The exact-leaf, identity-transform and Object accept probes over one spec.
#include "leaf_probes.hpp"

#include "../../hold.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../root.hpp"
#include "base.hpp"
#include "inline_check.hpp"

namespace vn::typing::value_spec {

namespace {

namespace vs = value_spec;

// The native answer: the value type of an unfrozen, untransformed Bool, Any,
// unconstrained Str or unbounded number spec.
VN_HOT bool native_leaf(const vs::SpecEngine& e) noexcept {
  // Each condition means an exact class match cannot settle the answer: there is no class to
  // compare, a transform may change the value, or a frozen spec may refuse it.
  if (!e.value_type || e.transform || e.frozen) return false;
  switch (e.kind.tag()) {
    case vs::KindTag::Bool:
    case vs::KindTag::Any: return true;
    case vs::KindTag::Str: return !e.kind.get_if<vs::kind::Str>()->regex;
    case vs::KindTag::Number: {
      const vs::kind::Number& n = *e.kind.get_if<vs::kind::Number>();
      // A single bound disqualifies the spec: with min_value 0, -1 is an exact int and still has
      // to be refused.
      return !n.min_value && !n.max_value;
    }
    default: return false;
  }
}

// `_exact_leaf_type`, else an eligible `fast_apply_info`'s value type.
int foreign_leaf(PyObject* spec, Ref& out) noexcept {
  Ref leaf;
  int found = has_attr(spec, Name::_exact_leaf_type, &leaf);
  if (found < 0) return -1;
  if (found) {
    // A present `_exact_leaf_type` settles the answer, so None leaves `out` empty and
    // `fast_apply_info` is not read.
    if (leaf.get() != Py_None) out = std::move(leaf);
    return 0;
  }
  Ref info = Ref::steal(get_attr(spec, Name::fast_apply_info));
  int truth = info ? attr_truth(info.get(), Name::is_eligible) : -1;
  // Passes on both -1 (error) and 0 (not eligible); in either case `out` stays empty.
  if (truth <= 0) return truth;
  Ref vt = Ref::steal(get_attr(info.get(), Name::value_type));
  if (!vt) return -1;
  if (vt.get() != Py_None) out = std::move(vt);
  return 0;
}

}  // namespace

int spec_exact_leaf_type(PyObject* spec, Ref& out) noexcept {
  out.reset();
  if (!vs::is_native_spec(spec)) return foreign_leaf(spec, out);
  vs::SpecObject* s = vs::as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  if (native_leaf(s->engine)) out = Ref::borrow(s->engine.value_type.get());
  return 0;
}

VN_HOT int native_exact_type_rule(PyObject* spec, PyObject*& type, bool& none_ok) noexcept {
  if (!vs::is_native_spec(spec)) return 0;
  vs::SpecObject* s = vs::as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  const vs::SpecEngine& e = s->engine;
  // An exact-class rule on `object` would match bare object() instances and nothing else, so such
  // a spec is left to the general derivation.
  if (!native_leaf(e) || e.value_type.get() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return 0;
  type = e.value_type.get();
  none_ok = e.is_noneable && is_exact_native_spec(spec);
  return 1;
}

int is_scalar_identity_transform(PyObject* transform) noexcept {
  Ref marker;
  return has_attr(transform, Name::_vorn_scalar_identity, &marker);
}

int object_accept(PyObject* cls, PyObject* value, bool allow_partial, Ref& out) noexcept {
  out.reset();
  // Compares classes by identity, so an instance of a subclass of `cls` is declined: 0 with `out`
  // empty, not an error.
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != cls) return 0;
  if (!allow_partial) {
    int marked = is_maybe_partial(value);
    if (marked < 0) return -1;
    if (marked) {
      int partial = read_sym_partial(value);
      // Only a partial state of 0 goes on to acceptance; a negative one is an error and a positive
      // one declines the value.
      if (partial != 0) return partial < 0 ? -1 : 0;
    }
  }
  out = Ref::borrow(value);
  return 0;
}

}  // namespace vn::typing::value_spec
