// The reference counts of the give-back's holders: native nodes' parents
// and the frames of a failure's traceback.
#include "held_refs.hpp"

#include <algorithm>

#include "../errors.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "../ref.hpp"
#include "../set_once.hpp"
#include "adopt.hpp"

namespace vn::symbolic::adopt {

namespace {

// The parent `node` holds itself: in its native state, or as the entry
// `_topo_parent` of its instance dict. 1 with `out` set (maybe empty), 0
// for a node that holds none it can show, -1.
int held_parent(PyObject* node, Ref& out) noexcept {
  ChildState st = ChildState::without_path();
  int native = native_child_state(node, st);
  if (native > 0) out = std::move(st.parent);
  if (native == 0) native = object_held_parent(node, out);
  if (native != 0) return native;
  PyTypeObject* t = Py_TYPE(node);
  if (!(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset == 0) return 0;
  Ref dict = Ref::steal(PyObject_GenericGetDict(node, nullptr));
  if (dict && !PyDict_Check(dict.get())) return 0;
  PyObject* name = dict ? interned(Name::_topo_parent) : nullptr;
  PyObject* found = nullptr;
  int r = name ? PyDict_GetItemRef(dict.get(), name, &found) : -1;
  if (r < 0) return swallow_error() ? 0 : -1;
  out = Ref::steal(found);
  return r;
}

struct Counting {
  PyObject* target;
  Py_ssize_t n = 0;
};

int count_visit(PyObject* o, void* arg) noexcept {
  auto* c = static_cast<Counting*>(arg);
  c->n += o == c->target;
  return 0;
}

// Bounds of the walk over a failure's chain: an attribution it gives up
// counts low, which is safe.
constexpr int kMaxChain = 64;
constexpr int kMaxFrames = 4096;

}  // namespace

Py_ssize_t parented_by(const std::vector<PyObject*>& nodes, PyObject* parent) noexcept {
  Py_ssize_t n = 0;
  for (PyObject* node : nodes) {
    int r = parented_by(node, parent);
    if (r < 0) return -1;
    n += r;
  }
  return n;
}

int parented_by(PyObject* node, PyObject* parent) noexcept {
  Ref up;
  int r = held_parent(node, up);
  if (r < 0 && !swallow_error()) return -1;
  return r > 0 && up.get() == parent;
}

Py_ssize_t traceback_refs(PyObject* exc, PyObject* obj) noexcept {
  Counting c{obj};
  std::vector<PyObject*> frames;  // borrowed: the tracebacks hold them
  PyObject* e = exc;
  for (int chain = 0; e && PyExceptionInstance_Check(e) && chain < kMaxChain; ++chain) {
    PyObject* tb = reinterpret_cast<PyBaseExceptionObject*>(e)->traceback;
    for (int steps = 0; tb && PyTraceBack_Check(tb) && steps < kMaxFrames; ++steps) {
      auto* t = reinterpret_cast<PyTracebackObject*>(tb);
      auto* f = reinterpret_cast<PyObject*>(t->tb_frame);
      if (f && std::find(frames.begin(), frames.end(), f) == frames.end()) {
        if (!try_push_back(frames, f)) return PyErr_Clear(), c.n;
        Py_TYPE(f)->tp_traverse(f, count_visit, &c);
      }
      tb = reinterpret_cast<PyObject*>(t->tb_next);
    }
    e = reinterpret_cast<PyBaseExceptionObject*>(e)->context;
  }
  return c.n;
}

namespace {

// The collector's `gc.collect`, looked up once.
SetOnceObj g_collect;

PyObject* gc_collect() noexcept {
  if (PyObject* f = g_collect.get()) return f;
  Ref f = Ref::steal(PyImport_ImportModuleAttrString("gc", "collect"));
  return f ? g_collect.offer(std::move(f)) : nullptr;
}

}  // namespace

int collect_young() noexcept {
  if (!PyGC_IsEnabled()) return 0;
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* collect = gc_collect();
  // Generation 0: a small int, which the interpreter keeps.
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref done = Ref::steal(collect && zero ? PyObject_CallOneArg(collect, zero.get()) : nullptr);
  int ran = done || swallow_error() ? 1 : -1;
  if (ran < 0) {
    Py_XDECREF(pending);
    return -1;
  }
  PyErr_SetRaisedException(pending);
  return 1;
}

}  // namespace vn::symbolic::adopt
