// The record kernel's module functions, added after every other
// registration of the module, in their fixed order.
#include "../registry.hpp"
#include "record/cells.hpp"
#include "record/gc.hpp"
#include "record/heap_type.hpp"
#include "tp_slots.hpp"

namespace vn {

namespace {

namespace rec = kernel::record;
namespace slots = kernel::tp_slots;

using DefFn = PyMethodDef (*)() noexcept;

constexpr DefFn kOrder[] = {
    rec::heap_type::topology_reserved_def,
    rec::cells::node_get_def,
    rec::cells::node_set_def,
    rec::cells::node_set_if_absent_def,
    slots::probe_type_layout_def,
    slots::roundtrip_tp_init_def,
    slots::install_tp_init_def,
    slots::install_record_tp_init_def,
    slots::install_tp_getattro_def,
    slots::install_tp_getattro_fast_def,
    slots::install_record_tp_getattro_def,
    slots::tp_getattro_is_native_def,
    slots::tp_getattro_is_fast_def,
    rec::heap_type::make_record_def,
    rec::heap_type::make_record_subtype_def,
    rec::heap_type::set_enable_topo_def,
    rec::heap_type::set_field_kinds_def,
    rec::heap_type::record_layout_def,
    slots::is_inferential_def,
    slots::generic_getattr_def,
    slots::generic_setattr_def,
    slots::generic_delattr_def,
    rec::gc::probe_short_circuit_def,
    rec::gc::probe_traverse_visits_def,
};
constexpr size_t kCount = sizeof(kOrder) / sizeof(kOrder[0]);

}  // namespace

int register_kernel(PyObject* module) noexcept {
  static PyMethodDef methods[kCount + 1] = {};
  if (!methods[0].ml_name) {
    for (size_t i = 0; i < kCount; ++i) methods[i] = kOrder[i]();
  }
  return PyModule_AddFunctions(module, methods);
}

}  // namespace vn
