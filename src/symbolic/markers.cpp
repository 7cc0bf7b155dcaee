// The capability markers over a value's class.
#include "markers.hpp"

#include "../errors.hpp"
#include "../names.hpp"
#include "../ref.hpp"

namespace vn::symbolic::markers {

int is_symbolic(PyObject* v) noexcept { return is_fixed_builtin(v) ? 0 : type_has_attr(v, Name::sym_clone); }

int is_inferential(PyObject* v) noexcept {
  if (is_fixed_builtin(v)) return 0;
  return type_has_attr(v, Name::infer);
}

int is_reference_like(PyObject* v) noexcept {
  int r = is_inferential(v);
  if (r != 0 || is_fixed_builtin(v)) return r;
  return type_has_attr(v, Name::reference_paths);
}

int is_topology_aware(PyObject* v) noexcept { return is_fixed_builtin(v) ? 0 : type_has_attr(v, Name::topo_setpath); }

int inferential_needs_topo(PyObject* v) noexcept {
  Ref fn;
  int has = type_has_attr(v, Name::needs_topo, &fn);
  if (has <= 0) return has < 0 ? -1 : 1;
  Ref r = Ref::steal(PyObject_CallOneArg(fn.get(), v));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int child_enable_topo(PyObject* v) noexcept {
  Ref flag = Ref::steal(get_attr(v, Name::enable_topo));
  if (!flag) return swallow_error() ? 1 : -1;
  return flag.get() != Py_False;
}

}  // namespace vn::symbolic::markers
