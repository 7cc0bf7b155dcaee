// Step 2 of the apply pipeline: accept a value that already satisfies the
// spec without running the rest of the pipeline. A fast path never converts
// or changes the value.
#include "../../bridge.hpp"
#include "../../funnel/probes.hpp"
#include "../../root.hpp"
#include "../util.hpp"
#include "pipeline.hpp"

namespace vn::typing::value_spec {

namespace {

bool leaf_eligible(const SpecEngine& e) noexcept { return !e.frozen && !e.transform && e.value_type; }

// The exact value type accepts at once; an Any spec also takes fast scalars,
// plain containers and any value that is neither missing nor custom-typed.
FastResult exact_type_path(const SpecEngine& e, PyObject* value) noexcept {
  if (!leaf_eligible(e)) return FastResult::Decline;
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == e.value_type.get()) return FastResult::Accept;
  if (e.kind.tag() != KindTag::Any) return FastResult::Decline;
  if (is_any_fast_type(value, true)) return FastResult::Accept;
  int r = is_missing(value);
  if (r == 0) r = is_custom_typing(value);
  return r < 0 ? FastResult::Error : (r ? FastResult::Decline : FastResult::Accept);
}

// A value of exactly the primitive value type needs only the value checks.
FastResult constrained_path(const SpecEngine& e, PyObject* value, const ApplyOptions& opts) noexcept {
  if (!leaf_eligible(e) || !is_primitive_value_type(e.value_type.get()) ||
      reinterpret_cast<PyObject*>(Py_TYPE(value)) != e.value_type.get())
    return FastResult::Decline;
  Ref path = Ref::steal(root_path_str(opts.root_path));
  if (!path || e.validate(value, path.get()) < 0) return FastResult::Error;
  return FastResult::Accept;
}

// An exact instance of the Object spec's class, not partial unless partial
// values are allowed, is accepted before its own hook would run.
FastResult object_path(const SpecEngine& e, PyObject* value, const ApplyOptions& opts) noexcept {
  if (!leaf_eligible(e)) return FastResult::Decline;
  Ref accepted;
  if (funnel::object_accept(e.value_type.get(), value, opts.allow_partial, accepted) < 0)
    return FastResult::Error;
  return accepted ? FastResult::Accept : FastResult::Decline;
}

}  // namespace

FastResult fast_path(const SpecEngine& e, PyObject*, PyObject* value,
                     const ApplyOptions& opts) noexcept {
  switch (e.kind.tag()) {
    case KindTag::Bool:
    case KindTag::Any:
      return exact_type_path(e, value);
    case KindTag::Str:
      return e.kind.get_if<kind::Str>()->regex ? constrained_path(e, value, opts)
                                               : exact_type_path(e, value);
    case KindTag::Number: {
      const kind::Number& n = *e.kind.get_if<kind::Number>();
      return n.min_value || n.max_value ? constrained_path(e, value, opts) : exact_type_path(e, value);
    }
    case KindTag::Enum:
      return constrained_path(e, value, opts);
    // Container, dict, union dispatch and object accept paths plug in here;
    // until they land these kinds always take the full pipeline.
    case KindTag::List:
    case KindTag::Tuple:
    case KindTag::Dict:
    case KindTag::Union:
      return FastResult::Decline;
    case KindTag::Object:
      return object_path(e, value, opts);
    case KindTag::Type:
    case KindTag::Callable:
      return FastResult::Decline;  // no fast path for these kinds
  }
  return FastResult::Decline;
}

}  // namespace vn::typing::value_spec
