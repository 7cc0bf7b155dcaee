// The default fill shared by the dict's formalization, the object's
// compiled fill and the object's missing-value write.
#include "default_fill.hpp"

#include "../names.hpp"
#include "../ref.hpp"
#include "../typing/value_spec/base.hpp"

namespace vn::symbolic::default_fill {

PyObject* hand_out(PyObject* stored) noexcept { return typing::value_spec::copy_default_value(stored, nullptr); }

PyObject* field_default(PyObject* field) noexcept {
  Ref stored = Ref::steal(get_attr(field, Name::default_value));
  return stored ? hand_out(stored.get()) : nullptr;
}

}  // namespace vn::symbolic::default_fill
