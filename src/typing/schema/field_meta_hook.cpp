// The schema's link to the per-field classification cached for the funnel.
#include "field_meta_hook.hpp"

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "../field.hpp"

namespace vn::typing::schema {

int drop_field_classifications(PyObject* fields) noexcept {
  Ref values = Ref::steal(PyDict_Values(fields));
  if (!values) return -1;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.get()); i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(values.get(), i);
    if (!field::is_field(v)) continue;
    SharedHold h(field::as_field(v)->hold, HoldPolicy::Internal);
    if (!h) return -1;
    field::invalidate_meta(v);
  }
  return 0;
}

}  // namespace vn::typing::schema
