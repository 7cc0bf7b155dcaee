// Copy-on-write ownership of the value spec, copies of a field and the
// delegation of `from_annotation` to the host.
#include <utility>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "internal.hpp"

namespace vn::typing::field {

namespace {

using namespace detail;

PyObject* copy_deepcopy_fn() noexcept {
  Ref copy = Ref::steal(PyImport_ImportModule("copy"));
  return copy ? get_attr(copy.get(), Name::deepcopy) : nullptr;
}

// Replaces the value spec under an exclusive hold; the old spec is released
// after the hold.
int swap_value_spec(PyObject* field, Ref spec) noexcept {
  {
    ExclusiveHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return -1;
    std::swap(state_of(field).value_spec, spec);
  }
  SharedHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return -1;
  invalidate_meta(field);
  return 0;
}

// deepcopy(x, memo) of one reference member.
bool deep(PyObject* deepcopy, PyObject* memo, const Ref& from, Ref& to) noexcept {
  to = Ref::steal(PyObject_CallFunctionObjArgs(deepcopy, from.get(), memo, nullptr));
  return static_cast<bool>(to);
}

// The state `__deepcopy__` builds: the copies of every reference, under a shared hold.
bool deep_state(PyObject* self, PyObject* memo, FieldState& out) noexcept {
  Ref deepcopy = Ref::steal(copy_deepcopy_fn());
  if (!deepcopy) return false;
  SharedHold h(hold_of(self), HoldPolicy::Internal);
  if (!h) return false;
  const FieldState& s = state_of(self);
  PyObject* d = deepcopy.get();
  if (!deep(d, memo, s.key_spec, out.key_spec) || !deep(d, memo, s.value_spec, out.value_spec) ||
      !deep(d, memo, s.description, out.description) || !deep(d, memo, s.origin, out.origin) ||
      !deep(d, memo, s.metadata, out.metadata)) {
    return false;
  }
  out.assign = Ref::borrow(s.assign.get());
  out.take_flags(s);
  return deep(d, memo, s.validator, out.validator) && deep(d, memo, s.alias, out.alias);
}

PyObject* shallow_copy(PyObject* self, HoldPolicy policy) noexcept {
  FieldState s;
  if (!read_state(self, policy, s)) return nullptr;
  return field_from_state(s);
}

}  // namespace

int own_value_spec(PyObject* field) noexcept {
  Ref spec = Ref::steal(value_spec_of(field));
  if (!spec) return -1;
  Ref deepcopy = Ref::steal(copy_deepcopy_fn());
  if (!deepcopy) return -1;
  Ref owned = Ref::steal(PyObject_CallOneArg(deepcopy.get(), spec.get()));
  if (!owned || swap_value_spec(field, std::move(owned)) < 0) return -1;
  as_field(field)->owns_value_spec.store(true);
  return 0;
}

namespace detail {

PyObject* own_value_spec_entry(PyObject* self, PyObject*) {
  if (own_value_spec(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The spec's error comes after the swap: the field keeps the owned copy.
PyObject* materialize_strict_entry(PyObject* self, PyObject*) {
  if (own_value_spec(self) < 0) return nullptr;
  Ref spec = Ref::steal(value_spec_of(self));
  if (!spec) return nullptr;
  Ref r = Ref::steal(call_method(spec.get(), Name::_materialize_strict));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// The copy shares the value spec, so neither field owns it any more.
PyObject* copy_entry(PyObject* self, PyObject*) {
  PyObject* copy = shallow_copy(self, HoldPolicy::Receiver);
  if (copy) as_field(self)->owns_value_spec.store(false);
  return copy;
}

PyObject* deepcopy_entry(PyObject* self, ValueArg& a) {
  PyObject* memo = a.value;
  Ref hit = Ref::steal(deepcopy_memo_hit(memo, self));
  if (hit) return is_field(hit.get()) ? hit.release() : raise_cast_error(hit.get(), "Field");
  if (PyErr_Occurred()) return nullptr;
  // The copy is not marked as owning its value spec: through the memo, the
  // copied spec may be shared with other copies made in the same pass.
  Ref copy = Ref::steal(shallow_copy(self, HoldPolicy::Internal));
  if (!copy || deepcopy_memo_register(memo, self, copy.get()) < 0) return nullptr;
  FieldState s;
  if (!deep_state(self, memo, s)) return nullptr;
  {
    ExclusiveHold h(hold_of(copy.get()), HoldPolicy::Internal);
    if (!h) return nullptr;
    std::swap(state_of(copy.get()), s);
  }
  as_field(copy.get())->meta.clear();
  return copy.release();
}

PyObject* from_annotation_entry(PyObject*, FromAnnotationArgs& a) {
  bool auto_typing = true;
  if (!opt_bool_arg("auto_typing", a.auto_typing, &auto_typing)) return nullptr;
  PyObject* fn = require_field_from_annotation_fn();
  if (!fn) return nullptr;
  PyObject* args[] = {a.key, a.annotation, borrowed_or_none(a.description), borrowed_or_none(a.metadata),
                      auto_typing ? Py_True : Py_False, borrowed_or_none(a.parent_module)};
  return PyObject_Vectorcall(fn, args, 6, nullptr);
}

}  // namespace detail

}  // namespace vn::typing::field
