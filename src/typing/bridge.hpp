// The typing bridge and the other set-once cells through which the host
// package hands its Python objects to the native core.
#pragma once
#include <Python.h>

#include "../host_bridge.hpp"
#include "../set_once.hpp"
#include "messages.hpp"

namespace vn::typing {

// The typing bridge, in installer keyword order; the shared empty frozenset
// sits between `forward_ref_cls` and `topology_merge`.
#define VN_TYPING_BRIDGE(HANDLE, MADE)                                                             \
  HANDLE(missing_value) HANDLE(missing_type) HANDLE(frozen_placeholder) HANDLE(fast_apply_info_cls) \
  HANDLE(union_cls) HANDLE(to_json) HANDLE(from_json) HANDLE(callable_eq) HANDLE(value_spec_cls)   \
  HANDLE(field_cls) HANDLE(key_spec_cls) HANDLE(object_cls) HANDLE(is_subclass) HANDLE(is_instance) \
  HANDLE(is_generic) HANDLE(is_typeddict) HANDLE(type_display_name) HANDLE(make_forward_ref)      \
  HANDLE(raw_text_cls) HANDLE(forward_ref_cls) MADE(empty_frozenset) HANDLE(topology_merge)         \
  HANDLE(make_field_merge_fn) HANDLE(register_forward_ref_target) HANDLE(default_without_apply)    \
  HANDLE(create_schema) HANDLE(str_key_cls) HANDLE(functor_cls) HANDLE(callable_validate)

VN_BRIDGE_RECORD(TypingBridge, VN_TYPING_BRIDGE);
using BridgeSlot = TypingBridge::Slot;

// Checks `missing_type` and makes the empty frozenset.
int complete_typing_bridge(TypingBridge& rec) noexcept;

inline constexpr BridgeInfo kTypingBridgeInfo{
    "_install_typing_bridge", "Hand the host package's typing objects to the native core (first call wins).",
    msg::kTypingBridgeMissing};
using TypingBridgeCell = HostBridge<TypingBridge, kTypingBridgeInfo, complete_typing_bridge>;

// The installed bridge, or nullptr with the internal error "typing bridge not installed".
inline const TypingBridge* bridge() noexcept { return TypingBridgeCell::get(); }
// The installed bridge or nullptr, without setting an error.
inline const TypingBridge* bridge_if_installed() noexcept { return TypingBridgeCell::if_installed(); }

// The other cells (borrowed; nullptr while empty, no error set).
PyObject* json_schema_fn() noexcept;
PyObject* field_from_annotation_fn() noexcept;
PyObject* symbolic_container_types() noexcept;  // tuple (dict class, list class)

// Readers that raise the internal error when their cell is empty.
PyObject* require_json_schema_fn() noexcept;
PyObject* require_field_from_annotation_fn() noexcept;

// Native function cells filled by the module's exec step.
enum class Tri { Error = -1, False = 0, True = 1, Undecided = 2 };
using PartialProbeFn = Tri (*)(PyObject*);
// builder(container class, value, value spec, allow_partial, path): a new
// symbolic node, or nullptr with the error set.
using WrapEmitFn = PyObject* (*)(PyObject* container_cls, PyObject* value, PyObject* value_spec,
                                 bool allow_partial, PyObject* path);
void offer_partial_probe(PartialProbeFn fn) noexcept;
void offer_wrap_emit(WrapEmitFn fn) noexcept;
PartialProbeFn partial_probe() noexcept;
WrapEmitFn wrap_emit() noexcept;

// Adds the four typing installers, in order.
int register_installers(PyObject* module) noexcept;

}  // namespace vn::typing
