// The apply pipeline's fast paths, tried once the container rule on the
// child transform is set: accept a value that already satisfies the
// spec without running the rest of the pipeline. A fast path never converts
// or changes the value.
#include "../../../hold.hpp"
#include "../../bridge.hpp"
#include "../leaf_probes.hpp"
#include "../../root.hpp"
#include "../messages.hpp"
#include "../util.hpp"
#include "container_fast.hpp"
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
  if (object_accept(e.value_type.get(), value, opts.allow_partial, accepted) < 0)
    return FastResult::Error;
  return accepted ? FastResult::Accept : FastResult::Decline;
}

// A union settles a value whose exact class maps to a candidate that
// accepts that class unchanged. The map is read from the spec object's own
// engine under a short shared hold.
FastResult union_path(const SpecEngine& e, PyObject* spec_object, PyObject* value) noexcept {
  const kind::Union& u = *e.kind.get_if<kind::Union>();
  if (e.frozen || e.transform || !u.candidate_type_map || !spec_object || !is_native_spec(spec_object))
    return FastResult::Decline;
  SpecObject* s = as_spec(spec_object);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return FastResult::Error;
  const kind::Union* own = s->engine.kind.get_if<kind::Union>();
  if (!own || !own->candidate_type_map) return FastResult::Decline;
  PyObject* map = own->candidate_type_map.get();
  if (!PyDict_Check(map)) {
    PyErr_Format(PyExc_TypeError, msg::kTypeMapNotDict, Py_TYPE(map)->tp_name);
    return FastResult::Error;
  }
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(map, reinterpret_cast<PyObject*>(Py_TYPE(value)), &found);
  Ref candidate = Ref::steal(found);
  if (r <= 0) return r < 0 ? FastResult::Error : FastResult::Decline;
  Ref leaf;
  if (spec_exact_leaf_type(candidate.get(), leaf) < 0) return FastResult::Error;
  return leaf ? FastResult::Accept : FastResult::Decline;
}

FastResult from_container(int r, const Ref& out) noexcept {
  return r < 0 ? FastResult::Error : (out ? FastResult::Accept : FastResult::Decline);
}

}  // namespace

FastResult fast_path(const SpecEngine& e, PyObject* spec_object, PyObject* value,
                     const ApplyOptions& opts) noexcept {
  // None on a noneable spec: what the None rule returns, without the path text.
  if (value == Py_None && e.is_noneable && !e.frozen && !e.transform) return FastResult::Accept;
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
    case KindTag::List:
    case KindTag::Tuple: {
      Ref out;
      PyObject* t = opts.child_transform;
      return from_container(container_fast_path(e, value, t, t == nullptr, opts.inplace, out), out);
    }
    case KindTag::Dict: {
      Ref out;
      PyObject* t = opts.child_transform;
      return from_container(dict_fast_path(e, value, t, t == nullptr, opts.inplace, out), out);
    }
    case KindTag::Union:
      return union_path(e, spec_object, value);
    case KindTag::Object:
      return object_path(e, value, opts);
    case KindTag::Type:
    case KindTag::Callable:
      return FastResult::Decline;  // no fast path for these kinds
  }
  return FastResult::Decline;
}

}  // namespace vn::typing::value_spec
