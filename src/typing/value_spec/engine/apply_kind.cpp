// The per-kind application: the one dispatch that carries a spec into the
// value's children, after the type check and before the value checks.
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../root.hpp"
#include "../class_messages.hpp"
#include "../messages.hpp"
#include "helpers.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// An Object spec refuses a partially bound object unless partial values
// are allowed.
PyObject* apply_object(PyObject* value, const ApplyOptions& opts, PyObject* path_text) noexcept {
  // The probe answers 1, 0 or -1. A 0 settles the value without the sym_partial lookup below, and
  // so does allow_partial.
  int maybe_partial = is_maybe_partial(value);
  if (maybe_partial < 0) return nullptr;
  if (opts.allow_partial || !maybe_partial) return Py_NewRef(value);
  Ref flag = Ref::steal(get_attr(value, Name::sym_partial));
  // A failed lookup and a failed truth test both end as -1, so either error reaches the caller as
  // it was raised.
  int partial = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (partial < 0) return nullptr;
  if (!partial) return Py_NewRef(value);
  return raise_on_path(PyExc_ValueError, PyUnicode_FromFormat(msg::kObjectNotBound, value), path_text);
}

}  // namespace

// Returns a new reference, or null with an exception set. The result need not be `value` itself: a
// tuple is always rebuilt, and an exact list is copied unless opts.inplace is set.
PyObject* SpecEngine::apply_kind(PyObject* value, const ApplyOptions& opts,
                                 PyObject* path_text) const noexcept {
  switch (kind.tag()) {
    case KindTag::Object:
      return apply_object(value, opts, path_text);
    case KindTag::List:
      return apply_list(*kind.get_if<kind::List>(), value, opts);
    case KindTag::Tuple:
      return apply_tuple(*this, *kind.get_if<kind::Tuple>(), value, opts, path_text);
    case KindTag::Union:
      return apply_union(*this, *kind.get_if<kind::Union>(), value, opts);
    case KindTag::Dict:
      return apply_dict(*kind.get_if<kind::Dict>(), value, opts);
    // These kinds have no children to apply, so the same object goes back with one more reference.
    case KindTag::Bool:
    case KindTag::Str:
    case KindTag::Number:
    case KindTag::Enum:
    case KindTag::Any:
    case KindTag::Type:
    case KindTag::Callable:
      return Py_NewRef(value);
  }
  return Py_NewRef(value);
}

// Applies one entry of a list or dict already held, returning 0 or -1. `opts` is taken by value,
// so dropping the transform here leaves the caller's options alone.
int apply_kind_entry(const SpecEngine& e, PyObject* value, PyObject* key, ApplyOptions opts, Ref* out) noexcept {
  if (const auto* l = e.kind.get_if<kind::List>()) {
    if (!l->auto_wrap) opts.child_transform = nullptr;
    // -1 is both a valid conversion and the error return, so only a pending exception marks
    // failure.
    Py_ssize_t index = PyLong_AsSsize_t(key);
    return index == -1 && PyErr_Occurred() ? -1 : apply_list_entry(*l, value, index, opts, out);
  }
  if (const auto* d = e.kind.get_if<kind::Dict>()) {
    // Without a transform, a dict with an open string key takes the entry loop rather than its
    // schema.
    if (!d->auto_wrap) opts.child_transform = nullptr;
    return apply_dict_entry(*d, value, key, opts);
  }
  return PyErr_Format(internal_error_type(), msg::kNoEntryWalk, "non-container"), -1;
}

}  // namespace vn::typing::value_spec
