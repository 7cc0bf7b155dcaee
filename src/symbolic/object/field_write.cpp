// Field writes of a SymObject: gates, validation, adoption and one update.
#include "field_write.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../../typing/funnel/funnel.hpp"
#include "../../typing/root.hpp"
#include "../../typing/schema/drivers.hpp"
#include "../../typing/schema/funnel_link.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../../write_back.hpp"
#include "../adopt.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../default_fill.hpp"
#include "../fast_calls.hpp"
#include "../markers.hpp"
#include "ctor_meta.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::field_write {

namespace {

using typing::funnel::Accept;
using Tag = Accept::Tag;

// The message prefixed with the object's path by the object bridge.
PyObject* error_message(PyObject* obj, PyObject* message) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return nullptr;
  Ref path;
  {
    SharedHold h(sym_object::hold_of(obj), HoldPolicy::Internal);
    if (!h) return nullptr;
    path = Ref::borrow(sym_object::as_object(obj)->node.topo_path.get());
  }
  PyObject* args[] = {message, borrowed_or_none(path)};
  Ref text = Ref::steal(PyObject_Vectorcall(b->message_on_path(), args, 2, nullptr));
  if (text && !PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return text.release();
}

int refuse_write(PyObject* obj, PyObject* message) noexcept {
  const ObjectBridge* b = bridge();
  Ref text = Ref::steal(message && b ? error_message(obj, message) : nullptr);
  Ref exc = Ref::steal(text ? PyObject_CallOneArg(b->write_permission_error(), text.get()) : nullptr);
  if (exc) raise_built(exc.get());
  return -1;
}

// The sealed and accessor-writable gates: 0, or -1 with the refusal set.
int gates(PyObject* obj, PyObject* cls, PyObject* name) noexcept {
  bool sealed, writable;
  {
    SharedHold h(sym_object::hold_of(obj), HoldPolicy::Internal);
    if (!h) return -1;
    const SymNode& n = sym_object::as_object(obj)->node;
    sealed = flags::resolve(flags::kSealed, n.sealed);
    writable = flags::resolve(flags::kAccessorWritable, n.accessor_writable);
  }
  if (sealed) return refuse_write(obj, Ref::steal(PyUnicode_FromFormat(msg::kSealedWrite, name)).get());
  if (writable) return 0;
  Ref cls_name = Ref::steal(get_attr(cls, Name::dunder_name));
  if (!cls_name) return -1;
  if (!PyUnicode_Check(cls_name.get())) return raise_cast_error(cls_name.get(), "str"), -1;
  return refuse_write(obj, Ref::steal(PyUnicode_FromFormat(msg::kAccessorWrite, cls_name.get(), cls_name.get())).get());
}

// The field update of a write.
int make_update(PyObject* obj, PyObject* name, PyObject* field, const WriteCtx& ctx, PyObject* old, PyObject* now,
                Ref& out) noexcept {
  const ObjectBridge* ob = bridge();
  const ContainerBridge* cb = ob ? container_bridge() : nullptr;
  if (!cb) return -1;
  PyObject* kp_args[] = {name, borrowed_or_none(ctx.path)};
  Ref path = Ref::steal(PyObject_Vectorcall(ob->keypath_cls(), kp_args, 2, nullptr));
  if (!path) return -1;
  PyObject* args[] = {path.get(), obj, field, old, now};
  out = Ref::steal(fast_calls::new_instance(cb->field_update_cls(), args, 5));
  return out ? 0 : -1;
}

// The entry for `name`, or the missing value when absent.
[[gnu::always_inline]] inline int current(const WriteCtx& ctx, PyObject* name, PyObject* missing, Ref& out) noexcept {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(ctx.fields.get(), name, &found);
  out = r > 0 ? Ref::steal(found) : Ref::borrow(missing);
  return r < 0 ? -1 : r;
}

// Detaches `old`, taken from the field `name`, when it leaves the tree with
// the write (adopt::leaves_with). 0, or -1.
int detach_field(PyObject* obj, PyObject* name, const WriteCtx& ctx, PyObject* old) noexcept {
  // A primitive is never topology-aware: nothing to detach.
  if (markers::is_primitive_type(old)) return 0;
  bool shares = sym_object::as_object(obj)->node.shares();
  return adopt::detach_old_child(old,
                                 adopt::Vacated{ctx.fields.get(), name, borrowed_or_none(ctx.path), obj, -1, shares});
}

// Whether `field` matches non-constant keys, where a missing value written
// is a delete: 1 / 0, or -1.
[[gnu::always_inline]] inline int nonconst_field(PyObject* field, const ContainerBridge* cb) noexcept {
  Ref key = Ref::steal(get_attr(field, Name::key));
  return key ? PyObject_IsInstance(key.get(), cb->nonconst_key_cls()) : -1;
}

// A missing value written to a field of non-constant keys: the delete.
int delete_entry(PyObject* obj, PyObject* name, PyObject* value, PyObject* field, const WriteCtx& ctx,
                 PyObject* missing, Ref& update) noexcept {
  Ref old;
  int present = current(ctx, name, missing, old);
  if (present < 0) return -1;
  if (old.get() == value || !present) return 0;
  // Removed first, detached after: a failed removal leaves the child in place.
  PyObject* gone = nullptr;
  int popped = PyDict_Pop(ctx.fields.get(), name, &gone);
  if (popped <= 0) return popped;
  old = Ref::steal(gone);
  if (detach_field(obj, name, ctx, old.get()) < 0) return -1;
  return make_update(obj, name, field, ctx, old.get(), missing, update);
}

// The funnel tiers over the classification of the write's own field, for a
// name that is a constant key of the native schema (its cached text index
// tells): 1 with `out` the value to store, 0 when they cannot settle it, -1.
int funnel_tiers(PyObject* name, PyObject* value, PyObject* field, const WriteCtx& ctx, Ref& out) noexcept {
  namespace sch = typing::schema;
  if (!ctx.schema || !sch::Schema::check(ctx.schema) || !PyUnicode_Check(name)) return 0;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (!s) return swallow_error() ? 0 : -1;
  SharedHold h(sch::schema_hold(ctx.schema), HoldPolicy::Internal);
  if (!h) return -1;
  sch::MetaPtr m = sch::Schema::cast(ctx.schema)->meta();
  if (!m) return 0;
  if (!m->field_meta_index.find(std::string_view(s, static_cast<size_t>(n)))) return 0;
  typing::field::FieldMetaPtr meta = sch::field_meta_for(field);
  if (!meta) return -1;
  if (meta->frozen) return 0;
  Accept acc;
  if (typing::funnel::funnel_leaf(value, *meta, acc) < 0) return -1;
  if (acc.tag == Tag::Verbatim) return out = Ref::borrow(value), 1;
  typing::funnel::FunnelContext fc{.root_path = ctx.path.get(), .allow_partial = ctx.allow_partial};
  if (typing::funnel::funnel_accept(value, *meta, name, fc, acc) < 0) return -1;
  if (acc.tag == Tag::Verbatim) return out = Ref::borrow(value), 1;
  if (acc.tag == Tag::Produced) return out = std::move(acc.value), 1;
  return 0;
}

// The full path: wrap_value, then field.apply.
int full_path(PyObject* obj, PyObject* name, PyObject* value, PyObject* field, bool missing, const WriteCtx& ctx,
              Ref& out) noexcept {
  const ObjectBridge* ob = bridge();
  const ContainerBridge* cb = ob ? container_bridge() : nullptr;
  if (!cb) return -1;
  PyObject* partial = ctx.allow_partial ? Py_True : Py_False;
  Ref wrapped;
  if (missing) {
    wrapped = Ref::borrow(value);
  } else {
    Ref spec = Ref::steal(get_attr(field, Name::value));
    int storage = spec ? typing::spec_storage(spec.get(), ctx.topo) : -1;
    PyObject* kp_args[] = {name, borrowed_or_none(ctx.path)};
    Ref path = Ref::steal(storage < 0 ? nullptr : PyObject_Vectorcall(ob->keypath_cls(), kp_args, 2, nullptr));
    Ref policy;
    if (!path || adopt::class_field_assign(obj, name, policy) < 0) return -1;
    PyObject* args[] = {value, storage ? Py_True : Py_False, partial, path.get(), borrowed_or_none(policy)};
    PyObject* kw = names_tuple<Name::wrap, Name::allow_partial, Name::root_path, Name::assign>();
    wrapped = Ref::steal(kw ? PyObject_Vectorcall(cb->wrap_value(), args, 1, kw) : nullptr);
    if (!wrapped) return -1;
  }
  Ref transform = Ref::steal(PyObject_CallOneArg(ob->symbolic_transform_fn(), partial));
  Ref child = Ref::steal(transform ? topology::child_key_path(name, ctx.path.get()) : nullptr);
  Ref spec = Ref::steal(child ? get_attr(field, Name::value) : nullptr);
  int storage = spec ? typing::spec_storage(spec.get(), ctx.topo) : -1;
  if (storage < 0) return -1;
  Ref apply = Ref::steal(get_attr(field, Name::apply));
  PyObject* kw = apply ? names_tuple<Name::allow_partial, Name::transform_fn, Name::root_path>() : nullptr;
  if (!kw) return -1;
  PyObject* args[] = {wrapped.get(), partial, storage ? transform.get() : Py_None, child.get()};
  write_back::OwnTransform own(transform.get(), ctx.allow_partial);
  out = Ref::steal(PyObject_Vectorcall(apply.get(), args, 1, kw));
  return out ? 0 : -1;
}

// D: the identity test, the topo=False refusal, adoption, then the store,
// and the replaced value detached after it unless it is the value stored.
// The clone the write made of the given value before its field ran
// (`vet_clone`, may be null) is adopted with no policy when it comes back.
int store_value(PyObject* obj, PyObject* name, PyObject* given, Ref value, PyObject* field, const WriteCtx& ctx,
                PyObject* missing, PyObject* vet_clone, Ref& update) noexcept {
  Ref old;
  if (current(ctx, name, missing, old) < 0) return -1;
  if (old.get() == given) return 0;
  if (!ctx.topo && refuse_tree_walking_inferential(obj, name, given) < 0) return -1;
  Ref policy;
  if (adopt::class_field_assign(obj, name, policy) < 0) return -1;
  if (vet_clone && value.get() == vet_clone) policy.reset();
  adopt::Place place{adopt::holds_at_key, ctx.fields.get()};
  adopt::Adopter a{ctx.topo, borrowed_or_none(ctx.path), obj, obj, nullptr, false, policy.get(), &place};
  Ref adopted = Ref::steal(adopt::assign_child_impl(name, std::move(value), a));
  if (!adopted) return -1;
  // What the field holds when the store happens is the value replaced: the
  // adoption may have run code that wrote it.
  if (current(ctx, name, missing, old) < 0 || PyDict_SetItem(ctx.fields.get(), name, adopted.get()) < 0) return -1;
  adopt::note_stored(obj, adopted.get(), adopt::StoredAt{name});
  if (old.get() != adopted.get() && detach_field(obj, name, ctx, old.get()) < 0) return -1;
  return make_update(obj, name, field, ctx, old.get(), adopted.get(), update);
}

// `field.enable_init` falsy and `field.enable_validation` truthy: the value
// passes through `field.apply(value)`.
int validate_plain(PyObject* field, Ref& value) noexcept {
  int init = attr_truth(field, Name::enable_init);
  if (init != 0) return init < 0 ? -1 : 0;
  int check = attr_truth(field, Name::enable_validation);
  if (check <= 0) return check;
  value = Ref::steal(call_method(field, Name::apply, value.get()));
  return value ? 0 : -1;
}

// A write to a blank object has no field dict to go to: it reads the
// object's `_sym_attributes`, whose refusal (the native view's
// AttributeError) is the write's error. A read that succeeds (a class that
// supplies the attribute itself) leaves the write with nothing done.
int blank_object_write(PyObject* obj) noexcept {
  Ref attrs = Ref::steal(get_attr(obj, Name::_sym_attributes));
  return attrs ? 0 : -1;
}

struct StoreArgs {
  PyObject* cls;
  PyObject* name;
  PyObject* value;
  PyObject* field;
  PyObject* enable_topo;
  PyObject* schema;
};
constexpr Arg<StoreArgs> kStoreArgs[] = {
    {{"cls", true}, &StoreArgs::cls},           {{"name", true}, &StoreArgs::name},
    {{"value", true}, &StoreArgs::value},       {{"field", true}, &StoreArgs::field},
    {{"enable_topo", true}, &StoreArgs::enable_topo}, {{"schema", true}, &StoreArgs::schema}};
constexpr Entry<StoreArgs> kStore{"SymObject.store_symbolic_field", kStoreArgs, 6};

PyObject* m_store(PyObject* self, StoreArgs& a) {
  int topo = strict_bool_arg("enable_topo", a.enable_topo);
  if (topo < 0 || store_symbolic_field(self, a.cls, a.name, a.value, a.field, topo, a.schema) < 0) return nullptr;
  Py_RETURN_NONE;
}

const PyMethodDef kMethods[] = {
    method_def<StoreArgs, kStore, m_store>("store_symbolic_field", 0, "$self",
                                           "Write a symbolic field through the gates, validation and adoption."),
};

}  // namespace

std::span<const PyMethodDef> object_methods() noexcept { return kMethods; }

int classify_write(PyObject* cls, PyObject* name, PyObject* text, WriteClass& out) noexcept {
  CtorMetaPtr meta = ctor_meta::of(reinterpret_cast<PyTypeObject*>(cls));
  if (!meta) return -1;
  out.schema = Ref::borrow(meta->schema.get());
  out.topo = meta->topo;
  if (meta->write_meta) {
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(meta->write_meta.get(), text, &found);
    if (r < 0) return -1;
    if (r) return out.field = Ref::steal(found), out.symbolic = true, 0;
  }
  Ref schema = Ref::steal(get_attr(cls, Name::dunder_schema));
  if (!schema) return -1;
  if (schema.get() == Py_None) return 0;
  Ref field = Ref::steal(call_method(schema.get(), Name::get_field, name));
  if (!field) return -1;
  if (field.get() == Py_None) return 0;
  int init = attr_truth(field.get(), Name::enable_init);
  if (init < 0) return -1;
  out.symbolic = init && (PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_READ_CHAR(text, 0) != '_');
  out.field = std::move(field);
  return 0;
}

int write_ctx(PyObject* obj, bool enable_topo, PyObject* schema, WriteCtx& out) noexcept {
  SharedHold h(sym_object::hold_of(obj), HoldPolicy::Internal);
  if (!h) return -1;
  SymObjectObject* o = sym_object::as_object(obj);
  out.blank = !o->fields;
  if (out.blank) return 0;
  out.path = Ref::borrow(o->node.topo_path.get());
  out.fields = Ref::borrow(o->fields.get());
  out.schema = schema;
  out.allow_partial = flags::resolve(flags::kAllowPartial, o->node.allow_partial);
  out.topo = enable_topo;
  return 0;
}

// Adoption's refusals and clones for the given value, before its field
// runs: 0 with `out` holding the clone to run the field on, if any, or -1.
int vet_value(PyObject* obj, PyObject* name, PyObject* value, const WriteCtx& ctx, adopt::Vetted& out) noexcept {
  if (!ctx.topo || markers::is_fixed_builtin(value)) return 0;
  adopt::Place place{adopt::holds_at_key, ctx.fields.get()};
  adopt::Adopter a{true, borrowed_or_none(ctx.path), obj, obj, nullptr, false, nullptr, &place};
  return adopt::vet_child(name, value, a, adopt::class_field_assign, out);
}

// Starts on a cache line: every field write runs through it, and where the
// rest of the module's code happens to put it made a write a seventh slower.
VN_LINE_ALIGNED int inline_write_field(PyObject* obj, PyObject* name, PyObject* value, PyObject* field,
                                       const WriteCtx& ctx, Ref& update) noexcept {
  const ObjectBridge* ob = bridge();
  const ContainerBridge* cb = ob ? container_bridge() : nullptr;
  if (!cb) return -1;
  PyObject* missing_value = ob->missing_value();
  bool missing = Py_TYPE(value) == Py_TYPE(missing_value);
  // What the field runs on: the value the caller holds, or the default or
  // the clone held here (the write adds no reference to the caller's
  // value, which a settlement would count as held from outside).
  PyObject* to_write = value;
  Ref filled;
  if (missing) {
    int nonconst = nonconst_field(field, cb);
    if (nonconst < 0) return -1;
    if (nonconst) return delete_entry(obj, name, value, field, ctx, missing_value, update);
    filled = Ref::steal(default_fill::field_default(field));
    if (!filled) return -1;
    to_write = filled.get();
  }
  // What the object stores when the write fails stays; what it took and
  // does not store is given back. A primitive takes nothing and needs no
  // vetting.
  std::optional<adopt::GiveBack> give_back;
  adopt::Vetted vetted;
  if (!markers::is_primitive_type(to_write)) {
    give_back.emplace(obj, sym_object::kFieldStorage, adopt::Keeping::Stored);
    if (!missing && vet_value(obj, name, value, ctx, vetted) < 0) return -1;
    if (vetted.value) to_write = vetted.value.get();
  }
  Ref stored;
  int settled = funnel_tiers(name, to_write, field, ctx, stored);
  if (settled < 0) return -1;
  if (!settled && full_path(obj, name, to_write, field, missing, ctx, stored) < 0) return -1;
  if (give_back && give_back->commit() < 0) return -1;
  int r = store_value(obj, name, value, std::move(stored), field, ctx, missing_value, vetted.value.get(), update);
  if (r < 0 || !give_back) return r;
  vetted.value.reset();  // the clone goes before the settling judges what the write built
  return give_back->end_ok();
}

// A write below a path that names no child is refused before the field
// runs, but for those that are no write: writing back the value the field
// holds, and a missing value (any one) where a field of non-constant keys
// holds nothing (0, or -1 with the refusal).
[[gnu::cold, gnu::noinline]] static int refuse_unless_held(PyObject* name, PyObject* value, PyObject* field,
                                                           const WriteCtx& ctx) noexcept {
  const ObjectBridge* ob = bridge();
  const ContainerBridge* cb = ob ? container_bridge() : nullptr;
  Ref held;
  int present = cb ? current(ctx, name, ob->missing_value(), held) : -1;
  if (present < 0) return -1;
  if (held.get() == value) return 0;
  if (!present && Py_TYPE(value) == Py_TYPE(ob->missing_value())) {
    int nonconst = nonconst_field(field, cb);
    if (nonconst != 0) return nonconst < 0 ? -1 : 0;
  }
  return refuse_children_below(ctx.path.get());
}

int store_symbolic_field(PyObject* obj, PyObject* cls, PyObject* name, PyObject* value, PyObject* field,
                         bool enable_topo, PyObject* schema) noexcept {
  if (gates(obj, cls, name) < 0) return -1;
  WriteCtx ctx;
  if (write_ctx(obj, enable_topo, schema, ctx) < 0) return -1;
  if (ctx.blank) return blank_object_write(obj);
  // The update names the field's path below the object's: an object whose
  // path names none refuses before the field runs.
  if (!names_children(ctx.path.get())) [[unlikely]] return refuse_unless_held(name, value, field, ctx);
  Ref update;
  if (inline_write_field(obj, name, value, field, ctx, update) < 0) return -1;
  return update ? notify_single_update(obj, std::move(update)) : 0;
}

int setattro(PyObject* obj, PyObject* name, PyObject* value) {
  if (!value) return PyObject_GenericSetAttr(obj, name, nullptr);
  adopt::HandedIn handed_in(value);
  Ref text = Ref::steal(PyObject_Str(name));
  if (!text || !PyUnicode_AsUTF8(text.get())) return -1;
  WriteClass wc;
  if (classify_write(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name, text.get(), wc) < 0) return -1;
  if (wc.symbolic) {
    return store_symbolic_field(obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)), name, value, wc.field.get(),
                                wc.topo, wc.schema.get());
  }
  Ref stored = Ref::borrow(value);
  if (wc.field && validate_plain(wc.field.get(), stored) < 0) return -1;
  return PyObject_GenericSetAttr(obj, name, stored.get());
}

}  // namespace vn::symbolic::object::field_write
