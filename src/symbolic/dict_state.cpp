// SymDict properties (its native state under the host's private names, and
// the public read-only trio), the custom-typing hook `custom_apply`, and
// `_clone_if_primitive`.
#include <utility>

#include "../args.hpp"
#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../typing/value_spec/classes.hpp"
#include "bridge.hpp"
#include "dict.hpp"
#include "markers.hpp"
#include "messages.hpp"
#include "object/mod.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// --- properties ---

using Reader = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, hold_of>;
using Writer = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, hold_of>;
using InternalReader = HoldOn<HoldMode::Shared, HoldPolicy::Internal, hold_of>;

using RefAt = Ref& (*)(SymDictState&);
using FlagAt = bool& (*)(SymDictState&);

// Each accessor returns a reference to one slot of the state, so the same function serves as
// template argument for both the getter and the setter. They take no hold themselves.
Ref& parent_at(SymDictState& s) { return s.node.topo_parent; }
Ref& path_at(SymDictState& s) { return s.node.topo_path; }
Ref& origin_at(SymDictState& s) { return s.node.sym_origin; }
Ref& spec_at(SymDictState& s) { return s.value_spec; }
Ref& callback_at(SymDictState& s) { return s.onchange_callback; }
bool& sealed_at(SymDictState& s) { return s.node.sealed; }
bool& partial_at(SymDictState& s) { return s.node.allow_partial; }
bool& writable_at(SymDictState& s) { return s.node.accessor_writable; }
bool& attrs_at(SymDictState& s) { return s.as_object_attributes_container; }
bool& wrap_at(SymDictState& s) { return s.wrap; }
bool& topo_at(SymDictState& s) { return s.enable_topo; }

// An empty slot reads as None, and the caller gets a reference of its own. The hold comes from the
// Reader policy the property is defined with, not from here.
template <RefAt At>
PyObject* get_ref(PyObject* self) noexcept {
  PyObject* v = At(state(self)).get();
  return Py_NewRef(v ? v : Py_None);
}

template <FlagAt At>
PyObject* get_flag(PyObject* self) noexcept {
  return PyBool_FromLong(At(state(self)));
}

// `topo_path` / `topo_parent`: the topology gate first, under the read's hold.
template <RefAt At, const char* Prop>
PyObject* get_gated(PyObject* self) noexcept {
  if (object::require_topo(self, state(self).enable_topo, Prop) < 0) return nullptr;
  return get_ref<At>(self);
}

// Any object; None empties the field.
template <RefAt At>
struct SetRef {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    // None becomes a null reference, so code reading the slot tests emptiness with a plain null
    // check, as custom_apply does with the bound spec. get_ref turns the null back into None.
    out = Ref::borrow(v == Py_None ? nullptr : v);
    return true;
  }
  // The swap leaves the old reference in `v` instead of dropping it here, where the last release
  // could run a destructor, and so Python code, in the middle of the store.
  static void store(PyObject* self, Ref& v) noexcept { std::swap(At(state(self)), v); }
  static int after(PyObject*) noexcept { return 0; }
};

// A bool (or a NumPy bool scalar), checked before the receiver is looked at.
template <FlagAt At>
struct SetFlag {
  using Value = bool;
  static bool prepare(PyObject* v, bool& out) noexcept {
    int b = strict_bool_arg("v", v);
    // A failed check gives -1: `out` is then false, and the false return is what reports the
    // error.
    out = b > 0;
    return b >= 0;
  }
  static void store(PyObject* self, bool& v) noexcept { At(state(self)) = v; }
  static int after(PyObject*) noexcept { return 0; }
};

// Reads go under a shared hold and stores under an exclusive one.
template <RefAt At>
constexpr PyGetSetDef ref_prop(const char* name, const char* doc) noexcept {
  return property_def<get_ref<At>, Reader, SetRef<At>, Writer>(name, doc);
}

template <FlagAt At>
constexpr PyGetSetDef flag_prop(const char* name, const char* doc) noexcept {
  return property_def<get_flag<At>, Reader, SetFlag<At>, Writer>(name, doc);
}

// A string literal cannot be a template argument, so the names passed to get_gated as `Prop` are
// named arrays.
constexpr char kTopoPath[] = "topo_path";
constexpr char kTopoParent[] = "topo_parent";

// The last three properties are defined without a setter. `_topo_path` and `topo_path` read the
// same slot, but only the public name goes through the topology gate. The all-null entry ends the
// table, which is handed out as a bare pointer with no length.
PyGetSetDef kProperties[] = {
    ref_prop<parent_at>("_topo_parent", "The parent node, or None."),
    ref_prop<path_at>("_topo_path", "The key path, or None."),
    ref_prop<origin_at>("_sym_origin", "The origin record, or None."),
    flag_prop<sealed_at>("_sealed", "Whether the dict refuses mutation."),
    flag_prop<partial_at>("_allow_partial", "Whether the dict accepts partial values."),
    flag_prop<writable_at>("_accessor_writable", "Whether the dict accepts writes through its accessors."),
    ref_prop<spec_at>("_value_spec", "The bound Dict value spec, or None."),
    ref_prop<callback_at>("_onchange_callback", "The change callback, or None."),
    flag_prop<attrs_at>("_as_object_attributes_container", "Whether the dict holds a symbolic object's fields."),
    flag_prop<wrap_at>("_wrap", "Whether plain containers written into the dict are made symbolic."),
    property_def<get_flag<topo_at>, Reader>("enable_topo",
                                            "Whether the dict keeps parent links and key paths for its children."),
    property_def<get_gated<path_at, kTopoPath>, InternalReader>("topo_path", "The key path (requires a symbolic tree)."),
    property_def<get_gated<parent_at, kTopoParent>, InternalReader>("topo_parent",
                                                                    "The parent node (requires a symbolic tree)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- custom_apply ---

// The ValueError for a spec incompatible with the bound one.
PyObject* incompatible(PyObject* bound, PyObject* given, PyObject* path) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref text = Ref::steal(PyUnicode_FromFormat(msg::kIncompatibleSpec, bound, given));
  if (!text) return nullptr;
  Ref message = Ref::steal(PyObject_CallFunctionObjArgs(br->message_on_path(), text.get(), path, nullptr));
  if (!message) return nullptr;
  // The message is built by a callable whose result type is not guaranteed, so anything but a str
  // is refused before it becomes the ValueError's argument.
  if (!PyUnicode_Check(message.get())) return raise_cast_error(message.get(), "str");
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// Keeps the bound spec: a compatible given spec (or None) may change only
// the partial flag. 1 when it changed (the apply proceeds), 0, or -1.
int rebind(PyObject* self, PyObject* bound, PyObject* given, PyObject* path, bool partial) noexcept {
  if (given != Py_None) {
    // The given spec is asked about the bound one, not the reverse. The call may run Python code,
    // so no hold is kept across it; the caller's own reference keeps `bound` alive meanwhile.
    Ref ok = Ref::steal(call_method(given, Name::is_compatible, bound));
    if (!ok) return -1;
    // Only a real bool is accepted: a truthy 1 raises a cast error instead of counting as
    // compatible.
    if (!PyBool_Check(ok.get())) return raise_cast_error(ok.get(), "bool"), -1;
    if (ok.get() == Py_False) return incompatible(bound, given, path), -1;
  }
  bool current = false;
  {
    // The block ends this shared hold before the exclusive one is requested on the same dict. An
    // unchanged flag never needs the exclusive hold: with both True the result is 0, while True
    // against a requested False stores False and gives 1.
    SharedHold h(hold_of(self), HoldPolicy::Internal);
    if (!h) return -1;
    current = state(self).node.allow_partial;
  }
  if (current == partial) return 0;
  ExclusiveHold h(hold_of(self), HoldPolicy::Internal);
  if (!h) return -1;
  state(self).node.allow_partial = partial;
  return 1;
}

// A spec that is not a Dict spec, None included, binds nothing and still gives 0, so the apply
// goes ahead on an unbound dict.
int bind_first(PyObject* self, PyObject* given) noexcept {
  PyTypeObject* dict_spec = typing::value_spec::dict_type();
  if (!dict_spec) return -1;
  if (!PyObject_TypeCheck(given, dict_spec)) return 0;
  return bind_value_spec(self, given);
}

struct CustomApplyArgs {
  PyObject* path;
  PyObject* value_spec;
  PyObject* allow_partial;
  PyObject* child_transform;
};
constexpr Arg<CustomApplyArgs> kCustomApplyArgs[] = {
    {{"path", true}, &CustomApplyArgs::path},
    {{"value_spec", true}, &CustomApplyArgs::value_spec},
    {{"allow_partial", true}, &CustomApplyArgs::allow_partial},
    {{"child_transform", false, "None"}, &CustomApplyArgs::child_transform}};
constexpr Entry<CustomApplyArgs> kCustomApply{"SymDict.custom_apply", kCustomApplyArgs, 4};

// Answers `(proceed, self)`. A dict with no spec proceeds unless binding fails; a bound one
// proceeds only when rebind changed the partial flag, so applying a compatible spec again with the
// same flag gives `(False, self)`.
PyObject* custom_apply(PyObject* self, CustomApplyArgs& a) {
  int partial = strict_bool_arg("allow_partial", a.allow_partial);
  if (partial < 0) return nullptr;
  Ref bound;
  {
    SharedHold h(hold_of(self), HoldPolicy::Internal);
    if (!h) return nullptr;
    // A counted reference is taken under the hold, because the slot may be given another spec once
    // the hold ends, while rebind still uses this one. The hold must end first, as rebind takes
    // its own.
    bound = Ref::borrow(state(self).value_spec.get());
  }
  int proceed = 1;
  if (bound) {
    proceed = rebind(self, bound.get(), a.value_spec, a.path, partial);
  } else if (bind_first(self, a.value_spec) < 0) {
    proceed = -1;
  }
  if (proceed < 0) return nullptr;
  // The "O" format adds a reference to each object, so `self` stays borrowed here.
  return Py_BuildValue("(OO)", proceed ? Py_True : Py_False, self);
}

// --- _clone_if_primitive ---

// Whether every stored value is a primitive.
int all_primitive(PyObject* d) noexcept {
  // The list is a snapshot that owns its values, so the loop does not depend on the dict staying
  // unchanged. An empty dict gives 1 and is therefore cloned.
  Ref values = Ref::steal(PyDict_Values(d));
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    if (!markers::is_primitive_type(PyList_GET_ITEM(values.get(), i))) return 0;
  }
  return 1;
}

// A blank instance of the dict's own class, its storage a copy of the dict's.
PyObject* blank_copy(PyObject* d) noexcept {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(d));
  // `__new__` is a static method, so the class is passed explicitly as its argument. This call
  // does not run `__init__`.
  Ref clone = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!clone) return nullptr;
  // A subclass may return any object from `__new__`; the native state is touched only after this
  // check.
  if (!check(clone.get())) return raise_cast_error(clone.get(), "SymDict");
  Ref items = Ref::steal(PyDict_Items(d));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Writes straight into the dict storage, past any `__setitem__`, the sealed and accessor gates
    // and notifications. The values were found to be primitives, so none needs a parent link.
    if (PyDict_SetItem(clone.get(), PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) return nullptr;
  }
  return clone.release();
}

// Gives the clone the source's node flags, spec, callback and wrap flag.
int copy_state(PyObject* source, PyObject* clone, PyObject* empty_path, Ref origin) noexcept {
  // These are declared before the holds, so they are destroyed after them: whatever the clone held
  // before is released with both holds gone, when a destructor may run Python code. Moving them
  // below the holds would undo that.
  Released gone;
  Ref old_origin, old_spec, old_callback;
  SharedHold from(hold_of(source), HoldPolicy::Internal);
  if (!from) return -1;
  ExclusiveHold to(hold_of(clone), HoldPolicy::Internal);
  if (!to) return -1;
  const SymDictState& s = state(source);
  SymDictState& c = state(clone);
  // The clone starts at the empty path, not at the source's place in a tree; only the three flags
  // are taken from the source's node.
  gone = c.node.reset_for_construct(Ref::borrow(empty_path), s.node.allow_partial, s.node.accessor_writable,
                                    s.node.sealed);
  old_origin = std::exchange(c.node.sym_origin, std::move(origin));
  old_spec = std::exchange(c.value_spec, Ref::borrow(s.value_spec.get()));
  old_callback = std::exchange(c.onchange_callback, Ref::borrow(s.onchange_callback.get()));
  c.wrap = s.wrap;
  return 0;
}

constexpr Entry<NoArgs> kClonePrimitive{"SymDict._clone_if_primitive"};

PyObject* clone_if_primitive(PyObject* self, NoArgs&) {
  Ref schema;
  if (schema_of(self, schema) < 0) return nullptr;
  // A dict with a schema skips the scan and answers None, as does one holding a non-primitive.
  // Here -1 is an error, 0 means None and 1 means clone.
  int plain = schema ? 0 : all_primitive(self);
  if (plain <= 0) return plain < 0 ? nullptr : Py_NewRef(Py_None);
  Ref clone = Ref::steal(blank_copy(self));
  if (!clone) return nullptr;
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref origin;
  // The origin is made before copy_state takes its holds, so no object has to be created under
  // them.
  if (default_origin(origin) < 0) return nullptr;
  if (copy_state(self, clone.get(), br->empty_key_path(), std::move(origin)) < 0) return nullptr;
  return clone.release();
}

PyMethodDef kMethods[] = {
    method_def<CustomApplyArgs, kCustomApply, custom_apply>(
        "custom_apply", 0, "$self", "Bind a Dict value spec on first apply; returns (proceed, self)."),
    method_def<NoArgs, kClonePrimitive, clone_if_primitive>(
        "_clone_if_primitive", 0, "$self", "A one-pass clone of a schemaless dict of primitives, or None."),
};

}  // namespace

// The span carries its length, so kMethods needs no null entry at the end, unlike kProperties.
std::span<const PyMethodDef> state_methods() noexcept { return kMethods; }
const PyGetSetDef* properties() noexcept { return kProperties; }

}  // namespace vn::symbolic::sym_dict
