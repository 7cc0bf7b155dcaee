// SymList: the native symbolic list, a list subclass whose own items are its
// storage, with node state, a bound List value spec, a change callback, an
// assign policy and two flags. The native operations other units use.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

#include "../../hold.hpp"
#include "../../host_bridge.hpp"
#include "../../ref.hpp"
#include "../bind_claims.hpp"
#include "../formalize.hpp"
#include "../messages.hpp"
#include "../node.hpp"
#include "../node_kinds.hpp"

namespace vn::symbolic {

struct SymListState {
  Ref assign;  // the list's assign policy (a str), or empty
  SymNode node;
  Ref value_spec;         // the bound List value spec, or empty
  Ref onchange_callback;  // or empty
  bool wrap = true;
  bool enable_topo = true;
};

struct SymListObject {
  PyListObject list;  // the storage
  SymListState st;
  HoldCounter hold;
};

// The list bridge: the host's insertion-marker class, set once at import; its
// installer takes the class by position or by keyword.
#define VN_LIST_BRIDGE(HANDLE, MADE) HANDLE(insertion_cls)
VN_BRIDGE_RECORD(ListBridge, VN_LIST_BRIDGE);
inline constexpr BridgeInfo kListBridgeInfo{
    "_install_list_bridge", "Hand the host package's insertion-marker class to the native core (first call wins).",
    msg::kListBridgeMissing, 1};
using ListBridgeCell = HostBridge<ListBridge, kListBridgeInfo>;

namespace sym_list {

PyTypeObject* type() noexcept;
// An instance of SymList or of a subclass.
bool check(PyObject* o) noexcept;
inline SymListState& state(PyObject* l) noexcept { return reinterpret_cast<SymListObject*>(l)->st; }
inline HoldCounter& hold_of(PyObject* l) noexcept { return reinterpret_cast<SymListObject*>(l)->hold; }
// The list as the shared container templates take it (`PrimitiveClone`,
// `PickleForm`).
struct NodeTraits {
  using State = SymListState;
  static constexpr auto state = sym_list::state;
  static constexpr auto hold_of = sym_list::hold_of;
  static constexpr auto check = sym_list::check;
  static constexpr const char* kTypeName = "SymList";
};
// Offers the list's node kind and its to-JSON road to the shared code, then
// adds the class and the list bridge's installer to the module. 0, or -1.
int add_to(PyObject* module) noexcept;

// The list as its storage: 0, or -1 with the internal error when it is no list.
int check_storage(PyObject* l) noexcept;

// Copies of the native fields, each read under a short shared hold (the
// internal error on a conflict). 0, or -1.
int read_spec(PyObject* l, Ref& out) noexcept;  // empty when unbound
int read_path(PyObject* l, Ref& out) noexcept;  // empty when unset
// The node's path, or None (a new reference; nullptr with the error set).
PyObject* path_arg(PyObject* l) noexcept;

// The gates: the thread's forced flag scope, else the node's own flag.
// 1 / 0, or -1 on a hold conflict.
int treats_as_sealed(PyObject* l) noexcept;
int writable_via_accessors(PyObject* l) noexcept;
int accepts_partial(PyObject* l) noexcept;

// Reads (reads.cpp).
// The item at storage position `i`, an inferential one resolved.
PyObject* read_index(PyObject* l, Py_ssize_t i) noexcept;
// An iterator over a snapshot of the raw items.
PyObject* sym_values(PyObject* l) noexcept;
// The tree state of a SymList value (topology.cpp): 1 with `out` filled, 0 for another value, -1.
int child_state(PyObject* value, ChildState& out) noexcept;
// Its parent, borrowed, when `value` is one (node_kinds.hpp's `peek_parent`).
int peek_parent(PyObject* value, PyObject** out) noexcept;

// Node state (topology.cpp).
// Re-paths the tree-enabled children under `new_path`. 0, or -1.
int update_children_paths(PyObject* l, PyObject* new_path) noexcept;
// Seals or unseals the list and its symbolic children. 0, or -1.
int seal(PyObject* l, bool is_seal) noexcept;

// Element writes (writes.cpp).
// The value spec's `element` field: 0 with `out` set (empty when unbound or
// None). `spec`, when given, gets the bound spec it was read from (empty:
// unbound).
int element_of(PyObject* l, Ref& out, Ref* spec = nullptr) noexcept;
// The `element` field of the List spec `spec`: 0 with `out` set (empty for None), or -1.
int spec_element(PyObject* spec, Ref& out) noexcept;
// The size limits: 0 with `out` set (nullopt for none), or -1.
int max_size_val(PyObject* l, std::optional<int64_t>& out) noexcept;
// The maximum size from an element field already read (null: none).
int max_size_of(PyObject* field, std::optional<int64_t>& out) noexcept;
int min_size_val(PyObject* l, std::optional<int64_t>& out) noexcept;
// The spec's `auto_wrap` (true without a spec). 1 / 0, or -1.
int spec_auto_wrap(PyObject* spec) noexcept;
// Whether `value` is an instance of the bridge's insertion class: 1 / 0 / -1.
int is_insertion(PyObject* value) noexcept;
// Whether that test is a subclass test that runs no Python code (a
// primitive against an insertion class of the plain metaclass); false
// while no bridge is installed.
bool insertion_test_is_native(PyObject* value) noexcept;
// The list's side of a formalization. 0, or -1.
int formalize_context(PyObject* l, FormalizeContext& out) noexcept;
// The formal value to store for `value` under `key`; `seen` may be null;
// `place` is what the write replaces there.
PyObject* formalize(PyObject* l, PyObject* key, PyObject* value, PyObject* seen, const adopt::Place& place) noexcept;
// The same with the element field already read (`field` may be null);
// `kept`, when given, is set to whether the value was kept as it is without
// running any Python code; `basis`, when given, to the binding the value was
// formalized under (left as it is for a value kept as it is).
PyObject* formalize_as(PyObject* l, PyObject* field, PyObject* key, PyObject* value, PyObject* seen,
                       const adopt::Place& place, bool* kept = nullptr, WriteBasis* basis = nullptr) noexcept;
// Whether the list still takes what was formalized under `basis`, whose
// field came from the binding `spec` (which the caller holds): 0, or -1
// with the mutation-conflict RuntimeError (the binding changed while the
// write ran).
int still_takes(PyObject* l, PyObject* spec, const WriteBasis& basis) noexcept;
// Appends, inserts or replaces one element: 0 with `update` set (empty when
// nothing changed), or -1. Never notifies.
int core_write(PyObject* l, int64_t index, PyObject* value, Ref& update) noexcept;
// The element field and the binding it came from, read together.
struct ElementField {
  Ref field;  // empty: none
  Ref spec;   // empty: unbound
};
// The same with the element field and its binding read by the caller when
// `known` is given (no Python code may have run since the read; the caller
// holds them until the write returns). When `bounded`, an
// insertion marker is refused at the maximum size before anything is stored.
// `limit`, the maximum size the caller read (or the one `bounded` reads):
// a write that grows the list is refused at that size when it stores, as
// code its formalization ran may have grown the list meanwhile.
int core_write_as(PyObject* l, int64_t index, PyObject* value, const ElementField* known, Ref& update,
                  bool bounded = false, std::optional<int64_t> limit = std::nullopt) noexcept;
// Removes one element after the minimum-size check and reports it. 0, or -1.
int delete_and_notify(PyObject* l, int64_t index) noexcept;
// Hands `updates` (a list) to `_notify_field_updates` unless notification
// is forced off. 0, or -1.
int notify(PyObject* l, PyObject* updates) noexcept;
// The host's `message_on_path(text, path)` for this list, as a str.
PyObject* error_message(PyObject* l, PyObject* text) noexcept;
// The assign policy of an adopted element: the `assign` of `spec.element`
// (of the bound spec when `spec` is null) when it is not None, else the
// list's own. 0 with `out` set (empty for none), or -1.
int adoption_policy(PyObject* l, PyObject* spec, Ref& out) noexcept;
// Adopts one child under `key` by the list's policy: the value to store.
PyObject* assign_child(PyObject* l, PyObject* key, PyObject* value, PyObject* seen, const adopt::Place& place) noexcept;
// The same under the given policy (may be null).
PyObject* adopt_child(PyObject* l, PyObject* key, PyObject* value, PyObject* seen, PyObject* policy,
                      const adopt::Place& place) noexcept;

// The write-permission error for `text`, bare or with the list's path: always -1.
int refuse_write(const char* text) noexcept;
int refuse_write_on_path(PyObject* l, const char* text) noexcept;
// The core write at `index`, its update notified alone; an insertion marker
// holds the maximum size. 0, or -1.
int write_and_notify(PyObject* l, int64_t index, PyObject* value) noexcept;
// The field update of the element under `key` (`field` may be null).
PyObject* element_update(PyObject* l, PyObject* key, PyObject* field, PyObject* old, PyObject* value) noexcept;
// Releases the element a write replaced at storage position `p` when it
// leaves the tree with the write (adopt::leaves_with): no parent; its key
// path stays. 0, or -1.
int detach_element(PyObject* l, Py_ssize_t p, PyObject* old, PyObject* stored) noexcept;
// Whether `value` is the missing value (compared from the missing value's side): 1 / 0 / -1.
int is_missing_value(PyObject* value) noexcept;

// Item and slice assignment (assign.cpp).
// The mapping-assignment slot: item and slice writes, item deletion.
int ass_subscript(PyObject* self, PyObject* key, PyObject* value);
std::span<const PyMethodDef> assign_methods() noexcept;

// Construction and binding (construct.cpp).
// Binds `spec` (None unbinds) and runs its apply over the list: 0, or -1.
int use_value_spec(PyObject* l, PyObject* spec, bool allow_partial) noexcept;
int init(PyObject* self, PyObject* args, PyObject* kwargs);

// Nodes made other than by __init__ (wrap.cpp).
// A ready node of class `cls` holding `items` (a plain list already
// validated): node state reset, the non-primitive elements adopted, then
// `parent` (may be null) set. A new reference, or nullptr with the error set.
PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial, PyObject* path,
                          PyObject* parent) noexcept;
// `copy`, and the number slots of `+`, `*`, `+=` and `*=`.
std::span<const PyMethodDef> wrap_methods() noexcept;
PyObject* nb_add(PyObject* a, PyObject* b);
PyObject* nb_multiply(PyObject* a, PyObject* b);
PyObject* nb_inplace_add(PyObject* self, PyObject* other);
PyObject* nb_inplace_multiply(PyObject* self, PyObject* n);

// The Python surface, one table per unit.
std::span<const PyMethodDef> read_methods() noexcept;
std::span<const PyMethodDef> topology_methods() noexcept;
std::span<const PyMethodDef> write_methods() noexcept;
// The C function of the `_set_item_without_permission_check` method.
PyCFunction core_write_method() noexcept;
std::span<const PyMethodDef> construct_methods() noexcept;
// `__reduce__` and `_sym_new_root` (pickle.cpp).
std::span<const PyMethodDef> pickle_methods() noexcept;
std::span<const PyGetSetDef> properties() noexcept;
PyObject* subscript(PyObject* self, PyObject* key);
PyObject* iter(PyObject* self);

}  // namespace sym_list

}  // namespace vn::symbolic
