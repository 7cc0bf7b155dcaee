// The clone and storage functions over a SymObject's inline field dict and
// a record's cells.
#include "storage.hpp"

#include <utility>
#include <vector>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../kernel/record/cells.hpp"
#include "../../kernel/record/layout.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../markers.hpp"
#include "construct.hpp"
#include "ctor_meta.hpp"
#include "field_write.hpp"
#include "mod.hpp"
#include "record.hpp"
#include "record_adopt.hpp"
#include "record_meta.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::storage {

namespace {

namespace so = sym_object;

// `obj._sym_attributes._set_item_without_permission_check(key, value)`.
PyObject* delegate_set_item(PyObject* obj, PyObject* key, PyObject* value) noexcept {
  // A failed attribute read leaves `name` null as well, so the one test below covers both failures
  // and the first error stays set.
  Ref attrs = Ref::steal(get_attr(obj, Name::_sym_attributes));
  PyObject* name = attrs ? interned(Name::_set_item_without_permission_check) : nullptr;
  if (!name) return nullptr;
  PyObject* args[] = {attrs.get(), key, value};
  // The count of 3 includes the receiver in `args[0]`. The offset flag lets the callee overwrite
  // `args[0]` for the length of the call, which the local array allows.
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Writes natively only when `obj` is a constructed SymObject and its class treats the key as
// symbolic. Any other receiver, a blank object and a non-symbolic key go through the attribute
// view's Python method instead, so both roads must accept the same key and value.
PyObject* set_item_no_check(PyObject* obj, PyObject* key, PyObject* value) noexcept {
  if (!so::check(obj)) return delegate_set_item(obj, key, value);
  Ref text = Ref::steal(PyObject_Str(key));
  // The UTF-8 form is requested only for its failure: a key whose text has a lone surrogate stops
  // here with the encoding error, before it is classified or written.
  if (!text || !PyUnicode_AsUTF8(text.get())) return nullptr;
  field_write::WriteClass wc;
  if (field_write::classify_write(reinterpret_cast<PyObject*>(Py_TYPE(obj)), key, text.get(), wc) < 0) return nullptr;
  field_write::WriteCtx ctx;
  if (field_write::write_ctx(obj, wc.topo, wc.schema.get(), ctx) < 0) return nullptr;
  // `ctx.blank` is filled by `write_ctx`, so this test has to follow that call. Nothing has been
  // written yet, which leaves the whole write to the delegate.
  if (!wc.symbolic || ctx.blank) return delegate_set_item(obj, key, value);
  Ref update;
  if (field_write::inline_write_field(obj, key, value, wc.field.get(), ctx, update) < 0) return nullptr;
  // `update` stays empty when the write reports no field update, and the caller then receives
  // None.
  return new_ref_or_none(update.get());
}

// --- the shallow clone ---

// Whether any value of the inline dict is topology-aware: 1 / 0, or -1.
int any_topology_aware(PyObject* obj) noexcept {
  // Declared outside the hold's block so that the list outlives the hold. It owns references to
  // the values, so the awareness tests below run with the object free again, even if a field is
  // replaced meanwhile.
  Ref values;
  {
    SharedHold h(so::hold_of(obj), HoldPolicy::Internal);
    if (!h) return -1;
    PyObject* fields = so::as_object(obj)->fields.get();
    // A blank object counts as having no aware value; `clone_inline_shallow` declines it later,
    // when the snapshot comes back empty.
    if (!fields) return 0;
    values = Ref::steal(PyDict_Values(fields));
  }
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    int aware = markers::is_topology_aware(PyList_GET_ITEM(values.get(), i));
    // The first nonzero answer ends the scan, whether it is 1 (aware) or -1 (error).
    if (aware != 0) return aware;
  }
  return 0;
}

// The dict copy and the three flags are taken under one hold, so they describe the same moment of
// the source object.
struct Snapshot {
  Ref fields;  // the copy; empty for a blank object
  bool sealed = false, allow_partial = false, accessor_writable = false;
};

// Returns 0 for a blank object too, with `out.fields` empty and the flags at their defaults. The
// caller must test `fields` before it uses the snapshot.
int snapshot(PyObject* obj, Snapshot& out) noexcept {
  SharedHold h(so::hold_of(obj), HoldPolicy::Internal);
  if (!h) return -1;
  SymObjectObject* o = so::as_object(obj);
  if (!o->fields) return 0;
  // The copy is a new dict over the same values, so `clone_flat_members` can replace entries in it
  // without changing the source.
  out.fields = Ref::steal(PyDict_Copy(o->fields.get()));
  if (!out.fields) return -1;
  out.sealed = o->node.sealed;
  out.allow_partial = o->node.allow_partial;
  out.accessor_writable = o->node.accessor_writable;
  return 0;
}

// Without a tree: symbolic containers are cloned, objects and records stay shared.
int clone_flat_members(PyObject* copy) noexcept {
  // Works in two passes: clones are collected in `replaced` first and stored afterwards, so a
  // failing `sym_clone` leaves the dict as it was. For {a: 1, b: a symbolic list, c: a SymObject},
  // only b gets a clone; a and c keep the source's values.
  Ref items = Ref::steal(PyDict_Items(copy)), replaced = Ref::steal(PyList_New(0));
  if (!items || !replaced) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (markers::is_primitive_type(value) || so::check(value) || record_meta::is_record(value)) continue;
    int sym = markers::is_symbolic(value);
    if (sym < 0) return -1;
    if (!sym) continue;
    Ref clone = Ref::steal(call_method(value, Name::sym_clone));
    // A failed clone turns into a null entry, so the test below handles a failed call and a failed
    // tuple alike.
    Ref entry = Ref::steal(clone ? PyTuple_Pack(2, PyTuple_GET_ITEM(pair, 0), clone.get()) : nullptr);
    if (!entry || PyList_Append(replaced.get(), entry.get()) < 0) return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(replaced.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(replaced.get(), i);
    // The key already exists, so the store replaces the value in place and the field order of the
    // source is kept.
    if (PyDict_SetItem(copy, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return -1;
  }
  return 0;
}

int install_clone(PyObject* fresh, Snapshot& s, const ObjectBridge& b) noexcept {
  // The old references are declared before the hold, so they are dropped after it ends, also on an
  // early return. Dropping them can run finalizers that reach back to this object, and those must
  // not meet the exclusive hold.
  Ref old_fields, old_parent, old_path, old_origin;
  ExclusiveHold h(so::hold_of(fresh), HoldPolicy::Internal);
  if (!h) return -1;
  SymObjectObject* o = so::as_object(fresh);
  // Moves the copied dict out of the snapshot, which is empty afterwards and cannot be installed a
  // second time.
  old_fields = std::exchange(o->fields, std::move(s.fields));
  old_parent = std::move(o->node.topo_parent);
  old_origin = std::move(o->node.sym_origin);
  // The clone starts as a root: an empty key path, no parent and no origin, whatever the source
  // had. Only the fields and the three flags carry over.
  old_path = std::exchange(o->node.topo_path, Ref::borrow(b.empty_key_path()));
  o->node.sealed = s.sealed;
  o->node.allow_partial = s.allow_partial;
  o->node.accessor_writable = s.accessor_writable;
  h.release();
  return 0;
}

// Declines (None) what a copy of the inline dict would not clone whole: a
// blank object, children under a tree, and the non-symbolic fields a class
// keeps beside the inline dict, which only the general road copies.
PyObject* clone_inline_shallow(PyObject* obj) noexcept {
  if (!so::check(obj)) Py_RETURN_NONE;
  const ObjectBridge* b = bridge();
  if (!b) return nullptr;
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(obj));
  if (!meta) return nullptr;
  if (meta->has_non_symbolic_fields) Py_RETURN_NONE;
  bool topo = meta->topo;
  // A value that is topology-aware belongs to the source's tree and cannot simply be shared with a
  // second one, so a single such value declines the whole clone. Past this test the values of a
  // `topo` class are shared as they are.
  if (topo) {
    int aware = any_topology_aware(obj);
    if (aware != 0) return aware < 0 ? nullptr : Py_NewRef(Py_None);
  }
  Snapshot s;
  if (snapshot(obj, s) < 0) return nullptr;
  if (!s.fields) Py_RETURN_NONE;
  if (!topo && clone_flat_members(s.fields.get()) < 0) return nullptr;
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Only `__new__` runs, not `__init__`, so no field is validated or defaulted again; the snapshot
  // supplies the whole state.
  Ref fresh = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!fresh) return nullptr;
  // A Python subclass may override `__new__` and return something else. `install_clone` casts
  // without a test, so the type has to be settled here.
  if (!so::check(fresh.get())) return raise_cast_error(fresh.get(), "SymObject");
  return install_clone(fresh.get(), s, *b) < 0 ? nullptr : fresh.release();
}

// --- the clone construct ---

int clone_record(PyObject* obj, bool allow_partial, bool sealed, PyObject* kwargs,
                 const construct::CloneSource& src) noexcept {
  // Fills the record in a fixed order: node state, cells, adoption of children, then `finish`.
  // Adoption is given only field names, so it depends on the cells already being written, and it
  // is skipped when the class has no symbolic fields.
  RecordMetaPtr meta = record_meta::required(Py_TYPE(obj));
  if (!meta || record::init_node_state(obj, allow_partial, 0, nullptr) < 0) return -1;
  if (kernel::record::cells::write_record_slots(obj, meta->field_names.get(), kwargs) < 0) return -1;
  if (PyList_GET_SIZE(meta->symbolic_names.get()) > 0 &&
      record_adopt::adopt_children(obj, meta->symbolic_names.get()) < 0)
    return -1;
  return record::finish(obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)), sealed,
                        record::FinishMode{src.source, src.deep, src.memo});
}

// --- the Python surface ---

struct ObjArg {
  // The argument structs hold plain pointers and own nothing; a body that keeps a value past the
  // call needs its own reference.
  PyObject* obj;
};
struct SetItemArgs {
  PyObject* obj;
  PyObject* key;
  PyObject* value;
};
struct CloneArgs {
  PyObject* obj;
  PyObject* allow_partial;
  PyObject* sealed;
  PyObject* kwargs;
  PyObject* src;
  PyObject* deep;
  PyObject* memo;
};
constexpr Arg<ObjArg> kObjArg[] = {{{"obj", true}, &ObjArg::obj}};
constexpr Arg<SetItemArgs> kSetItemArgs[] = {
    {{"obj", true}, &SetItemArgs::obj}, {{"key", true}, &SetItemArgs::key}, {{"value", true}, &SetItemArgs::value}};
constexpr Arg<CloneArgs> kCloneArgs[] = {
    {{"obj", true}, &CloneArgs::obj},       {{"allow_partial", true}, &CloneArgs::allow_partial},
    {{"sealed", true}, &CloneArgs::sealed}, {{"kwargs", true}, &CloneArgs::kwargs},
    {{"src", true}, &CloneArgs::src},       {{"deep", true}, &CloneArgs::deep},
    {{"memo", true}, &CloneArgs::memo}};
constexpr Entry<ObjArg> kInlineFields{"_native_object_inline_fields", kObjArg, 1};
constexpr Entry<ObjArg> kShallow{"_native_object_clone_inline_shallow", kObjArg, 1};
constexpr Entry<CloneArgs> kCloneConstruct{"_native_object_clone_construct", kCloneArgs, 7};
constexpr Entry<SetItemArgs> kSetItem{"_native_object_set_item_no_check", kSetItemArgs, 3};
constexpr Entry<ObjArg> kIsInline{"_probe_object_is_inline", kObjArg, 1};

PyObject* f_inline_fields(PyObject*, ObjArg& a) {
  // Another type and a blank object both give None here, while `f_is_inline` raises for another
  // type and answers False for a blank object.
  if (!so::check(a.obj)) Py_RETURN_NONE;
  Ref fields;
  if (so::inline_storage(a.obj, fields) < 0) return nullptr;
  return new_ref_or_none(fields.get());
}

PyObject* f_shallow(PyObject*, ObjArg& a) { return clone_inline_shallow(a.obj); }

PyObject* f_clone_construct(PyObject*, CloneArgs& a) {
  int partial = strict_bool_arg("allow_partial", a.allow_partial);
  // A failed `allow_partial` skips the parse of `sealed` and passes -1 on, so one test covers both
  // and the first error is the one raised.
  int sealed = partial < 0 ? -1 : strict_bool_arg("sealed", a.sealed);
  if (sealed < 0) return nullptr;
  if (!PyDict_Check(a.kwargs)) return raise_arg_cast_error("kwargs", a.kwargs, "dict");
  int deep = strict_bool_arg("deep", a.deep);
  if (deep < 0) return nullptr;
  // `src` lives on this stack frame and `args` keeps a pointer to it, so it must stay in scope
  // until `construct_impl` returns.
  construct::CloneSource src{a.src, bool(deep), a.memo};
  if (so::check(a.obj)) {
    construct::CtorArgs args{.sealed = sealed, .kwargs = a.kwargs, .allow_partial = bool(partial), .clone = &src};
    return construct::construct_impl(a.obj, args) < 0 ? nullptr : Py_NewRef(Py_True);
  }
  // Anything that is not a record with at least `kTopologyReserved` reserved cells is declined
  // before a single cell is written, so the caller can still fill the object another way.
  if (record_meta::reserved_count(a.obj) < kernel::layout::kTopologyReserved) Py_RETURN_FALSE;
  return clone_record(a.obj, partial, sealed, a.kwargs, src) < 0 ? nullptr : Py_NewRef(Py_True);
}

PyObject* f_set_item(PyObject*, SetItemArgs& a) { return set_item_no_check(a.obj, a.key, a.value); }

PyObject* f_is_inline(PyObject*, ObjArg& a) {
  if (!so::check(a.obj)) return raise_arg_cast_error("obj", a.obj, "SymObject");
  Ref fields;
  if (so::inline_storage(a.obj, fields) < 0) return nullptr;
  return PyBool_FromLong(fields ? 1 : 0);
}

}  // namespace

PyMethodDef inline_fields_def() noexcept {
  return module_def<ObjArg, kInlineFields, f_inline_fields>(
      "The live inline field dict of a symbolic object, or None.");
}
PyMethodDef clone_inline_shallow_def() noexcept {
  return module_def<ObjArg, kShallow, f_shallow>("A shallow clone of a symbolic object, or None.");
}
PyMethodDef clone_construct_def() noexcept {
  return module_def<CloneArgs, kCloneConstruct, f_clone_construct>(
      "Fill a fresh object or record from validated values; False when declined.");
}
PyMethodDef set_item_no_check_def() noexcept {
  return module_def<SetItemArgs, kSetItem, f_set_item>(
      "Write a field without the permission gates; the field update, or None.");
}
PyMethodDef is_inline_def() noexcept {
  return module_def<ObjArg, kIsInline, f_is_inline>("Whether a symbolic object was constructed.");
}

}  // namespace vn::symbolic::object::storage
