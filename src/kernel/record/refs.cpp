// The kernel's inferential test and the tree-need test of inferential values.
#include "refs.hpp"

#include "../../names.hpp"
#include "../../ref.hpp"
#include "../../typing/funnel/spec_probes.hpp"

namespace vn::kernel::refs {

// Tests values for the infer attribute and for their need of a tree. The first test hides a failed
// name lookup as false, while the other two return -1 so that callers can pass the error on.
bool is_inferential(PyObject* value) noexcept {
  PyObject* name = interned(Name::infer);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  PyObject* found = _PyType_LookupRef(Py_TYPE(value), name);
  Py_XDECREF(found);
  return found != nullptr;
}

int marker_is_inferential(PyObject* value) noexcept {
  if (typing::funnel::is_scalar_value(value)) return 0;
  return type_has_attr(value, Name::infer);
}

int inferential_needs_topo(PyObject* value) noexcept {
  Ref fn;
  int has = type_has_attr(value, Name::needs_topo, &fn);
  // A type without the attribute counts as needing the tree.
  if (has <= 0) return has < 0 ? -1 : 1;
  Ref r = Ref::steal(PyObject_CallOneArg(fn.get(), value));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace vn::kernel::refs
