// The traverse probes of record types.
#include "gc.hpp"

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "messages.hpp"

namespace vn::kernel::record::gc {

namespace {

// Runs an object's own tp_traverse with a test visitor and hands the outcome to Python. Both
// probes get the function through traverse_of and return nullptr with its error when the type has
// none. One visitor ends the walk at the first reference; the other adds one per call to a counter
// that the probe passes as the argument pointer.
int stop_at_once(PyObject*, void*) { return 1; }

// Returning 0 keeps the traverse going; a nonzero result would end the count early.
int count_visit(PyObject*, void* arg) {
  ++*static_cast<Py_ssize_t*>(arg);
  return 0;
}

traverseproc traverse_of(PyObject* obj) noexcept {
  traverseproc t = Py_TYPE(obj)->tp_traverse;
  if (!t) internal_error(msg::kNoTraverse);
  return t;
}

struct ObjArgs {
  PyObject* obj;
};
constexpr Arg<ObjArgs> kObjArgs[] = {{{"obj", true}, &ObjArgs::obj}};
constexpr Entry<ObjArgs> kShort{"_kernel_probe_short_circuit", kObjArgs, 1};
constexpr Entry<ObjArgs> kVisits{"_kernel_probe_traverse_visits", kObjArgs, 1};

PyObject* short_circuit(PyObject*, ObjArgs& a) {
  traverseproc t = traverse_of(a.obj);
  // A traverse written with Py_VISIT passes on the visitor's 1, while one that reports no
  // reference gives 0.
  return t ? PyLong_FromLong(t(a.obj, stop_at_once, nullptr)) : nullptr;
}

PyObject* traverse_visits(PyObject*, ObjArgs& a) {
  traverseproc t = traverse_of(a.obj);
  if (!t) return nullptr;
  Py_ssize_t n = 0;
  t(a.obj, count_visit, &n);
  return PyLong_FromSsize_t(n);
}

}  // namespace

PyMethodDef probe_short_circuit_def() noexcept {
  return method_def<ObjArgs, kShort, short_circuit>(
      "_kernel_probe_short_circuit", 0, "$module, /",
      "What the object's traverse returns when the visit stops at once.");
}
PyMethodDef probe_traverse_visits_def() noexcept {
  return method_def<ObjArgs, kVisits, traverse_visits>("_kernel_probe_traverse_visits", 0, "$module, /",
                                                       "How many references the object's traverse reports.");
}

}  // namespace vn::kernel::record::gc
