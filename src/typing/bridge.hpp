// The typing bridge and the other set-once cells through which the host
// package hands its Python objects to the native core.
#pragma once
#include <Python.h>

#include "../set_once.hpp"

namespace vn::typing {

// Slot indices of the 29-slot record, in installer keyword order; slot 20
// is the shared empty frozenset made by the installer itself.
enum BridgeSlot : int {
  kMissingValue, kMissingType, kFrozenPlaceholder, kFastApplyInfoCls, kUnionCls, kToJson,
  kFromJson, kCallableEq, kValueSpecCls, kFieldCls, kKeySpecCls, kObjectCls, kIsSubclass,
  kIsInstance, kIsGeneric, kIsTypeddict, kTypeDisplayName, kMakeForwardRef, kRawTextCls,
  kForwardRefCls, kEmptyFrozenset, kTopologyMerge, kMakeFieldMergeFn, kRegisterForwardRefTarget,
  kDefaultWithoutApply, kCreateSchema, kStrKeyCls, kFunctorCls, kCallableValidate,
  kBridgeSlots
};

struct TypingBridge {
  PyObject* slots[kBridgeSlots] = {};
  ~TypingBridge();
  PyObject* operator[](BridgeSlot s) const noexcept { return slots[s]; }
};

// The installed bridge, or nullptr with the internal error "typing bridge not installed".
const TypingBridge* bridge() noexcept;
// The installed bridge or nullptr, without setting an error.
const TypingBridge* bridge_if_installed() noexcept;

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
