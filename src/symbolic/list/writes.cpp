// SymList element writes: the core write, formalization, the shrink point,
// notification, the size limits, and the named list methods with their
// gates and messages. Every position is re-read after Python code ran.
#include <algorithm>
#include <optional>
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../../typing/field/meta.hpp"
#include "../../typing/key_specs.hpp"
#include "../../typing/value_spec/base.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../adopt.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../dict/sym_dict.hpp"
#include "../fast_calls.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "../primitive_clone.hpp"
#include "places.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

// The write-permission error for `text`, raised bare: always -1.
int refuse(const char* text) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref message = Ref::steal(PyUnicode_FromString(text));
  Ref exc = Ref::steal(message ? PyObject_CallOneArg(br->write_permission_error(), message.get()) : nullptr);
  if (exc) raise_built(exc.get());
  return -1;
}

// 0 when the list takes writes, -1 with the refusal otherwise.
VN_HOT int sealed_gate(PyObject* l, const char* text) noexcept {
  int sealed = treats_as_sealed(l);
  if (sealed != 0) return sealed < 0 ? -1 : refuse(text);
  return 0;
}

// The attribute `n` of `obj` as a 64-bit int; nullopt when it is None and
// `none_is_absent`.
int int64_attr(PyObject* obj, Name n, bool none_is_absent, std::optional<int64_t>& out) noexcept {
  Ref v = Ref::steal(get_attr(obj, n));
  if (!v) return -1;
  if (none_is_absent && v.get() == Py_None) return 0;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) return -1;
  out = x;
  return 0;
}

namespace vs = typing::value_spec;

// Runs `read(list kind)` under a short shared hold of a native List spec:
// 1 when it ran, 0 for another spec (read by attribute then), -1.
template <class Read>
int read_native_list(PyObject* spec, Read read) noexcept {
  PyTypeObject* t = vs::list_type();
  if (!t) return -1;
  if (!PyObject_TypeCheck(spec, t)) return 0;
  vs::SpecObject* so = vs::as_spec(spec);
  Hold h(so->hold, HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  const vs::kind::List* k = so->engine.kind.get_if<vs::kind::List>();
  if (!k) return 0;
  read(*k);
  return 1;
}

// The storage position of `i`: negative counts from the end.
Py_ssize_t position_of(PyObject* l, int64_t i) noexcept {
  return static_cast<Py_ssize_t>(i < 0 ? i + PyList_GET_SIZE(l) : i);
}

PyObject* out_of_range() noexcept {
  PyErr_SetString(PyExc_IndexError, msg::kListIndexRange);
  return nullptr;
}

// The truth of `missing == value`, the missing value on the left.
VN_HOT int is_missing(PyObject* value) noexcept {
  const ContainerBridge* br = container_bridge();
  return br ? equals_missing(*br, value) : -1;
}

// The field update for the element under `key`; `field` is the element field or null.
VN_HOT PyObject* make_update(PyObject* l, PyObject* key, PyObject* field, PyObject* old, PyObject* value) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref path;
  if (read_path(l, path) < 0) return nullptr;
  PyObject* parent = path && path.get() != Py_None ? path.get() : nullptr;
  Ref key_path = Ref::steal(topology::child_key_path(key, parent));
  if (!key_path) return nullptr;
  PyObject* args[] = {key_path.get(), l, field ? field : Py_None, old, value};
  return fast_calls::new_instance(br->field_update_cls(), args, 5);
}

// Releases the element `old` that a write replaced at `key` (storage
// position `p`, -1 when `key` names it as it is; a null `key` when `p`
// does) when it leaves the tree with the write (adopt::leaves_with): no
// parent; its key path stays.
int detach_replaced(PyObject* l, PyObject* key, Py_ssize_t p, PyObject* old, PyObject* stored = nullptr) noexcept {
  int aware = markers::is_topology_aware(old);
  int enabled = aware > 0 ? markers::child_enable_topo(old) : aware;
  if (enabled <= 0) return enabled;
  // The list's path is only asked when it may hold the element elsewhere.
  bool shares = state(l).node.shares();
  Ref path;
  if (shares && read_path(l, path) < 0) return -1;
  adopt::Vacated place{l, key, borrowed_or_none(path), l, p, shares, stored};
  int leaves = adopt::leaves_with(old, place);
  if (leaves <= 0) return leaves;
  adopt::note_vacated(old, place);
  Ref r = Ref::steal(call_method(old, Name::topo_setparent, Py_None));
  return r ? 0 : -1;
}

// What the core write does with the value.
enum class Road { Append, Insert, Replace };

// Stores `f` (taken over) on `road` at index `i`; `old` receives a
// replaced element, which the caller detaches once the store is noted.
VN_HOT int store(PyObject* l, Road road, int64_t i, Ref f, Ref& old, Py_ssize_t& at) noexcept {
  PyObject* stored = f.get();
  if (road != Road::Replace) {
    at = PyList_GET_SIZE(l);
    if (road == Road::Insert) {
      Py_ssize_t p = position_of(l, i);
      at = std::min(p < 0 ? 0 : p, at);
    }
    if ((road == Road::Append ? PyList_Append(l, stored) : PyList_Insert(l, at, stored)) < 0) return -1;
    list_places::inserted(l, &stored, 1);
    return 0;
  }
  Py_ssize_t p = at = position_of(l, i);
  if (p < 0 || p >= PyList_GET_SIZE(l)) return out_of_range(), -1;
  old = Ref::steal(PyList_GetItemRef(l, p));
  if (!old || PyList_SetItem(l, p, f.release()) < 0) return -1;
  if (old.get() != stored) list_places::replaced(l, old.get(), stored);
  return 0;
}

// Whether `x` already has a parent, read natively where it can be.
int has_parent(PyObject* x) noexcept {
  ChildState st = ChildState::without_path();
  int native = adopt::native_child_state(x, st);
  if (native != 0) return native < 0 ? -1 : static_cast<bool>(st.parent);
  Ref parent;
  native = object_native_parent(x, parent);
  if (native != 0) return native < 0 ? -1 : static_cast<bool>(parent);
  parent = Ref::steal(get_attr(x, Name::_topo_parent));
  return parent ? parent.get() != Py_None : -1;
}

// The item to extend with: a symbolic value another parent holds is cloned.
PyObject* maybe_clone(PyObject* x) noexcept {
  int sym = markers::is_symbolic(x);
  int held = sym > 0 ? has_parent(x) : sym;
  if (held < 0) return nullptr;
  return held ? adopt::clone_node(x) : Py_NewRef(x);
}

// The items of `other`, each through maybe_clone, in a new list.
PyObject* collect(PyObject* other) noexcept {
  Ref source = Ref::steal(check(other) ? sym_values(other) : PyObject_GetIter(other));
  if (!source) return nullptr;
  Ref items = Ref::steal(PyList_New(0));
  if (!items) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(source.get()))) {
    Ref kept = Ref::steal(maybe_clone(item.get()));
    if (!kept || PyList_Append(items.get(), kept.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : items.release();
}

// The refusal of a list at its maximum size `max`: 0 while it has room, or -1.
int full_at(PyObject* l, int64_t max) noexcept {
  if (PyList_GET_SIZE(l) >= max) return PyErr_Format(PyExc_ValueError, msg::kListMaxSize, max), -1;
  return 0;
}

// The maximum-size check of append and insert, the element field read;
// `max` gets the maximum when given.
VN_HOT int room_for_one(PyObject* l, PyObject* field, std::optional<int64_t>* max = nullptr) noexcept {
  std::optional<int64_t> read;
  if (max_size_of(field, read) < 0) return -1;
  if (max) *max = read;
  return read ? full_at(l, *read) : 0;
}

// Runs the core write and notifies its update; `field`, `bounded` and `limit` as for `core_write_as`.
VN_HOT int write_one(PyObject* l, int64_t index, PyObject* value, const ElementField* field = nullptr,
                     bool bounded = false, std::optional<int64_t> limit = std::nullopt) noexcept {
  Ref update;
  if (core_write_as(l, index, value, field, update, bounded, limit) < 0) return -1;
  if (!update) return 0;
  Ref updates = Ref::steal(PyList_New(1));
  if (!updates) return -1;
  PyList_SET_ITEM(updates.get(), 0, update.release());
  return notify(l, updates.get());
}

// Whether a native element field stores the primitive `value` as it is,
// told by its cached classification: validation off, or the value's exact
// class accepted unchanged and no validator. 1 / 0, or -1.
VN_HOT int kept_as_is(PyObject* field, PyObject* value) noexcept {
  if (!typing::field::is_field(field)) return 0;
  typing::field::FieldMetaPtr meta = typing::field::field_meta(field);
  if (!meta) return -1;
  if (!meta->validation) return 1;
  if (meta->custom_apply) return 0;
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(value));
  for (const Ref& exact : meta->exact) {
    if (exact.get() == cls) return 1;
  }
  return 0;
}

// --- _clone_if_primitive ---

// A list of primitive elements, copied in one slice assignment; the clone
// starts unsealed and keeps its own change callback.
struct ListClone : NodeTraits {
  static constexpr bool kKeepsSeal = false;
  static constexpr bool kKeepsCallback = false;

  static int plain(PyObject* l) noexcept { return all_primitive(l); }
  static int copy_storage(PyObject* clone, PyObject* l) noexcept { return PyList_SetSlice(clone, 0, 0, l); }
};

// --- the Python surface ---

struct ValueArg {
  PyObject* value;
};
struct InsertArgs {
  PyObject* index;
  PyObject* value;
};
struct OtherArg {
  PyObject* other;
};
struct IndexArg {
  PyObject* index;
};
struct DeleteArg {
  PyObject* i;
};
struct KeyValueArgs {
  PyObject* key;
  PyObject* value;
};
struct ChildArgs {
  PyObject* idx;
  PyObject* value;
  PyObject* seen;
};
constexpr Arg<ValueArg> kValueArgs[] = {{{"value", true}, &ValueArg::value}};
constexpr Arg<InsertArgs> kInsertArgs[] = {{{"index", true}, &InsertArgs::index},
                                           {{"value", true}, &InsertArgs::value}};
constexpr Arg<OtherArg> kOtherArgs[] = {{{"other", true}, &OtherArg::other}};
constexpr Arg<IndexArg> kPopArgs[] = {{{"index", false, "-1"}, &IndexArg::index}};
constexpr Arg<DeleteArg> kDeleteArgs[] = {{{"i", true}, &DeleteArg::i}};
constexpr Arg<KeyValueArgs> kKeyValueArgs[] = {{{"key", true}, &KeyValueArgs::key},
                                               {{"value", true}, &KeyValueArgs::value}};
constexpr Arg<ChildArgs> kChildArgs[] = {{{"idx", true}, &ChildArgs::idx},
                                         {{"value", true}, &ChildArgs::value},
                                         {{"seen", false, "None", true}, &ChildArgs::seen}};
constexpr Entry<ValueArg> kAppend{"SymList.append", kValueArgs, 1};
constexpr Entry<InsertArgs> kInsert{"SymList.insert", kInsertArgs, 2};
constexpr Entry<OtherArg> kExtend{"SymList.extend", kOtherArgs, 1};
constexpr Entry<IndexArg> kPop{"SymList.pop", kPopArgs, 1};
constexpr Entry<ValueArg> kRemove{"SymList.remove", kValueArgs, 1};
constexpr Entry<NoArgs> kClear{"SymList.clear"};
constexpr Entry<DeleteArg> kDelete{"SymList.delete_and_notify", kDeleteArgs, 1};
constexpr Entry<KeyValueArgs> kSetItem{"SymList._set_item_without_permission_check", kKeyValueArgs, 2};
constexpr Entry<ChildArgs> kFormalized{"SymList._formalized_value", kChildArgs, 3};
constexpr Entry<ChildArgs> kAssignChild{"SymList._assign_child", kChildArgs, 3};
constexpr Entry<NoArgs> kClonePrimitive{"SymList._clone_if_primitive"};

VN_HOT PyObject* append(PyObject* self, ValueArg& a) {
  adopt::HandedIn handed_in(a.value);
  ElementField field;
  std::optional<int64_t> max;
  if (sealed_gate(self, msg::kListAppendSealed) < 0 || element_of(self, field.field, &field.spec) < 0 ||
      room_for_one(self, field.field.get(), &max) < 0) {
    return nullptr;
  }
  // When the core write's two tests of the value run no Python code, the
  // field just read (with the binding it came from, which the store
  // compares) is still the list's at its own read.
  bool still = missing_test_is_native(a.value) && insertion_test_is_native(a.value);
  return none_or_null(write_one(self, PyList_GET_SIZE(self), a.value, still ? &field : nullptr, false, max));
}

PyObject* insert(PyObject* self, InsertArgs& a) {
  long long index;
  if (!int64_arg("index", a.index, index)) return nullptr;
  Ref field;
  std::optional<int64_t> max;
  if (sealed_gate(self, msg::kListInsertSealed) < 0 || element_of(self, field) < 0 ||
      room_for_one(self, field.get(), &max) < 0) {
    return nullptr;
  }
  const ListBridge* lb = ListBridgeCell::get();
  if (!lb) return nullptr;
  Ref marker = Ref::steal(PyObject_CallOneArg(lb->insertion_cls(), a.value));
  if (!marker) return nullptr;
  return none_or_null(write_one(self, index, marker.get(), nullptr, false, max));
}

PyObject* extend(PyObject* self, OtherArg& a) {
  Ref path;
  if (read_path(self, path) < 0) return nullptr;
  if (!path) Py_RETURN_NONE;
  if (sealed_gate(self, msg::kListExtendSealed) < 0) return nullptr;
  Ref items = Ref::steal(collect(a.other));
  if (!items) return nullptr;
  std::optional<int64_t> max;
  if (max_size_val(self, max) < 0) return nullptr;
  Py_ssize_t count = PyList_GET_SIZE(items.get());
  long long total = static_cast<long long>(PyList_GET_SIZE(self)) + count;
  if (max && total > *max) return PyErr_Format(PyExc_ValueError, msg::kListExtendMaxSize, total, *max);
  // An extend that fails keeps the items it stored before the failing one,
  // nodes included, and gives back what it took and did not store; inside
  // a running fill of the list (the sum of `+`), which drops what it holds
  // when it fails, it gives back every node. Its updates go first, so that
  // they hold nothing it judges.
  adopt::Keeping keeping = adopt::GiveBack::filling(self) ? adopt::Keeping::None : adopt::Keeping::Stored;
  adopt::GiveBack give_back(self, adopt::kListStorage, keeping);
  Ref updates = Ref::steal(PyList_New(0));
  if (!updates) return nullptr;
  for (Py_ssize_t k = 0; k < count; ++k) {
    Ref update;
    if (core_write_as(self, PyList_GET_SIZE(self), PyList_GET_ITEM(items.get(), k), nullptr, update, false, max) < 0)
      return nullptr;
    if (update && PyList_Append(updates.get(), update.get()) < 0) return nullptr;
  }
  if (give_back.commit() < 0) return nullptr;
  give_back.keep();
  Ref done = Ref::steal(none_or_null(notify(self, updates.get())));
  updates.reset();
  return give_back.end_ok() < 0 ? nullptr : done.release();
}

PyObject* pop(PyObject* self, IndexArg& a) {
  long long index = -1;
  if (a.index && !int64_arg("index", a.index, index)) return nullptr;
  long long n = PyList_GET_SIZE(self);
  if (index >= n || index < -n) {
    PyErr_SetString(PyExc_IndexError, msg::kListPopRange);
    return nullptr;
  }
  if (sealed_gate(self, msg::kListDeleteSealed) < 0) return nullptr;
  Py_ssize_t m = static_cast<Py_ssize_t>((index + n) % n);
  Ref value = Ref::steal(read_index(self, m));
  if (!value || delete_and_notify(self, m) < 0) return nullptr;
  return value.release();
}

PyObject* remove(PyObject* self, ValueArg& a) {
  if (sealed_gate(self, msg::kListDeleteSealed) < 0) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(self);
  for (Py_ssize_t q = 0; q < n; ++q) {
    Ref x = Ref::steal(PyList_GetItemRef(self, q));
    if (!x) return nullptr;
    Ref eq = Ref::steal(PyObject_RichCompare(x.get(), a.value, Py_EQ));
    int same = eq ? PyObject_IsTrue(eq.get()) : -1;
    if (same < 0) return nullptr;
    if (same) return none_or_null(delete_and_notify(self, q));
  }
  return PyErr_Format(PyExc_ValueError, msg::kListNotFound, a.value);
}

PyObject* clear(PyObject* self, NoArgs&) {
  if (sealed_gate(self, msg::kListClearSealed) < 0) return nullptr;
  std::optional<int64_t> min;
  if (min_size_val(self, min) < 0) return nullptr;
  if (min && *min > 0) return PyErr_Format(PyExc_ValueError, msg::kListClearMinSize, *min);
  int cleared = PyList_Clear(self);
  list_places::forget(self);
  return none_or_null(cleared);
}

PyObject* delete_entry(PyObject* self, DeleteArg& a) {
  long long i;
  if (!int64_arg("i", a.i, i)) return nullptr;
  return none_or_null(delete_and_notify(self, i));
}

PyObject* set_item(PyObject* self, KeyValueArgs& a) {
  long long key;
  if (!int64_arg("key", a.key, key)) return nullptr;
  Ref update;
  if (core_write(self, key, a.value, update) < 0) return nullptr;
  return update ? update.release() : Py_NewRef(Py_None);
}

PyObject* formalized_value(PyObject* self, ChildArgs& a) {
  if (a.seen && !PySet_Check(a.seen)) return raise_arg_cast_error("seen", a.seen, "set");
  return formalize(self, a.idx, a.value, a.seen, adopt::Place{adopt::holds_at_index, self});
}

PyObject* assign_child_entry(PyObject* self, ChildArgs& a) {
  if (a.seen && !PySet_Check(a.seen)) return raise_arg_cast_error("seen", a.seen, "set");
  return assign_child(self, a.idx, a.value, a.seen, adopt::Place{adopt::holds_at_index, self});
}

PyObject* clone_if_primitive(PyObject* self, NoArgs&) { return PrimitiveClone<ListClone>::run(self); }

PyMethodDef kMethods[] = {
    method_def<ValueArg, kAppend, append>("append", 0, "$self", "Append `value`, validated and adopted."),
    method_def<InsertArgs, kInsert, insert>("insert", 0, "$self", "Insert `value` before `index`."),
    method_def<OtherArg, kExtend, extend>("extend", 0, "$self", "Append every item of `other`; one notification."),
    method_def<IndexArg, kPop, pop>("pop", 0, "$self", "Remove and return the element at `index`."),
    method_def<ValueArg, kRemove, remove>("remove", 0, "$self", "Remove the first element equal to `value`."),
    method_def<NoArgs, kClear, clear>("clear", 0, "$self", "Remove every element, unreported."),
    method_def<DeleteArg, kDelete, delete_entry>("delete_and_notify", 0, "$self",
                                                 "Remove the element at `i` and report it."),
    method_def<KeyValueArgs, kSetItem, set_item>("_set_item_without_permission_check", 0, "$self",
                                                 "Write one element ungated; the field update, or None."),
    method_def<ChildArgs, kFormalized, formalized_value>("_formalized_value", 0, "$self",
                                                         "The value the list stores for `value` at `idx`."),
    method_def<ChildArgs, kAssignChild, assign_child_entry>("_assign_child", 0, "$self",
                                                            "Adopt `value` as the element at `idx`."),
    method_def<NoArgs, kClonePrimitive, clone_if_primitive>(
        "_clone_if_primitive", 0, "$self", "A one-pass clone of a list of primitives, or None."),
};

}  // namespace

std::span<const PyMethodDef> write_methods() noexcept { return kMethods; }

PyCFunction core_write_method() noexcept { return VN_FASTCALL((fastcall<KeyValueArgs, kSetItem, set_item>)); }

VN_HOT int element_of(PyObject* l, Ref& out, Ref* spec_out) noexcept {
  out.reset();
  Ref own;
  Ref& spec = spec_out ? *spec_out : own;
  if (read_spec(l, spec) < 0) return -1;
  return spec ? spec_element(spec.get(), out) : 0;
}

// A native List spec's attributes are its engine's fields, read directly.
VN_HOT int spec_element(PyObject* spec, Ref& out) noexcept {
  int native = read_native_list(spec, [&out](const vs::kind::List& k) { out = Ref::borrow(k.element_field.get()); });
  if (native == 0) out = Ref::steal(get_attr(spec, Name::element));
  if (native < 0 || !out) return -1;
  if (out.get() == Py_None) out.reset();
  return 0;
}

int max_size_val(PyObject* l, std::optional<int64_t>& out) noexcept {
  out.reset();
  Ref field;
  if (element_of(l, field) < 0) return -1;
  return max_size_of(field.get(), out);
}

VN_HOT int max_size_of(PyObject* field, std::optional<int64_t>& out) noexcept {
  out.reset();
  if (!field) return 0;
  // Field and ListKey are final classes: their attributes are their native state.
  bool native = typing::field::is_field(field);
  Ref key = Ref::steal(native ? typing::field::key_spec_of(field) : get_attr(field, Name::key));
  if (!key) return -1;
  if (!typing::key_specs::is_list_key(key.get())) return int64_attr(key.get(), Name::max_value, true, out);
  auto* k = reinterpret_cast<typing::key_specs::ListKeyObject*>(key.get());
  Hold h(k->hold, HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  if (k->has_max) out = k->max_value;
  return 0;
}

int min_size_val(PyObject* l, std::optional<int64_t>& out) noexcept {
  out.reset();
  Ref spec;
  if (read_spec(l, spec) < 0) return -1;
  if (!spec) return 0;
  int native = read_native_list(spec.get(), [&out](const vs::kind::List& k) { out = k.min_size; });
  if (native != 0) return native < 0 ? -1 : 0;
  return int64_attr(spec.get(), Name::min_size, false, out);
}

int spec_auto_wrap(PyObject* spec) noexcept {
  if (!spec) return 1;
  bool wrap = true;
  int native = read_native_list(spec, [&wrap](const vs::kind::List& k) { wrap = k.auto_wrap; });
  if (native != 0) return native < 0 ? -1 : wrap;
  return sym_dict::own_auto_wrap(spec);
}

// A primitive's `__class__` is its own type, and a class of the plain
// metaclass has no instance hook: for those the test is the subclass test.
namespace {

VN_HOT bool insertion_test_is_native(const ListBridge& lb, PyObject* value) noexcept {
  return markers::is_primitive_type(value) && PyType_CheckExact(lb.insertion_cls());
}

}  // namespace

VN_HOT bool insertion_test_is_native(PyObject* value) noexcept {
  const ListBridge* lb = ListBridgeCell::if_installed();
  return lb && insertion_test_is_native(*lb, value);
}

VN_HOT int is_insertion(PyObject* value) noexcept {
  const ListBridge* lb = ListBridgeCell::get();
  if (!lb) return -1;
  PyObject* cls = lb->insertion_cls();
  if (insertion_test_is_native(*lb, value)) return PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(cls));
  return PyObject_IsInstance(value, cls);
}

int core_write(PyObject* l, int64_t index, PyObject* value, Ref& update) noexcept {
  return core_write_as(l, index, value, nullptr, update);
}

VN_HOT int core_write_as(PyObject* l, int64_t index, PyObject* value, const ElementField* known, Ref& update,
                         bool bounded, std::optional<int64_t> limit) noexcept {
  update.reset();
  if (check_storage(l) < 0) return -1;
  Py_ssize_t n = PyList_GET_SIZE(l);
  Road road = Road::Replace;
  if (index >= n) {
    int missing = is_missing(value);
    if (missing != 0) return missing < 0 ? -1 : 0;
    index = n;
    road = Road::Append;
  }
  // The value to store: the caller holds it, or the insertion marker's
  // value, held here. The write adds no reference of its own to what the
  // caller holds, which a settlement would count as held from outside.
  PyObject* v = value;
  Ref carried;
  int marker = is_insertion(value);
  if (marker < 0) return -1;
  if (marker) {
    carried = Ref::steal(get_attr(value, Name::value));
    if (!carried) return -1;
    v = carried.get();
    if (road == Road::Replace) road = Road::Insert;
  }
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref old = Ref::borrow(br->missing_value());
  if (road == Road::Replace) {
    Py_ssize_t p = position_of(l, index);
    if (p < 0 || p >= n) return out_of_range(), -1;
    old = Ref::steal(PyList_GetItemRef(l, p));
    if (!old) return -1;
    if (old.get() == v) return 0;
  }
  Ref key = Ref::steal(PyLong_FromLongLong(index));
  if (!key) return -1;
  // The element field and the binding it comes from, held (here, or by
  // the caller that read them) until the store, which compares the binding
  // then with it.
  ElementField own;
  if (!known && element_of(l, own.field, &own.spec) < 0) return -1;
  const ElementField& read = known ? *known : own;
  PyObject* field = read.field.get();
  PyObject* spec = read.spec.get();
  if (bounded && road == Road::Insert && room_for_one(l, field, &limit) < 0) return -1;
  bool kept = false;
  adopt::Place place = road == Road::Replace ? adopt::Place{adopt::holds_at_index, l} : adopt::Place{};
  Ref stored, replaced, interrupt;
  Py_ssize_t at = -1;
  {
    // A primitive is no node, nor holds one: nothing to give back.
    std::optional<adopt::GiveBack> give_back;
    if (!markers::is_primitive_type(v)) give_back.emplace(l, adopt::kListStorage, adopt::Keeping::Stored);
    // A value kept as it is meets no flag.
    WriteBasis basis{spec, false};
    Ref f = Ref::steal(formalize_as(l, field, key.get(), v, nullptr, place, &kept, &basis));
    if (!f) return -1;
    // Held inside the give-back, which judges what the write built without
    // it, and knows what it made and did not store.
    Ref made = Ref::borrow(f.get());
    auto unstored = [&] {
      if (give_back) give_back->not_stored(made.get());
      return -1;
    };
    if ((give_back && give_back->commit() < 0) || still_takes(l, spec, basis) < 0) return unstored();
    // Code the formalization ran may have grown the list: the limit holds at the store.
    if (limit && road != Road::Replace && full_at(l, *limit) < 0) return unstored();
    if (store(l, road, index, std::move(f), replaced, at) < 0) return unstored();
    if (give_back) adopt::note_stored(l, made.get(), adopt::StoredAt{nullptr, at});
    stored = std::move(made);
    if (give_back && give_back->end_ok() < 0) interrupt = Ref::steal(PyErr_GetRaisedException());
  }
  // The replaced element leaves once the store is done: a detach that
  // fails leaves the new element stored, its parent and path kept (the
  // element written back where it stood stays attached). An interrupt the
  // settling met is raised once it has left.
  if (replaced && replaced.get() != stored.get() &&
      detach_replaced(l, key.get(), index < 0 ? at : -1, replaced.get(), stored.get()) < 0)
    return adopt::raise_after(std::move(interrupt), -1);
  if (interrupt) [[unlikely]] return adopt::raise_after(std::move(interrupt), 0);
  if (replaced) old = std::move(replaced);
  // The element field is read again when Python code may have run since
  // (a formalization may rebind the list, a replaced child is detached).
  Ref field_now;
  if (!kept || road == Road::Replace) {
    if (element_of(l, field_now) < 0) return -1;
    field = field_now.get();
  }
  update = Ref::steal(make_update(l, key.get(), field, old.get(), stored.get()));
  return update ? 0 : -1;
}

int delete_and_notify(PyObject* l, int64_t index) noexcept {
  if (check_storage(l) < 0) return -1;
  std::optional<int64_t> min;
  if (min_size_val(l, min) < 0) return -1;
  if (min && *min > 0 && PyList_GET_SIZE(l) <= *min) {
    return PyErr_Format(PyExc_ValueError, msg::kListMinSize, *min), -1;
  }
  Py_ssize_t p = position_of(l, index);
  if (p < 0 || p >= PyList_GET_SIZE(l)) return out_of_range(), -1;
  // The update names the element's path below the list's: a list whose
  // path names none refuses before it deletes.
  bool notifying = !flags::forced_false(flags::kChangeNotification);
  if (notifying && names_children_of(hold_of(l), state(l)) < 0) return -1;
  Ref old = Ref::steal(PyList_GetItemRef(l, p));
  if (!old || PyList_SetSlice(l, p, p + 1, nullptr) < 0) return -1;
  list_places::removed(l, old.get());
  if (!notifying) return 0;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref key = Ref::steal(PyLong_FromLongLong(index));
  Ref field;
  if (!key || element_of(l, field) < 0) return -1;
  Ref update = Ref::steal(make_update(l, key.get(), field.get(), old.get(), br->missing_value()));
  if (!update) return -1;
  Ref updates = Ref::steal(PyList_New(1));
  if (!updates) return -1;
  PyList_SET_ITEM(updates.get(), 0, update.release());
  return notify(l, updates.get());
}

VN_HOT int notify(PyObject* l, PyObject* updates) noexcept {
  if (PyList_GET_SIZE(updates) == 0 || flags::forced_false(flags::kChangeNotification)) return 0;
  Ref r = Ref::steal(fast_calls::call_method(l, Name::_notify_field_updates, updates));
  return r ? 0 : -1;
}

PyObject* error_message(PyObject* l, PyObject* text) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref path = Ref::steal(path_arg(l));
  if (!path) return nullptr;
  Ref message = Ref::steal(PyObject_CallFunctionObjArgs(br->message_on_path(), text, path.get(), nullptr));
  if (!message) return nullptr;
  return PyUnicode_Check(message.get()) ? message.release() : PyObject_Str(message.get());
}

int adoption_policy(PyObject* l, PyObject* spec, Ref& out) noexcept {
  out.reset();
  Ref field;
  if (spec) {
    field = Ref::steal(get_attr(spec, Name::element));
    if (!field) return -1;
    if (field.get() == Py_None) field.reset();
  } else if (element_of(l, field) < 0) {
    return -1;
  }
  if (field) {
    Ref policy = Ref::steal(get_attr(field.get(), Name::assign));
    if (!policy) return -1;
    if (policy.get() != Py_None) {
      if (!PyUnicode_Check(policy.get())) return raise_cast_error(policy.get(), "str"), -1;
      out = std::move(policy);
      return 0;
    }
  }
  Hold h(hold_of(l), HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  out = Ref::borrow(state(l).assign.get());
  return 0;
}

PyObject* assign_child(PyObject* l, PyObject* key, PyObject* value, PyObject* seen,
                       const adopt::Place& place) noexcept {
  Ref policy;
  if (adoption_policy(l, nullptr, policy) < 0) return nullptr;
  return adopt_child(l, key, value, seen, policy.get(), place);
}

PyObject* adopt_child(PyObject* l, PyObject* key, PyObject* value, PyObject* seen, PyObject* policy,
                      const adopt::Place& place) noexcept {
  Ref path = Ref::steal(path_arg(l));
  if (!path) return nullptr;
  bool tree;
  {
    Hold h(hold_of(l), HoldMode::Light, HoldPolicy::Internal);
    if (!h) return nullptr;
    tree = state(l).enable_topo;
  }
  adopt::Adopter a{tree, path.get(), l, l, seen, false, policy, &place};
  return adopt::assign_child_impl(key, Ref::borrow(value), a);
}

PyObject* formalize(PyObject* l, PyObject* key, PyObject* value, PyObject* seen, const adopt::Place& place) noexcept {
  Ref field;
  if (element_of(l, field) < 0) return nullptr;
  return formalize_as(l, field.get(), key, value, seen, place);
}

VN_HOT PyObject* formalize_as(PyObject* l, PyObject* field, PyObject* key, PyObject* value, PyObject* seen,
                              const adopt::Place& place, bool* kept, WriteBasis* basis) noexcept {
  if (markers::is_primitive_type(value)) {
    int as_is = !field ? 1 : kept_as_is(field, value);
    if (as_is < 0) return nullptr;
    if (kept) *kept = as_is != 0;
    if (as_is) return Py_NewRef(value);
  }
  FormalizeContext ctx;
  if (formalize_context(l, ctx) < 0) return nullptr;
  ctx.place = place;
  if (basis) *basis = WriteBasis{ctx.bound_spec, ctx.node_allow_partial};
  return formalize_field(key, field, value, ctx, seen);
}

VN_HOT int still_takes(PyObject* l, PyObject* spec, const WriteBasis& basis) noexcept {
  // The field came from the binding the formalization ran under.
  if (basis.spec != spec) return refuse_store();
  return symbolic::still_takes(hold_of(l), state(l), basis);
}

int formalize_context(PyObject* l, FormalizeContext& out) noexcept {
  Ref spec;
  {
    Hold h(hold_of(l), HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    const SymListState& s = state(l);
    out.assign = Ref::borrow(s.assign.get());
    out.enable_topo = s.enable_topo;
    PyObject* path = s.node.topo_path.get();
    out.path = Ref::borrow(path == Py_None ? nullptr : path);
    out.allow_partial = flags::resolve(flags::kAllowPartial, s.node.allow_partial);
    out.node_allow_partial = s.node.allow_partial;
    out.wrap = s.wrap;
    spec = Ref::borrow(s.value_spec.get());
    out.bound_spec = spec.get();
  }
  int auto_wrap = spec_auto_wrap(spec.get());
  if (auto_wrap < 0) return -1;
  out.owner = l;
  out.parent_for_children = Ref::borrow(l);
  out.auto_wrap = auto_wrap;
  out.fill_default = false;
  return 0;
}

int refuse_write(const char* text) noexcept { return refuse(text); }

int refuse_write_on_path(PyObject* l, const char* text) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref raw = Ref::steal(PyUnicode_FromString(text));
  Ref message = Ref::steal(raw ? error_message(l, raw.get()) : nullptr);
  Ref exc = Ref::steal(message ? PyObject_CallOneArg(br->write_permission_error(), message.get()) : nullptr);
  if (exc) raise_built(exc.get());
  return -1;
}

int write_and_notify(PyObject* l, int64_t index, PyObject* value) noexcept {
  return write_one(l, index, value, nullptr, true);
}

PyObject* element_update(PyObject* l, PyObject* key, PyObject* field, PyObject* old, PyObject* value) noexcept {
  return make_update(l, key, field, old, value);
}

int detach_element(PyObject* l, Py_ssize_t p, PyObject* old, PyObject* stored) noexcept {
  // A primitive is never topology-aware: nothing to detach.
  return markers::is_primitive_type(old) ? 0 : detach_replaced(l, nullptr, p, old, stored);
}

int is_missing_value(PyObject* value) noexcept { return is_missing(value); }

}  // namespace vn::symbolic::sym_list
