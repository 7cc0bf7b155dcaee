// The container bridge: the host package's twelve handles for the symbolic
// containers, set once at import; and the two policies built on it, the
// origin a new container records and the delivery of one field update.
#pragma once
#include <Python.h>

#include "../host_bridge.hpp"
#include "messages.hpp"

namespace vn::symbolic {

#define VN_CONTAINER_BRIDGE(HANDLE, MADE)                                                          \
  HANDLE(keypath_cls) HANDLE(empty_key_path) HANDLE(missing_value) HANDLE(field_update_cls)        \
  HANDLE(write_permission_error) HANDLE(shared_hold_error) HANDLE(shared_hold_message)             \
  HANDLE(wrap_value) HANDLE(symbolic_transform_fn) HANDLE(origin_cls) HANDLE(message_on_path)      \
  HANDLE(nonconst_key_cls)

VN_BRIDGE_RECORD(ContainerBridge, VN_CONTAINER_BRIDGE);

inline constexpr BridgeInfo kContainerBridgeInfo{
    "_install_container_bridge",
    "Hand the host package's objects for the symbolic containers to the native core (first call wins).",
    msg::kContainerBridgeMissing};
using ContainerBridgeCell = HostBridge<ContainerBridge, kContainerBridgeInfo>;

// The installed bridge, or nullptr with the internal error "container bridge not installed".
inline const ContainerBridge* container_bridge() noexcept { return ContainerBridgeCell::get(); }

// Whether `value` equals the bridge's missing value (the missing value the
// left operand of `==`, then the truth of the result): 1 / 0, or -1.
// `compared`, when given, is set when the comparison ran (it may run
// Python code).
int equals_missing(const ContainerBridge& br, PyObject* value, bool* compared = nullptr) noexcept;
// Whether that test is answered without a comparison (and so runs no
// Python code): the bridge's missing value is the native one and `value`
// a primitive. The second form is false while no bridge is installed.
bool missing_test_is_native(const ContainerBridge& br, PyObject* value) noexcept;
bool missing_test_is_native(PyObject* value) noexcept;

// The origin a new container records: the bridge's origin class called with
// None and "__init__" while origin tracking is forced on for the thread,
// else none. 0 with `out` set (maybe empty), or -1 with the error set.
int default_origin(Ref& out) noexcept;

// Whether `path` (null: None) is an instance of `keypath_cls`: 1 / 0, or -1
// with the test's error.
int is_key_path(PyObject* keypath_cls, PyObject* path) noexcept;

// Whether `path` (null: None) is an instance of `keypath_cls`, as the
// re-path of children under it needs: 1, or -1 with the test's error or a
// bare AssertionError.
int require_key_path(PyObject* keypath_cls, PyObject* path) noexcept;

// The bridge for re-pathing children under `new_path`, which must be an
// instance of its `keypath_cls`: nullptr with the internal error (no
// bridge), the test's error, or a bare AssertionError otherwise.
const ContainerBridge* repath_bridge(PyObject* new_path) noexcept;

// A node's new path that its children cannot be re-pathed under (the
// pending error says why) is kept as given, as a re-path that fails once
// the path is stored keeps it: `store()` (0, or -1) runs with no error
// pending. -1, with that error, or with the store's own when it failed.
template <class Store>
int store_refused_path(Store&& store) noexcept {
  Ref refusal = Ref::steal(PyErr_GetRaisedException());
  if (store() < 0) {
    Ref own = Ref::steal(PyErr_GetRaisedException());
    refusal.reset();
    PyErr_SetRaisedException(own.release());
    return -1;
  }
  PyErr_SetRaisedException(refusal.release());
  return -1;
}

// `sym_setorigin`'s pieces, shared by the containers. The stack top passed
// on to the origin class, `stacktop - 1` (-2 when absent): 0 with `out`
// set, or -1 (OverflowError for the lowest 64-bit int).
int origin_stacktop(PyObject* stacktop, Ref& out) noexcept;
// 0 when no origin is stored (`origin` null) or its source is None or
// `source` itself; -1 with the ValueError (or a read's error) otherwise.
int origin_source_matches(PyObject* origin, PyObject* source) noexcept;
// The origin class called with the five arguments (null trace / limit as None).
PyObject* make_origin(PyObject* source, PyObject* tag, PyObject* trace, PyObject* limit, PyObject* top) noexcept;

// Hands `update` (taken over) to `node._notify_field_updates([update])`,
// unless change notification is forced off for the thread and the update's
// target does not ask for validation. 0, or -1 with the error set.
int notify_single_update(PyObject* node, Ref update) noexcept;

}  // namespace vn::symbolic
