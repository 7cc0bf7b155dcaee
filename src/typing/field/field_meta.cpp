// The classification cache of a native Field: served from the cache, or
// built with no lock and no hold kept and then stored (the last store wins).
#include "../../hold.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "internal.hpp"
#include "meta.hpp"

namespace vn::typing::field {

namespace {

using detail::hold_of;
using detail::state_of;

// The cached record (may be empty) under a shared hold; false on a conflict.
bool cached(PyObject* field, FieldMetaPtr& out) noexcept {
  SharedHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return false;
  out = as_field(field)->meta.get();
  return true;
}

bool store(PyObject* field, FieldMetaPtr meta) noexcept {
  SharedHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return false;
  as_field(field)->meta.set(std::move(meta));
  return true;
}

FieldMetaPtr build(PyObject* field) noexcept {
  Ref key_spec, value_spec;
  {
    SharedHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return nullptr;
    key_spec = Ref::borrow(state_of(field).key_spec.get());
    value_spec = Ref::borrow(state_of(field).value_spec.get());
  }
  Ref text = Ref::steal(get_attr(key_spec.get(), Name::const_text));
  if (!text) return nullptr;
  return build_field_meta(text.get(), field, value_spec.get());
}

}  // namespace

VN_HOT FieldMetaPtr field_meta(PyObject* field) noexcept {
  FieldMetaPtr meta;
  if (!cached(field, meta)) return nullptr;
  if (meta) return meta;
  meta = build(field);
  if (!meta || !store(field, meta)) return nullptr;
  return meta;
}

}  // namespace vn::typing::field
