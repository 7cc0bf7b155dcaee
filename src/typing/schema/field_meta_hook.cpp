#include "field_meta_hook.hpp"

#include "../../ref.hpp"

namespace vn::typing::schema {

int drop_field_classifications(PyObject* fields) noexcept {
  Ref values = Ref::steal(PyDict_Values(fields));
  if (!values) return -1;
  // Native fields do not cache a classification yet: nothing to drop.
  return 0;
}

}  // namespace vn::typing::schema
