// Module entry: a multi-phase definition whose single exec step registers
// the whole surface in a fixed order.
#include <Python.h>

#include "bind_claim.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "flags.hpp"
#include "ref.hpp"
#include "registry.hpp"
#include "symbolic/bind_claims.hpp"
#include "symbolic/give_back.hpp"
#include "symbolic/node_kinds.hpp"
#include "symbolic/object/construct_hooks.hpp"
#include "topology/missing.hpp"
#include "typing/bridge.hpp"

namespace vn {

namespace {

// The symbolic side's partiality probe and its wrap-node builder.
typing::PartialProbeFn sym_partial_probe_fn() noexcept { return symbolic::object::construct_hooks::sym_partial_native; }
typing::WrapEmitFn wrap_node_builder_fn() noexcept { return symbolic::emit_wrap_node; }

PyObject* abi_tuple() noexcept { return Py_BuildValue("(ii)", 0, 0); }

PyObject* abi_version(PyObject*, PyObject*) { return abi_tuple(); }

PyMethodDef kAbiDef[] = {
    noargs_def<abi_version>("abi_version",
                            "abi_version()\n--\n\nReturn the native core ABI version `(major, minor)`."),
    {nullptr, nullptr, 0, nullptr},
};

int add_abi(PyObject* m) noexcept {
  if (PyModule_AddFunctions(m, kAbiDef) < 0) return -1;
  return PyModule_Add(m, "__abi__", abi_tuple());
}

using Step = int (*)(PyObject*) noexcept;

const Step kSteps[] = {
    add_abi,
    topology::register_keypath,
    topology::register_keypath_set,
    topology::register_missing_class,
    topology::register_missing_singleton_fn,
    formatting::register_format,
    formatting::register_kvlist,
    formatting::register_isolation,
    formatting::init_format_fn,
    register_key_specs,
    typing::register_installers,
    register_typing_classes,
    symbolic::sym_dict::add_to,
    symbolic::register_functions,
    symbolic::sym_list::add_to,
    symbolic::object::register_module,
    flags::register_module,
    register_kernel,
};

constexpr const char* kMainInterpreterOnly =
    "module vorn_core._native does not support loading in subinterpreters";

int exec_module(PyObject* m) {
  // The set-once cells are process-wide, and hold the main interpreter's
  // objects. The slot below refuses isolated subinterpreters only; a legacy
  // one (sharing the main GIL) is refused here, before any cell is touched.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, kMainInterpreterOnly);
    return -1;
  }
  if (!PyModule_Check(m)) {
    PyErr_SetString(PyExc_TypeError, "module exec step needs a module object");
    return -1;
  }
  // The internal-error class must exist before any step can raise it.
  if (!internal_error_type()) return -1;
  typing::offer_partial_probe(sym_partial_probe_fn());
  typing::offer_wrap_emit(wrap_node_builder_fn());
  bind_claim::offer(symbolic::bind_claim_ops());
  if (bind_claim::watch_forks() < 0) return -1;
  bind_claim::offer_apply_over(symbolic::adopt::apply_over);
  for (Step step : kSteps) {
    if (step(m) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Set-once cells hold objects of the first interpreter for the process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The start of the hot text (this unit is linked first): it begins on a
// page, and the hot functions after this pad 0xe60 bytes into it. There
// the constructs and notified writes share the fewest cache sets with the
// interpreter's own loop; at the page's start a fresh dict node missed the
// instruction cache three times as often and ran a fifth slower. A pad
// rather than an alignment of the first hot function: only the start of a
// page keeps the sets whatever the cold text before it gains or loses.
[[gnu::hot, gnu::aligned(4096), gnu::used, gnu::naked]] void hot_text_start() { asm(".skip 0xe60, 0xcc"); }

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace vn

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&vn::kModuleDef); }
