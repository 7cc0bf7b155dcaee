// The derivation of a walk's inline answers for one element spec.
#include "inline_elements.hpp"

namespace vn::typing::value_spec::containers {

int InlineElements::derive(PyObject* spec, const InlineOptions& options) noexcept {
  options_ = options;
  widens_ = false;
  idle_ = false;
  if (options.native_only && !is_exact_native_spec(spec)) {
    rule_ = ElemRule{};
    return 0;
  }
  if (elem_rule(spec, options.allow_containers, rule_) < 0) return -1;
  // A schema dict's spec copies the dict its rule accepts when its apply may
  // not hand back what it is given (it has no constant bulk check, or the
  // rule would be the constant one): that apply gives its copy.
  if (rule_.may_run_code() || (!options.inplace && rule_.kind == ElemRule::Kind::SchemaDict)) rule_ = ElemRule{};
  int widens = float_widening_of(spec, bounds_);
  if (widens < 0) return -1;
  widens_ = widens == 1;
  return 0;
}

int InlineElements::follow(PyObject* field, const InlineOptions& options) noexcept {
  // The answers are derived when the first element meets the field's spec.
  options_ = options;
  idle_ = false;
  followed_.reset();
  field_ = field::native_value_spec(field) ? field : nullptr;
  if (!field_) {
    rule_ = ElemRule{};
    widens_ = false;
  }
  return 0;
}

}  // namespace vn::typing::value_spec::containers
