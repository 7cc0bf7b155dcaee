// The SymObject class: its layout, the blank instance made by __new__, the
// node-state properties, the gates other units reuse and its part in cyclic
// garbage collection.
#include "sym_object.hpp"

#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../kernel/record/messages.hpp"
#include "../../kernel/tp_slots.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../node_props.hpp"
#include "construct.hpp"
#include "ctor_meta.hpp"
#include "field_read.hpp"
#include "field_write.hpp"
#include "mod.hpp"
#include "slot_bodies.hpp"
#include "topology.hpp"

namespace vn::symbolic::object::sym_object {

namespace {

// Takes no hold and tests no type; the caller must have done both.
SymNode& node_of(PyObject* o) noexcept { return as_object(o)->node; }

// --- garbage collection ---

int traverse_state(PyObject* self, visitproc visit, void* arg) {
  // An exclusive holder may be halfway through changing the fields, and a traverse function cannot
  // raise or wait, so nothing is visited. References that go unvisited look external to the
  // collector, which keeps their targets alive for this pass.
  if (hold_of(self).is_exclusive()) return 0;
  SymObjectObject* o = as_object(self);
  Py_VISIT(o->fields.get());
  return o->node.traverse(visit, arg);
}

// The references leave the object before they are released; the flags stay.
void clear_state(PyObject* self) {
  SymObjectObject* o = as_object(self);
  // Releasing a value can run Python code that comes back to this object. By then the members are
  // already empty, so that code sees a blank object and not half-released state.
  Ref fields = std::move(o->fields);
  Released node = o->node.clear_refs();
}

// --- properties ---

using RefAt = Ref SymNode::*;
using FlagAt = bool SymNode::*;

// Returns null in either case, so callers can return it directly. `fmt` is given exactly one
// argument, the type's name as an object; if the name cannot be made, that error stands instead.
PyObject* short_name_error(PyObject* obj, PyObject* exc, const char* fmt) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) PyErr_Format(exc, fmt, name.get());
  return nullptr;
}

// Under one shared hold: the blank guard, then `read(node)`.
template <class Read>
PyObject* guarded_read(PyObject* self, Read read) noexcept {
  {
    // The block ends the hold before the error is built, so making the name and message does not
    // run while the object is held.
    SharedHold h(hold_of(self), HoldPolicy::Internal);
    if (!h) return nullptr;
    SymObjectObject* o = as_object(self);
    // Either a field dict or a key path lifts the object out of the blank state. An object under
    // construction that has its path but no dict yet therefore passes.
    if (o->fields || o->node.topo_path) return read(o->node);
  }
  return short_name_error(self, PyExc_ValueError, kernel::msg::kShouldCallSuperInit);
}

template <RefAt At>
PyObject* get_ref(PyObject* self) noexcept {
  // The new reference is taken inside the hold. Taken later, a writer could replace the member and
  // free the value first.
  return guarded_read(self, [](SymNode& n) { return Py_NewRef((n.*At).get() ? (n.*At).get() : Py_None); });
}

template <FlagAt At>
PyObject* get_flag(PyObject* self) noexcept {
  return guarded_read(self, [](SymNode& n) { return PyBool_FromLong(n.*At); });
}

template <RefAt At, const char* Name>
PyObject* get_gated(PyObject* self) noexcept {
  // The topology gate comes first, so a class without a tree reports the symbolic-mode error even
  // when the object is also blank.
  if (require_topo(self, Name) < 0) return nullptr;
  return get_ref<At>(self);
}

template <RefAt At>
Ref& node_ref(PyObject* self) noexcept {
  // Hands out a reference into the object itself, so the setter may use it only under the
  // exclusive `Writer` hold.
  return node_of(self).*At;
}

template <FlagAt At>
bool& node_flag(PyObject* self) noexcept {
  return node_of(self).*At;
}

using Writer = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, hold_of>;

template <RefAt At>
constexpr PyGetSetDef ref_prop(const char* name, const char* doc) noexcept {
  // The getter is declared with `NoHold` because `get_ref` takes its own shared hold through
  // `guarded_read`; only the setter needs `Writer`.
  return property_def<get_ref<At>, NoHold, SetAnyRef<node_ref<At>>, Writer>(name, doc);
}

template <FlagAt At>
constexpr PyGetSetDef flag_prop(const char* name, const char* doc) noexcept {
  return property_def<get_flag<At>, NoHold, SetBoolFlag<node_flag<At>>, Writer>(name, doc);
}

// Named arrays, because a string literal cannot be a template argument for `get_gated`.
constexpr char kTopoPath[] = "topo_path";
constexpr char kTopoParent[] = "topo_parent";

// The underscore names reach the node state directly, readable and writable without the topology
// gate. The plain `topo_path` and `topo_parent` go through the gate and are given no setter. The
// all-null row ends the table.
PyGetSetDef kProperties[] = {
    ref_prop<&SymNode::topo_parent>("_topo_parent", "The parent node, or None."),
    ref_prop<&SymNode::topo_path>("_topo_path", "The key path, or None."),
    ref_prop<&SymNode::sym_origin>("_sym_origin", "The origin record, or None."),
    flag_prop<&SymNode::sealed>("_sealed", "Whether the object refuses mutation."),
    flag_prop<&SymNode::allow_partial>("_allow_partial", "Whether the object accepts partial values."),
    flag_prop<&SymNode::accessor_writable>("_accessor_writable",
                                           "Whether the object accepts writes through its accessors."),
    property_def<get_gated<&SymNode::topo_path, kTopoPath>>("topo_path", "The key path (requires a symbolic tree)."),
    property_def<get_gated<&SymNode::topo_parent, kTopoParent>>("topo_parent",
                                                                "The parent node (requires a symbolic tree)."),
    property_def<field_read::sym_attributes>("_sym_attributes", "A fresh symbolic-dict view of the fields."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods ---

PyObject* field_dict(PyObject* self, NoArgs&) {
  // Unlike the property getters, this does not raise for a blank object: the empty dict reference
  // becomes None.
  Ref fields;
  if (inline_storage(self, fields) < 0) return nullptr;
  return fields ? fields.release() : Py_NewRef(Py_None);
}

PyObject* read_guard(PyObject* self, NoArgs&) { return node_read_guard(self) < 0 ? nullptr : Py_NewRef(Py_None); }

constexpr Entry<NoArgs> kFieldDict{"SymObject.field_dict"};
constexpr Entry<NoArgs> kReadGuard{"SymObject.node_read_guard"};

const PyMethodDef kOwnMethods[] = {
    method_def<NoArgs, kFieldDict, field_dict>("field_dict", 0, "$self",
                                               "The live inline field dict (do not mutate it), or None when blank."),
    method_def<NoArgs, kReadGuard, read_guard>("node_read_guard", 0, "$self",
                                               "Raise unless the object was constructed (or is being constructed)."),
};

// --- the class ---

extern const ClassDef kClass;
using Class = NativeClass<kClass, &SymObjectObject::fields, &SymObjectObject::node, &SymObjectObject::hold>;

// The arguments are ignored here and left to `__init__`. Until that runs the object is blank,
// which is also the state a clone starts from when it calls `__new__` alone.
PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*) { return Class::alloc(type); }

constexpr initproc kInit = kernel::tp_slots::init_trampoline<construct::sym_object_init>;

std::span<const PyMethodDef> own_methods() noexcept { return kOwnMethods; }

// The zero row ends the table; a new slot has to go above it.
const PyType_Slot kSlots[] = {
    slot_def<Py_tp_new, sym_new>(),
    {Py_tp_init, reinterpret_cast<void*>(kInit)},
    slot_def<Py_tp_setattro, field_write::setattro>(),
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

constexpr MethodRows kMethods[] = {own_methods, topology::object_methods, field_read::object_methods,
                                   field_write::object_methods};

// The definition comes after the forward declaration because `sym_new`, listed in the slots,
// already needs `Class`, which is built on this object's address. The two `_extra` hooks cover the
// dict and node references, so a new owned reference must be added to both.
const ClassDef kClass{
    .name = "vorn_core._native.SymObject",
    .doc = "SymObject(*_args, **_kwargs)\n--\n\nThe native base of symbolic objects: fields in one inline dict "
           "beside the node state.",
    .basicsize = sizeof(SymObjectObject),
    .subclassable = true,
    .gc = true,
    .slots = kSlots,
    .methods = kMethods,
    .traverse_extra = traverse_state,
    .clear_extra = clear_state,
};

}  // namespace

PyTypeObject* type() noexcept { return Class::type(); }

bool check(PyObject* o) noexcept { return Class::check(o); }

int add_to(PyObject* module) noexcept {
  PyTypeObject* t = type();
  return t ? PyModule_AddType(module, t) : -1;
}

int node_read_guard(PyObject* obj) noexcept {
  // The callback returns None without a new reference, since the result is only compared with null
  // and never released.
  PyObject* r = guarded_read(obj, [](SymNode&) { return Py_None; });
  return r ? 0 : -1;
}

int enable_topo_of(PyObject* obj) noexcept {
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(obj));
  // The flag converts to 1 or 0, and -1 marks missing metadata, so callers must test for a
  // negative value before using the result as a truth value.
  return meta ? meta->topo : -1;
}

int require_topo(PyObject* obj, const char* name) noexcept {
  int topo = enable_topo_of(obj);
  if (topo < 0) return -1;
  return object::require_topo(obj, topo, name);
}

int inline_storage(PyObject* obj, Ref& out) noexcept {
  SharedHold h(hold_of(obj), HoldPolicy::Internal);
  if (!h) return -1;
  // `out` gets its own reference while the hold is on, so the dict outlives the hold. It is still
  // the live dict, not a copy: later writes to the object show through it.
  out = Ref::borrow(as_object(obj)->fields.get());
  return 0;
}

int peek_fields(PyObject* value, Ref& out) noexcept {
  if (!check(value)) return 0;
  // The `Silent` policy sets no exception on a conflict, so 0 does not prove that `value` is some
  // other type.
  SharedHold h(hold_of(value), HoldPolicy::Silent);
  if (!h) return 0;
  out = Ref::borrow(as_object(value)->fields.get());
  return 1;
}

namespace {

int field_entries(PyObject* obj, std::vector<Ref>& out) noexcept {
  Ref fields;
  if (inline_storage(obj, fields) < 0) return -1;
  // A blank object adds no entries and counts as success.
  return fields ? adopt::kDictStorage.entries(fields.get(), out) : 0;
}

int holds_in_field(PyObject* obj, adopt::StoredAt at, PyObject* node) noexcept {
  // The hold has ended by the time the storage helper runs; the reference in `fields` keeps the
  // dict alive for it, even if the object gets another dict meanwhile.
  Ref fields;
  if (inline_storage(obj, fields) < 0) return -1;
  return fields ? adopt::kDictStorage.holds_at(fields.get(), at, node) : 0;
}

int drop_field(PyObject* obj, PyObject* node) noexcept {
  Ref fields;
  if (inline_storage(obj, fields) < 0) return -1;
  return fields ? adopt::kDictStorage.drop(fields.get(), node) : 0;
}

}  // namespace

// The initialiser is positional: the holds test, then the entries, then the drop, which is not the
// order in which the functions are defined above.
const adopt::Storage kFieldStorage{holds_in_field, field_entries, drop_field};

namespace {

// The node state member `member` of a symbolic object (1), or 0 for any
// other value, or -1.
template <Ref SymNode::*member>
int native_ref(PyObject* value, Ref& out) noexcept {
  if (!check(value)) return 0;
  SharedHold h(hold_of(value), HoldPolicy::Internal);
  if (!h) return -1;
  // The result is 1 even when the member is empty, as for the parent of a root, so callers must
  // test `out` as well as the return value.
  out = Ref::borrow((as_object(value)->node.*member).get());
  return 1;
}

}  // namespace

int native_parent(PyObject* value, Ref& out) noexcept { return native_ref<&SymNode::topo_parent>(value, out); }

int peek_parent(PyObject* value, PyObject** out) noexcept {
  if (!check(value)) return 0;
  // The light hold covers only the pointer read and ends on return. No reference is taken, so the
  // parent is valid only while something else keeps it alive.
  Hold h(hold_of(value), HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  *out = as_object(value)->node.topo_parent.get();
  return 1;
}

int native_path(PyObject* value, Ref& out) noexcept { return native_ref<&SymNode::topo_path>(value, out); }

// The pointer leads into the object and comes without a hold or a reference, so the caller has to
// keep `value` alive and guard its own access.
SymNode* node_state(PyObject* value) noexcept { return check(value) ? &as_object(value)->node : nullptr; }

}  // namespace vn::symbolic::object::sym_object

namespace vn::symbolic::object {

bool is_sym_object_class(PyTypeObject* type) noexcept {
  PyTypeObject* base = sym_object::type();
  // The null test keeps `PyType_IsSubtype` from being given a missing base; the answer is then
  // false.
  return base && PyType_IsSubtype(type, base);
}

}  // namespace vn::symbolic::object
