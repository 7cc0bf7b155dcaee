// Direct roads for the field-update construction and the change notification.
#include "fast_calls.hpp"

#include <atomic>

#include "../hot.hpp"
#include "messages.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic::fast_calls {

namespace {

// The interpreter's initialiser slot of a class whose `__init__` is a
// Python function, taken from a class made once for the purpose; nullptr
// with the error set when it cannot be made.
std::atomic<initproc> g_python_init{nullptr};

VN_HOT initproc python_init_slot() noexcept {
  initproc known = g_python_init.load(std::memory_order_acquire);
  if (known) return known;
  Ref code = Ref::steal(Py_CompileString("class Probe:\n    def __init__(self):\n        pass\n", "<vorn_core>",
                                         Py_file_input));
  Ref scope = Ref::steal(code ? PyDict_New() : nullptr);
  if (!scope || PyDict_SetItemString(scope.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(scope.get(), "__name__", Py_None) < 0) {
    return nullptr;
  }
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), scope.get(), scope.get()));
  PyObject* raw = nullptr;
  if (!ran || PyDict_GetItemStringRef(scope.get(), "Probe", &raw) < 0) return nullptr;
  Ref probe = Ref::steal(raw);
  if (!probe || !PyType_Check(probe.get())) return PyErr_SetString(PyExc_SystemError, msg::kInitProbeMissing), nullptr;
  known = reinterpret_cast<PyTypeObject*>(probe.get())->tp_init;
  g_python_init.store(known, std::memory_order_release);
  return known;
}

// The Python `__init__` function that `type.__call__` on `cls` would end
// in after `object.__new__`: set in `init` when the class is of that kind
// (1), 0 when it is not, -1 with the error set.
VN_HOT int plain_python_init(PyObject* cls, Ref& init) noexcept {
  if (!PyType_CheckExact(cls)) return 0;
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || (t->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return 0;
  if (t->tp_new != PyBaseObject_Type.tp_new || !t->tp_alloc) return 0;
  initproc slot = python_init_slot();
  if (!slot) return -1;
  if (t->tp_init != slot) return 0;
  PyObject* name = interned(Name::dunder_init);
  if (!name) return -1;
  init = Ref::steal(_PyType_LookupRef(t, name));
  return init && PyFunction_Check(init.get()) ? 1 : 0;
}

constexpr size_t kMaxArgs = 8;

}  // namespace

VN_HOT PyObject* new_instance(PyObject* cls, PyObject* const* args, size_t nargs) noexcept {
  Ref init;
  int plain = nargs < kMaxArgs ? plain_python_init(cls, init) : 0;
  if (plain <= 0) return plain < 0 ? nullptr : PyObject_Vectorcall(cls, args, nargs, nullptr);
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  Ref self = Ref::steal(t->tp_alloc(t, 0));
  if (!self) return nullptr;
  // Slot 0 is scratch space the callee may use for a bound receiver.
  PyObject* stack[kMaxArgs + 1];
  stack[1] = self.get();
  for (size_t i = 0; i < nargs; ++i) stack[i + 2] = args[i];
  Ref r = Ref::steal(PyObject_Vectorcall(init.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return nullptr;
  if (r.get() != Py_None) return PyErr_Format(PyExc_TypeError, msg::kInitReturnedValue, Py_TYPE(r.get())->tp_name);
  return self.release();
}

VN_HOT PyObject* call_method(PyObject* node, Name n, PyObject* arg) noexcept {
  PyObject* name = interned(n);
  if (!name) return nullptr;
  PyTypeObject* t = Py_TYPE(node);
  getattrofunc dict_read = dict_getattro();
  bool generic = t->tp_getattro == PyObject_GenericGetAttr || (dict_read && t->tp_getattro == dict_read);
  if (!generic) return PyObject_CallMethodOneArg(node, name, arg);
  Ref fn = Ref::steal(_PyType_LookupRef(t, name));
  if (!fn || !PyFunction_Check(fn.get())) return PyObject_CallMethodOneArg(node, name, arg);
  // A function is no data descriptor: an instance attribute shadows it.
  // Inline instance values are seen through their dict, made on first use;
  // when it cannot be made, the generic call reads them in place.
  PyObject** slot = _PyObject_GetDictPtr(node);
  if (!slot && (t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return PyObject_CallMethodOneArg(node, name, arg);
  // An empty dict holds no instance attribute: no lookup.
  if (slot && *slot && PyDict_GET_SIZE(*slot) > 0) {
    Ref dict = Ref::borrow(*slot);
    PyObject* own = nullptr;
    int found = PyDict_GetItemRef(dict.get(), name, &own);
    if (found < 0) return nullptr;
    if (found) {
      Ref held = Ref::steal(own);
      return PyObject_CallOneArg(own, arg);
    }
  }
  PyObject* stack[] = {nullptr, node, arg};
  return PyObject_Vectorcall(fn.get(), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace vn::symbolic::fast_calls
