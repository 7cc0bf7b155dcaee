// The copy behind the default fill of the dict's formalization, the
// object's compiled fill and the object's missing-value write.
#include "default_fill.hpp"

#include "../ref.hpp"
#include "../typing/value_spec/base.hpp"

namespace vn::symbolic::default_fill {

PyObject* hand_out_taking(PyObject* taken) noexcept {
  Ref stored = Ref::steal(taken);
  return typing::value_spec::copy_default_value(stored.get(), nullptr);
}

}  // namespace vn::symbolic::default_fill
