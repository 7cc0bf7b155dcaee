// SymDict: the native symbolic dict, a dict subclass whose own entries are
// its storage, with node state, a bound value spec, a change callback, an
// assign policy and three flags. The native operations other units use.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "../bind_claims.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../node.hpp"
#include "../node_kinds.hpp"

namespace vn::symbolic {

struct SymDictState {
  SymNode node;
  Ref value_spec;         // the bound Dict value spec, or empty
  Ref onchange_callback;  // or empty
  Ref assign;             // the container's assign policy (a str), or empty
  bool as_object_attributes_container = false;
  bool wrap = true;
  bool enable_topo = true;
  // Counts the gated writes that reached the storage and the constructs of
  // the dict (it wraps): a construct that binds its spec without an apply
  // tells by it that no other write reached the dict while its fields ran.
  // Read and counted without a hold (it sits in the padding after the flags).
  std::atomic<uint32_t> writes{0};
};

struct SymDictObject {
  PyDictObject dict;  // the storage
  SymDictState st;
  HoldCounter hold;
};

namespace sym_dict {

PyTypeObject* type() noexcept;
// An instance of SymDict or of a subclass.
bool check(PyObject* o) noexcept;
inline SymDictState& state(PyObject* d) noexcept { return reinterpret_cast<SymDictObject*>(d)->st; }
inline HoldCounter& hold_of(PyObject* d) noexcept { return reinterpret_cast<SymDictObject*>(d)->hold; }
// The dict as the shared container templates take it (`PrimitiveClone`,
// `PickleForm`).
struct NodeTraits {
  using State = SymDictState;
  static constexpr auto state = sym_dict::state;
  static constexpr auto hold_of = sym_dict::hold_of;
  static constexpr auto check = sym_dict::check;
  static constexpr const char* kTypeName = "SymDict";
};
// A read of the native state that runs no Python code while it lasts: it
// only checks that no operation holds the dict exclusively.
inline Hold light_read(PyObject* d) noexcept { return Hold(hold_of(d), HoldMode::Light, HoldPolicy::Internal); }
// Offers the dict's node kind and its to-JSON road to the shared code, then
// adds the class to the module. 0, or -1.
int add_to(PyObject* module) noexcept;
// Offers the to-JSON walk the dict road (json_walk.cpp).
void offer_json_road() noexcept;

// Reads (reads.cpp). Each returns a new reference, or nullptr with the
// error set, unless it says otherwise.
// The schema of an exact native Dict spec, read natively: 1 with `out` set
// (empty for none), 0 for another spec object, -1.
int exact_spec_schema(PyObject* spec, Ref& out) noexcept;
// The bound spec's schema: 0 with `out` set (empty when schemaless), or -1.
// `quiet`, when given, is cleared when the read ran through the spec's
// `schema` attribute (which may run Python code). `spec`, when given, gets
// the bound spec the schema was read from (empty: unbound).
int schema_of(PyObject* d, Ref& out, bool* quiet = nullptr, Ref* spec = nullptr) noexcept;
// The schema of `spec` (may be null) where a failing read means none: 0
// with `out` set (empty for none), or -1 for an error that is no Exception.
int lenient_schema(PyObject* spec, Ref& out) noexcept;
// The keys in schema order (a new list).
PyObject* schema_ordered_keys(PyObject* d, PyObject* schema) noexcept;
// An iterator over (key, raw value) pairs, in schema order when schemaful.
PyObject* sym_items(PyObject* d) noexcept;
// The same pairs as a new list of (key, raw value) tuples.
PyObject* sym_items_list(PyObject* d) noexcept;
// The dict seen as its storage (the same object).
inline PyObject* storage(PyObject* d) noexcept { return Py_NewRef(d); }

// Node state (topology.cpp).
// The node's path, or None.
PyObject* path_arg(PyObject* d) noexcept;
// The tree state of a SymDict value: 1 with `out` filled, 0 for another value, -1.
int child_state(PyObject* value, ChildState& out) noexcept;
// Its parent, borrowed, when `value` is one (node_kinds.hpp's `peek_parent`).
int peek_parent(PyObject* value, PyObject** out) noexcept;
// The parent that adopted children receive: the dict's own parent for an
// attributes container, else the dict.
PyObject* topo_parent_for_children(PyObject* d) noexcept;
// Re-paths the children under `new_path`. 0, or -1.
int update_children_paths(PyObject* d, PyObject* new_path) noexcept;
// Seals or unseals the dict and its symbolic children. 0, or -1.
int seal(PyObject* d, bool is_seal) noexcept;

// Adoption of one child under `key` (adopt.cpp); `seen` may be null; `place`
// is what the write replaces there.
PyObject* assign_child(PyObject* d, PyObject* key, PyObject* value, PyObject* seen, const adopt::Place& place) noexcept;
// Stores an adopted value, and reports where to the give-back of a call
// that took it. A store that fails is the call's failure: the call's
// give-back (give_back.hpp) takes the adoption back. 0, or -1.
inline int store_adopted(PyObject* d, PyObject* key, PyObject* value) noexcept {
  return adopt::store_at_key(d, key, value);
}

// The core write (write.cpp): `update` gets the field update, or stays
// empty when nothing changed. 0, or -1 with the error set.
int set_item_core(PyObject* d, PyObject* key, PyObject* value, Ref& update) noexcept;
// The field update of a failed call's put-back of `back` at `key` in place
// of `left` (null: nothing stood there, the missing value), under the field the dict's binding has now (none when unbound
// or its schema has no field for the key), handed to its listeners as a
// write's: 0, or -1.
int report_put_back(PyObject* d, PyObject* key, PyObject* left, PyObject* back) noexcept;
// `schema.get_field(key)` as the core write looks it up: from the text map
// of the native class when it can answer (else `quiet` is cleared). A new
// reference (None for no field).
PyObject* schema_field(PyObject* schema, PyObject* key, bool& quiet) noexcept;

// Binding (bind.cpp): the dict itself, or nullptr with the error set.
PyObject* use_value_spec(PyObject* d, PyObject* value_spec, bool allow_partial) noexcept;

// Counts one write (or construct) of the dict (SymDictState::writes).
inline void count_write(SymDictState& s) noexcept {
  s.writes.store(s.writes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void count_write(PyObject* d) noexcept { count_write(state(d)); }
inline uint32_t writes_of(PyObject* d) noexcept { return state(d).writes.load(std::memory_order_relaxed); }

// The final apply of the roads that store before they bind (construct.cpp):
// `spec` bound anew and applied over the whole dict. 0, or -1.
int bind_over(PyObject* d, PyObject* spec, bool allow_partial) noexcept;

// Records `spec` as the bound value spec, with no apply (schemaful.cpp):
// over entries its fields made, or (`stamp` bind_claim::kAsGiven) over
// entries stored as given. 0, or -1.
int bind_value_spec(PyObject* d, PyObject* spec, uint64_t stamp = 0) noexcept;

// The single-pass schemaful constructs (schemaful.cpp): 1 when they
// populated the dict and bound the spec, 0 when they declined (nothing
// stored), -1 with the error set. `seen` may be null.
int try_fused_schemaful_construct(PyObject* d, PyObject* spec, PyObject* normalized) noexcept;
int try_single_pass_schemaful_construct(PyObject* d, PyObject* spec, PyObject* normalized,
                                        PyObject* seen) noexcept;

// Calls `fill(arg, key, field)` for each constant field of the native
// schema `schema`, in schema order, whose key text `normalized` does not
// give (schemaful.cpp). 0, or -1.
int each_absent(PyObject* schema, PyObject* normalized, void* arg,
                int (*fill)(void* arg, PyObject* key, PyObject* field) noexcept) noexcept;

// Construction (construct.cpp).
enum class PopulateMode : uint8_t { Validating, PassThrough, Verbatim };
// Borrowed pointers, null for none.
struct ConstructSettings {
  PyObject* assign = nullptr;
  PyObject* onchange_callback = nullptr;
  PyObject* root_path = nullptr;  // none: the bridge's empty key path
  PyObject* owner = nullptr;      // none: the dict itself (pass-through road)
  PyObject* parent = nullptr;
  bool allow_partial = false;
  bool sealed = false;
  bool accessor_writable = true;
  bool as_object_attributes_container = false;
  bool wrap = true;
  bool enable_topo = true;
  bool skip_parent_link = false;
  PopulateMode mode = PopulateMode::Validating;
};
// Resets the node, records the origin, populates `d` from `normalized` (a
// plain dict) by one road, then stores the callback, lowers accessor writes
// and seals. `spec` may be null. 0, or -1 with the error set.
int construct_into(PyObject* d, PyObject* normalized, PyObject* spec, const ConstructSettings& s) noexcept;
// A symbolic object's attributes container, a node of `cls` (the object
// bridge's dict class).
PyObject* build_object_attrs(PyObject* cls, PyObject* source, PyObject* value_spec, bool allow_partial, bool sealed,
                             bool enable_topo, PyObject* root_path, bool verbatim, PyObject* owner, PyObject* parent,
                             bool skip_parent_link) noexcept;
// The tp_init slot.
int sym_init(PyObject* self, PyObject* args, PyObject* kwargs);

// The Python surface, one table per unit.
std::span<const PyMethodDef> read_methods() noexcept;
std::span<const PyMethodDef> topology_methods() noexcept;
std::span<const PyMethodDef> state_methods() noexcept;
std::span<const PyMethodDef> adopt_methods() noexcept;
std::span<const PyMethodDef> formalize_methods() noexcept;
std::span<const PyMethodDef> write_methods() noexcept;
std::span<const PyMethodDef> schemaful_methods() noexcept;
std::span<const PyMethodDef> bind_methods() noexcept;
// `__reduce__` and `_sym_new_root` (pickle.cpp).
std::span<const PyMethodDef> pickle_methods() noexcept;
std::span<const PyGetSetDef> properties() noexcept;
// The attribute read and the item read.
PyObject* getattro(PyObject* self, PyObject* name);
PyObject* subscript(PyObject* self, PyObject* key);
// Item assignment and deletion through the gates, notified.
int ass_subscript(PyObject* self, PyObject* key, PyObject* value);

// The dict's side of formalization.

// Fills `out` from the dict's state, its auto-wrap taken from its bound
// spec; `assign` replaced by `assign_override` when given. 0, or -1.
int formalize_context(PyObject* d, FormalizeContext& out, PyObject* assign_override = nullptr) noexcept;
// formalize_field on the dict's behalf (`assign_override` may be null).
// `quiet`, when given, is set to whether a primitive was settled without
// running any Python code (no field, or the field's cached classification);
// `basis`, when given, to the binding the value was formalized under.
PyObject* formalized_value(PyObject* d, PyObject* key, PyObject* field, PyObject* value, PyObject* seen,
                           PyObject* assign_override = nullptr, bool* quiet = nullptr,
                           WriteBasis* basis = nullptr) noexcept;
// The effective partial flag: the flag scope when forced, else the dict's. 1 / 0, or -1.
int accepts_partial(PyObject* d) noexcept;
// The spec's `auto_wrap` when it is a bool; true without a spec or when
// the read fails. -1 only for an error that may not be swallowed.
int own_auto_wrap(PyObject* spec) noexcept;
// The host's `message_on_path(message, path)`, which must give a str.
PyObject* error_message(PyObject* d, PyObject* message) noexcept;
// Raises `exc_type` whose argument is the path-prefixed `message`. nullptr.
PyObject* raise_on_path(PyObject* d, PyObject* exc_type, PyObject* message) noexcept;
// A ready node of class `cls` holding `items` (already validated): node
// state reset, children adopted, then `parent` (may be null) set.
PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial,
                          PyObject* path, PyObject* parent) noexcept;

}  // namespace sym_dict

}  // namespace vn::symbolic
