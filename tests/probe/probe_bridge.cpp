// Test-only bridge and wide entry of the probe module: a bridge declared
// through the bridge list (handles around a made slot, a completion that can
// refuse), and an entry with more parameters than a plan word of 32 bits holds.
#include <Python.h>

#include "entry.hpp"
#include "host_bridge.hpp"
#include "ref.hpp"

namespace vn::probe {

namespace {

// --- the probe bridge ---------------------------------------------------------------

#define VN_PROBE_BRIDGE(HANDLE, MADE) HANDLE(first) HANDLE(second) MADE(pair) HANDLE(third)

VN_BRIDGE_RECORD(ProbeBridge, VN_PROBE_BRIDGE);

// `pair` is (first, second); a `first` of None is refused.
int complete_probe_bridge(ProbeBridge& rec) noexcept {
  if (rec.first() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "first must not be None");
    return -1;
  }
  rec.slots[static_cast<size_t>(ProbeBridge::Slot::pair)] = Ref::steal(PyTuple_Pack(2, rec.first(), rec.second()));
  return rec.pair() ? 0 : -1;
}

constexpr BridgeInfo kProbeBridgeInfo{"_install_probe_bridge", "Install the probe bridge (first call wins).",
                                      "probe bridge not installed"};
using ProbeBridgeCell = HostBridge<ProbeBridge, kProbeBridgeInfo, complete_probe_bridge>;

// {slot name: object} of the installed bridge, every slot in slot order.
PyObject* probe_bridge_slots(PyObject*, PyObject*) {
  const ProbeBridge* br = ProbeBridgeCell::get();
  if (!br) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (int i = 0; i < static_cast<int>(ProbeBridge::Slot::kCount); ++i) {
    auto s = static_cast<ProbeBridge::Slot>(i);
    if (PyDict_SetItemString(d.get(), ProbeBridge::name_of(s), (*br)[s]) < 0) return nullptr;
  }
  return d.release();
}

// --- the wide entry -------------------------------------------------------------------

// Forty parameters: p0 to p2 required, p3 to p19 positional or keyword, the
// rest keyword-only; p7 and p39 bind None as absent.
#define VN_WIDE(X)                                                                                 \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) \
  X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33)   \
  X(34) X(35) X(36) X(37) X(38) X(39)

struct WideArgs {
#define VN_WIDE_FIELD(i) PyObject* p##i;
  VN_WIDE(VN_WIDE_FIELD)
#undef VN_WIDE_FIELD
};

constexpr Param wide_param(const char* name, int i) {
  bool none_absent = i == 7 || i == 39;
  return {name, i < 3, i < 3 ? nullptr : "None", none_absent};
}

constexpr Arg<WideArgs> kWideArgs[] = {
#define VN_WIDE_ARG(i) {wide_param("p" #i, i), &WideArgs::p##i},
    VN_WIDE(VN_WIDE_ARG)
#undef VN_WIDE_ARG
};
constexpr Entry<WideArgs> kWide{"wide_entry", kWideArgs, 20};

// The bound arguments as a tuple, Ellipsis for an absent one.
PyObject* wide_entry(PyObject*, WideArgs& a) {
  const auto* fields = reinterpret_cast<PyObject* const*>(&a);
  constexpr Py_ssize_t n = sizeof(WideArgs) / sizeof(PyObject*);
  Ref t = Ref::steal(PyTuple_New(n));
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(fields[i] ? fields[i] : Py_Ellipsis));
  return t.release();
}

PyMethodDef kMethods[] = {
    ProbeBridgeCell::method_def(),
    {"probe_bridge_slots", probe_bridge_slots, METH_NOARGS, nullptr},
    method_def<WideArgs, kWide, wide_entry>("wide_entry", 0, "$module", "Bind forty parameters."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_bridge(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::probe
