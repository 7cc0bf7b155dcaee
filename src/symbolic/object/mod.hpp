// The object bridge (the host's symbolic-object handles, set once at
// import), the registration of the object classes and functions, and the
// small operations several object parts share.
#pragma once
#include <Python.h>

#include "../../host_bridge.hpp"
#include "../../names.hpp"
#include "../../ref.hpp"
#include "messages.hpp"

namespace vn::symbolic::object {

#define VN_OBJECT_BRIDGE(HANDLE, MADE)                                                                   \
  HANDLE(dict_cls) HANDLE(symbolic_mode_error) HANDLE(keypath_cls) HANDLE(empty_key_path)                 \
  HANDLE(origin_cls) HANDLE(auto_plural) HANDLE(comma_delimited_str) HANDLE(seed_non_symbolic_fields)    \
  HANDLE(clone_non_symbolic_fields) HANDLE(symbolic_transform_fn) HANDLE(missing_value)                  \
  HANDLE(copy_default) HANDLE(cooperative_init) HANDLE(needs_cooperative_init) HANDLE(message_on_path)   \
  HANDLE(write_permission_error) HANDLE(prepare_construct_error) HANDLE(default_on_topo_parent_change)   \
  HANDLE(default_update_children_paths) HANDLE(default_on_topo_path_change)                              \
  HANDLE(default_sym_missing_code) HANDLE(default_sym_puresymbolic_prop) HANDLE(default_sym_values)      \
  HANDLE(is_pure_symbolic)

VN_BRIDGE_RECORD(ObjectBridge, VN_OBJECT_BRIDGE);

inline constexpr BridgeInfo kObjectBridgeInfo{
    "_install_object_bridge", "Hand the host package's symbolic-object handles to the native core (first call wins).",
    msg::kBridgeMissing};
using ObjectBridgeCell = HostBridge<ObjectBridge, kObjectBridgeInfo>;

// The installed bridge, or nullptr with the internal error "object bridge not installed".
inline const ObjectBridge* bridge() noexcept { return ObjectBridgeCell::get(); }

// Offers the shared node code, the to-JSON walk and the kernel what they
// call of the object, then adds the object classes and functions in their
// fixed order; 0 or -1.
int register_module(PyObject* module) noexcept;
// Offers the to-JSON walk the object and record roads (json_walk.cpp).
void offer_json_roads() noexcept;

// The topology gate of a container: 0 when `enabled`, else -1 with the
// host's symbolic-mode error for the operation `op` on `node`.
int require_topo(PyObject* node, bool enabled, const char* op) noexcept;

// Positional arguments of a native initialiser go to the class's Python
// `__init__`, which is expected to raise: 0 when nothing was deferred,
// -1 with the error set otherwise.
int defer_positional_to_python_init(PyObject* self, PyObject* args, PyObject* kwargs, const char* label) noexcept;

// Removes `key` from `kwargs` (a dict): 1 with the value in `out`, 0 when
// absent, -1 with the error set.
int pop_kw(PyObject* kwargs, PyObject* key, Ref& out) noexcept;
// A construction option out of `kwargs`: absent leaves `out` alone, and
// with `none_is_absent` a None counts as absent. 0, or -1.
int pop_option(PyObject* kwargs, Name name, bool none_is_absent, Ref& out) noexcept;

// 0 when `value` may sit in a field of a `topo=False` class, -1 with the
// symbolic-mode error (or the error of a test) otherwise.
int refuse_tree_walking_inferential(PyObject* inst, PyObject* key, PyObject* value) noexcept;
// The same test over every (key, value) of the dict `values`, in order.
int refuse_tree_walking_inferentials(PyObject* inst, PyObject* values) noexcept;

// Raises the symbolic-mode error for an inferential field `key` of `inst`'s
// `topo=False` class; always returns nullptr.
PyObject* record_inferential_sym_false_err(PyObject* inst, PyObject* key) noexcept;

}  // namespace vn::symbolic::object
