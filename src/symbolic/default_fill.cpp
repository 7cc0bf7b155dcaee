// The default fill of the dict's formalization and the object's
// missing-value write.
#include "default_fill.hpp"

#include "../names.hpp"
#include "../ref.hpp"
#include "../typing/field.hpp"
#include "../typing/value_spec/base.hpp"
#include "../typing/value_spec/spec_probes.hpp"

namespace vn::symbolic::default_fill {

// Reads a field's default and passes anything but a scalar through the field's value spec to get
// the object handed out.
PyObject* field_default(PyObject* field) noexcept {
  Ref stored = Ref::steal(get_attr(field, Name::default_value));
  // A failed read leaves here too, as null with its error pending.
  if (!stored || typing::value_spec::is_scalar_value(stored.get())) return stored.release();
  // Other field objects are read through their `value` attribute.
  Ref spec = Ref::steal(typing::field::is_field(field) ? typing::field::value_spec_of(field)
                                                       : get_attr(field, Name::value));
  return spec ? typing::value_spec::fill_value(spec.get(), stored.get()) : nullptr;
}

}  // namespace vn::symbolic::default_fill
