// SymDict writes: item assignment and deletion behind the sealed and
// accessor gates, and the core write `_set_item_without_permission_check`,
// which checks the key against the bound schema, deletes or formalizes,
// detaches the replaced child, stores and describes the change.
#include <optional>
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../../typing/schema/mod.hpp"
#include "../adopt.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../fast_calls.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// The node's parent and path, read under one shared hold.
VN_HOT int read_place(PyObject* d, Ref& parent, Ref& path) noexcept {
  Hold h = light_read(d);
  if (!h) return -1;
  parent = Ref::borrow(state(d).node.topo_parent.get());
  path = Ref::borrow(state(d).node.topo_path.get());
  return 0;
}

// The update's target: the parent when its `_topo_path` equals the dict's
// own path (an object's attributes container), else the dict.
VN_HOT PyObject* target_of(PyObject* d, const Ref& parent, const Ref& path) noexcept {
  if (!parent) return Py_NewRef(d);
  Ref parent_path = Ref::steal(get_attr(parent.get(), Name::_topo_path));
  if (!parent_path) return nullptr;
  Ref eq = Ref::steal(PyObject_RichCompare(parent_path.get(), path ? path.get() : Py_None, Py_EQ));
  int same = eq ? PyObject_IsTrue(eq.get()) : -1;
  if (same < 0) return nullptr;
  return Py_NewRef(same ? parent.get() : d);
}

PyObject* update_target(PyObject* d) noexcept {
  Ref parent, path;
  if (read_place(d, parent, path) < 0) return nullptr;
  return target_of(d, parent, path);
}

PyObject* raise_formatted(PyObject* d, PyObject* exc_type, const char* format, PyObject* a,
                          PyObject* b = nullptr) noexcept {
  Ref text = Ref::steal(PyUnicode_FromFormat(format, a, b));
  return text ? raise_on_path(d, exc_type, text.get()) : nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* refuse_key(PyObject* d, PyObject* key) noexcept {
  Ref target = Ref::steal(update_target(d));
  if (!target) return nullptr;
  return raise_formatted(d, PyExc_KeyError, msg::kKeyNotAllowed, key,
                         reinterpret_cast<PyObject*>(Py_TYPE(target.get())));
}

// `schema.get_field(key)` answered from the text map of an exact native
// all-constant schema for an exact str key, while the schema's fields dict
// is unchanged since its caches were computed: 1 with `field` set, 0 when
// the lookup must answer, -1.
[[gnu::always_inline]] inline int cached_field(PyObject* schema, PyObject* key, Ref& field) noexcept {
  namespace sc = typing::schema;
  if (!PyUnicode_CheckExact(key)) return 0;
  Hold h(sc::schema_hold(schema), HoldMode::Light, HoldPolicy::Silent);
  if (!h) return 0;
  // The snapshot is read in place: the lookup runs no Python code.
  return sc::Schema::cast(schema)->caches.with([&](const sc::MetaPtr& meta) {
    PyObject* found = nullptr;
    int r = meta ? meta->const_field_of(key, found) : 0;
    if (r > 0) field = Ref::borrow(found);
    return r;
  });
}

// `schema.get_field(key)` when the text map cannot answer: the native
// lookup in the live fields dict for the native class, the method by name
// for any other schema. Kept out of line: the common write never gets here.
[[gnu::cold, gnu::noinline]] PyObject* live_field(PyObject* schema, PyObject* key) noexcept {
  namespace sc = typing::schema;
  if (!sc::Schema::exact(schema)) return call_method(schema, Name::get_field, key);
  return sc::get_field_exact_schema(schema, key);
}

// The body of schema_field, which the item write's own lookup inlines.
[[gnu::always_inline]] inline PyObject* field_in(PyObject* schema, PyObject* key, bool& quiet) noexcept {
  Ref field;
  int cached = typing::schema::Schema::exact(schema) ? cached_field(schema, key, field) : 0;
  if (cached != 0) return cached < 0 ? nullptr : field.release();
  quiet = false;
  return live_field(schema, key);
}

// The field the bound schema declares for `key`: 0 with `field` set (empty
// when schemaless) and `spec` the binding it comes from (empty: unbound),
// or -1 (a refused key included).
// `quiet` is cleared when the lookup may have run Python code.
VN_HOT int field_for(PyObject* d, PyObject* key, Ref& field, Ref& spec, bool& quiet) noexcept {
  Ref schema;
  if (schema_of(d, schema, &quiet, &spec) < 0) return -1;
  if (!schema) return 0;
  field = Ref::steal(field_in(schema.get(), key, quiet));
  if (!field) return -1;
  if (field.get() != Py_None) return 0;
  field.reset();
  return refuse_key(d, key), -1;
}

// Whether the write of `value` deletes: the missing value, and no field or
// a non-constant field. The field's key is looked at only for a missing value.
// `quiet` is cleared when the test may have run Python code.
VN_HOT int is_deletion(const ContainerBridge& br, PyObject* field, PyObject* value, bool& quiet) noexcept {
  bool compared = false;
  int missing = equals_missing(br, value, &compared);
  if (compared) quiet = false;
  if (missing <= 0) return missing;
  int nonconst = 0;
  if (field) {
    Ref key_spec = Ref::steal(get_attr(field, Name::key));
    nonconst = key_spec ? PyObject_IsInstance(key_spec.get(), br.nonconst_key_cls()) : -1;
    if (nonconst < 0) return -1;
  }
  return missing && (!field || nonconst);
}

[[gnu::always_inline]] inline PyObject* build_update(const ContainerBridge& br, PyObject* d, PyObject* key,
                                                    PyObject* field, PyObject* old, PyObject* now) noexcept {
  Ref parent, own_path;
  if (read_place(d, parent, own_path) < 0) return nullptr;
  Ref path = Ref::steal(topology::child_key_path(key, own_path.get()));
  Ref target = Ref::steal(path ? target_of(d, parent, own_path) : nullptr);
  if (!target) return nullptr;
  PyObject* args[] = {path.get(), target.get(), field ? field : Py_None, old, now};
  return fast_calls::new_instance(br.field_update_cls(), args, 5);
}

// Removes the entry: `replaced` gets what it held (empty when it is gone
// already). 0, or -1.
int remove_entry(PyObject* d, PyObject* key, Ref& replaced) noexcept {
  PyObject* raw = nullptr;
  int popped = PyDict_Pop(d, key, &raw);
  replaced = Ref::steal(raw);
  return popped < 0 ? -1 : 0;
}

// Detaches `replaced`, taken from `key` of `d`, when it leaves the tree
// with the write (adopt::leaves_with). 0, or -1.
[[gnu::cold]] int detach_replaced(PyObject* d, PyObject* key, PyObject* replaced) noexcept {
  // The dict's path is only asked when it may hold the child elsewhere.
  bool shares = state(d).node.shares();
  Ref parent = Ref::steal(topo_parent_for_children(d));
  Ref path = Ref::steal(parent && shares ? path_arg(d) : nullptr);
  if (!parent || (shares && !path)) return -1;
  return adopt::detach_old_child(replaced, adopt::Vacated{d, key, borrowed_or_none(path), parent.get(), -1, shares});
}

// Whether the dict still takes what was formalized under `basis` (its
// binding may have changed while Python code ran): 0, or -1.
VN_HOT int still_takes(PyObject* d, const WriteBasis& basis) noexcept {
  return symbolic::still_takes(hold_of(d), state(d), basis);
}

// Formalizes `value` and stores the result (`now`) under `key`; `replaced`
// gets what the key held when the store happened (empty when absent).
// Python code (a validator, an adoption callback) may have written the key
// since its first read, `held` (empty when absent): unless `quiet` says none
// ran before and the formalization ran none either, the key is read again.
// `spec` is the binding `field` came from, which the caller holds. 0, or -1
// (a failed formalization or store gives back what it took). `interrupt`
// gets the error that may not be swallowed which the settling after the
// store met, for the write to raise once it is done.
VN_HOT int store_entry(PyObject* d, PyObject* key, PyObject* field, PyObject* spec, PyObject* value, bool quiet,
                       Ref held, Ref& now, Ref& replaced, Ref& interrupt) noexcept {
  // A primitive is no node, nor holds one: nothing to give back.
  std::optional<adopt::GiveBack> give_back;
  if (!markers::is_primitive_type(value)) give_back.emplace(d, adopt::kDictStorage, adopt::Keeping::Stored);
  bool settled = false;
  WriteBasis basis;
  now = Ref::steal(formalized_value(d, key, field, value, nullptr, nullptr, quiet ? &settled : nullptr, &basis));
  if (!now) return -1;
  // What was made and not stored goes before the give-back judges what the
  // write built, which then knows the dict does not hold it.
  auto unstored = [&] {
    if (give_back) give_back->not_stored(now.get());
    now.reset();
  };
  // The field came from the binding the formalization ran under.
  if (basis.spec != spec) return unstored(), refuse_store();
  if (give_back && give_back->commit() < 0) return unstored(), -1;
  int present = 0;
  if (settled) {
    replaced = std::move(held);
  } else {
    PyObject* raw = nullptr;
    present = PyDict_GetItemRef(d, key, &raw);
    replaced = Ref::steal(raw);
  }
  if (present < 0 || still_takes(d, basis) < 0 || PyDict_SetItem(d, key, now.get()) < 0) return unstored(), -1;
  if (!give_back) return 0;
  adopt::note_stored(d, now.get(), adopt::StoredAt{key});
  if (give_back->end_ok() < 0) interrupt = Ref::steal(PyErr_GetRaisedException());
  return 0;
}

// Refuses a write through the item protocol while the dict is sealed or
// closed to accessor writes (flag scopes override the node's flags).
VN_HOT int gate(PyObject* d, bool deleting) noexcept {
  bool sealed, writable;
  {
    Hold h = light_read(d);
    if (!h) return -1;
    sealed = state(d).node.sealed;
    writable = state(d).node.accessor_writable;
  }
  sealed = flags::resolve(flags::kSealed, sealed);
  writable = flags::resolve(flags::kAccessorWritable, writable);
  if (!sealed && writable) return 0;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  const char* text = sealed ? (deleting ? msg::kSealedDelete : msg::kSealedWrite)
                            : (deleting ? msg::kAccessorDelete : msg::kAccessorWrite);
  Ref message = Ref::steal(PyUnicode_FromString(text));
  if (message && !(sealed && deleting)) message = Ref::steal(error_message(d, message.get()));
  if (!message) return -1;
  Ref err = Ref::steal(PyObject_CallOneArg(br->write_permission_error(), message.get()));
  if (err) raise_built(err.get());
  return -1;
}

int delete_item(PyObject* d, PyObject* key) noexcept {
  if (gate(d, true) < 0) return -1;
  int present = PyDict_Contains(d, key);
  if (present <= 0) return present < 0 ? -1 : (raise_formatted(d, PyExc_KeyError, msg::kKeyAbsent, key), -1);
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref update;
  if (set_item_core(d, key, br->missing_value(), update) < 0) return -1;
  return update ? notify_single_update(d, std::move(update)) : 0;
}

struct SetArgs {
  PyObject* key;
  PyObject* value;
};
constexpr Arg<SetArgs> kSetArgs[] = {{{"key", true}, &SetArgs::key}, {{"value", true}, &SetArgs::value}};
constexpr Entry<SetArgs> kSetNoCheck{"SymDict._set_item_without_permission_check", kSetArgs, 2};

PyObject* set_without_check(PyObject* self, SetArgs& a) {
  Ref update;
  if (set_item_core(self, a.key, a.value, update) < 0) return nullptr;
  return update ? update.release() : Py_NewRef(Py_None);
}

PyMethodDef kMethods[] = {
    method_def<SetArgs, kSetNoCheck, set_without_check>(
        "_set_item_without_permission_check", 0, "$self",
        "Write `value` under `key` without the gates or a notification; the field update, or None."),
};

}  // namespace

std::span<const PyMethodDef> write_methods() noexcept { return kMethods; }

VN_HOT PyObject* schema_field(PyObject* schema, PyObject* key, bool& quiet) noexcept {
  return field_in(schema, key, quiet);
}

VN_HOT int set_item_core(PyObject* d, PyObject* key, PyObject* value, Ref& update) noexcept {
  update.reset();
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  if (!PyUnicode_Check(key) && !PyLong_Check(key)) return raise_formatted(d, PyExc_KeyError, msg::kKeyType, key), -1;
  PyObject* raw;
  int found = PyDict_GetItemRef(d, key, &raw);
  if (found < 0) return -1;
  Ref old = found ? Ref::steal(raw) : Ref::borrow(br->missing_value());
  if (old.get() == value) return 0;
  // Whether no Python code has run since `old` was read (a key of an exact
  // type hashes and compares natively).
  bool quiet = PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
  // The binding the field comes from, held until the store: the store
  // compares the binding then with it.
  Ref spec, field;
  if (field_for(d, key, field, spec, quiet) < 0) return -1;
  int deleting = is_deletion(*br, field.get(), value, quiet);
  if (deleting < 0) return -1;
  // What the key holds when the store happens is the value replaced; it is
  // detached after the store, and only when it is not the value now stored,
  // so a failed store leaves the old child in place.
  Ref now, replaced, interrupt;
  count_write(d);
  if (deleting) {
    if (!found) return 0;
    // What the field said of the deletion holds under the flag of any binding to its spec.
    if (still_takes(d, WriteBasis{spec.get(), false}) < 0 || remove_entry(d, key, replaced) < 0) return -1;
    if (!replaced) return 0;  // removed meanwhile
    now = Ref::borrow(br->missing_value());
  } else if (store_entry(d, key, field.get(), spec.get(), value, quiet, found ? std::move(old) : Ref(), now,
                         replaced, interrupt) < 0) {
    return -1;
  }
  // A primitive is never topology-aware: nothing to detach. An interrupt
  // the settling met is raised once the replaced value has left.
  if (replaced && replaced.get() != now.get() && !markers::is_primitive_type(replaced.get()) &&
      detach_replaced(d, key, replaced.get()) < 0) {
    return adopt::raise_after(std::move(interrupt), -1);
  }
  if (interrupt) [[unlikely]] return adopt::raise_after(std::move(interrupt), 0);
  old = replaced ? std::move(replaced) : Ref::borrow(br->missing_value());
  update = Ref::steal(build_update(*br, d, key, field.get(), old.get(), now.get()));
  return update ? 0 : -1;
}

int report_put_back(PyObject* d, PyObject* key, PyObject* left, PyObject* back) noexcept {
  const ContainerBridge* br = container_bridge();
  Ref schema, field;
  if (!br || schema_of(d, schema) < 0) return -1;
  bool quiet = true;
  if (schema) field = Ref::steal(field_in(schema.get(), key, quiet));
  if (schema && !field) return -1;
  if (field.get() == Py_None) field.reset();
  Ref update = Ref::steal(build_update(*br, d, key, field.get(), left ? left : br->missing_value(), back));
  return update ? notify_single_update(d, std::move(update)) : -1;
}

VN_HOT int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (!value) return delete_item(self, key);
  adopt::HandedIn handed_in(value);
  if (gate(self, false) < 0) return -1;
  Ref update;
  if (set_item_core(self, key, value, update) < 0) return -1;
  return update ? notify_single_update(self, std::move(update)) : 0;
}

}  // namespace vn::symbolic::sym_dict
