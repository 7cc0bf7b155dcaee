// The to-JSON walk's dict roads: a dict's entries written by the rules of
// its schema (none, constant keys only, one wildcard only, or constant keys
// plus one wildcard through the open-schema plan).
#include "../args.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../typing/schema/apply.hpp"
#include "../typing/schema/dict_walk.hpp"
#include "../typing/schema/mod.hpp"
#include "bridge.hpp"
#include "json_walk.hpp"

namespace vn::symbolic::ops {

namespace {

using typing::schema::DictWalk;
using typing::schema::Schema;
using typing::schema::open_plan::OpenSchemaPlan;

// Walks `value` and writes the result under `key`.
int emit(Walker& w, PyObject* out, PyObject* key, PyObject* value) {
  Ref json;
  // A decline or failure deep inside the value comes back unchanged and ends the whole dict, so
  // `out` may already hold earlier entries; it is complete only on kServed.
  int r = w.walk(value, json);
  if (r != kServed) return r;
  return PyDict_SetItem(out, key, json.get()) < 0 ? kFailed : kServed;
}

// Emits source[text] when present and not the missing value.
int emit_present(Walker& w, PyObject* source, PyObject* text, PyTypeObject* missing, PyObject* out) {
  PyObject* found = nullptr;
  // An absent key gives 0 with `found` null, which is no error: the constant simply has no entry
  // in the JSON. The strong reference keeps the value alive through the walk even if `source`
  // drops it.
  if (PyDict_GetItemRef(source, text, &found) < 0) return kFailed;
  Ref value = Ref::steal(found);
  // The test is on the exact type, so an instance of a subclass of the missing value's type is
  // still emitted.
  if (!value || Py_TYPE(value.get()) == missing) return kServed;
  return emit(w, out, text, value.get());
}

// A strict bool attribute of the schema: 1 / 0 / -1.
int schema_flag(PyObject* schema, Name n) {
  Ref v = Ref::steal(get_attr(schema, n));
  return v ? strict_bool(v.get()) : -1;
}

// Every key is a str that is not marker-like: kServed, else kDeclined.
int screen_keys(PyObject* source, bool markers) {
  // The key list is a snapshot of its own, so the indexes below do not depend on `source`.
  Ref keys = Ref::steal(PyDict_Keys(source));
  if (!keys) return kFailed;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    // The str test comes first, so the marker test only ever sees a str. Without `markers` a
    // marker-like key passes here, which leaves the caller to test the keys that no constant
    // names.
    if (!PyUnicode_Check(key) || (markers && is_wire_marker_like(key))) return kDeclined;
  }
  return kServed;
}

// Tests each key just before its value is walked, so a marker-like key further on declines after
// earlier entries were written to `out`.
int fill_schemaless(Walker& w, PyObject* source, PyObject* out) {
  DictWalk entries(source);
  Ref key, value;
  int more;
  while ((more = entries.next(key, value)) > 0) {
    if (is_wire_marker_like(key.get())) return kDeclined;
    int r = emit(w, out, key.get(), value.get());
    if (r != kServed) return r;
  }
  return more < 0 ? kFailed : kServed;
}

// One item of `_const_apply_fields`: (text, field, value spec).
int emit_constant(Walker& w, PyObject* source, PyObject* item, PyTypeObject* missing, PyObject* out) {
  if (!PyTuple_Check(item)) {
    raise_cast_error(item, "tuple");
    return kFailed;
  }
  Ref text = Ref::steal(PySequence_GetItem(item, 0));
  if (!text) return kFailed;
  Ref spec = Ref::steal(PySequence_GetItem(item, 2));
  if (!spec) return kFailed;
  // A frozen spec counts as served with nothing written, so the caller's loop goes on to the next
  // item.
  if (w.omit_frozen) {
    int frozen = attr_truth(spec.get(), Name::frozen);
    if (frozen != 0) return frozen < 0 ? kFailed : kServed;
  }
  return emit_present(w, source, text.get(), missing, out);
}

// Looks up only the keys that the items name: an entry of `source` under any other key is neither
// written nor a reason to decline.
int fill_constant(Walker& w, PyObject* source, PyObject* cafs, PyTypeObject* missing, PyObject* out) {
  if (cafs == Py_None) return kDeclined;
  Ref items = Ref::steal(PyObject_GetIter(cafs));
  if (!items) return kFailed;
  while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
    int r = emit_constant(w, source, item.get(), missing, out);
    if (r != kServed) return r;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending error tells them
  // apart.
  return PyErr_Occurred() ? kFailed : kServed;
}

// Declines when any field of the schema is frozen.
int wildcard_fields_usable(PyObject* schema) {
  Py_ssize_t n;
  {
    // The hold covers just the size read and ends with this block, before `values` is called and
    // the field's attributes are read. The cast needs a schema that `Schema::check` accepted,
    // which `fill_dict` sees to.
    SharedHold h(typing::schema::schema_hold(schema), HoldPolicy::Internal);
    if (!h) return kFailed;
    n = PyDict_GET_SIZE(Schema::cast(schema)->fields.get());
  }
  if (n != 1) return kDeclined;
  Ref fields = Ref::steal(call_method(schema, Name::values));
  Ref it = Ref::steal(fields ? PyObject_GetIter(fields.get()) : nullptr);
  if (!it) return kFailed;
  while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
    int frozen = attr_truth(field.get(), Name::frozen);
    // Unlike the constant road, this one declines for a frozen field whatever `omit_frozen` says.
    if (frozen != 0) return frozen < 0 ? kFailed : kDeclined;
  }
  return PyErr_Occurred() ? kFailed : kServed;
}

// Only one wildcard key: every entry but the missing ones, under the same
// key tests as the open road.
int fill_wildcard(Walker& w, PyObject* source, PyObject* schema, PyTypeObject* missing, PyObject* out) {
  int r = wildcard_fields_usable(schema);
  // All keys are screened before the first write, so a bad key declines with `out` untouched, even
  // when its value is the missing one.
  if (r == kServed) r = screen_keys(source, true);
  if (r != kServed) return r;
  DictWalk entries(source);
  Ref key, value;
  int more;
  while ((more = entries.next(key, value)) > 0) {
    if (Py_TYPE(value.get()) == missing) continue;
    r = emit(w, out, key.get(), value.get());
    if (r != kServed) return r;
  }
  return more < 0 ? kFailed : kServed;
}

// The plan's constants [from, to).
int emit_plan_constants(Walker& w, const OpenSchemaPlan& plan, size_t from, size_t to, PyObject* source,
                        PyTypeObject* missing, PyObject* out) {
  for (size_t i = from; i < to; ++i) {
    if (w.omit_frozen) {
      int frozen = attr_truth(plan.const_fields[i].get(), Name::frozen);
      if (frozen < 0) return kFailed;
      if (frozen) continue;
    }
    int r = emit_present(w, source, plan.const_value_specs[i].first.get(), missing, out);
    if (r != kServed) return r;
  }
  return kServed;
}

// The entries no plan constant names, in storage order.
int emit_residue(Walker& w, const OpenSchemaPlan& plan, PyObject* source, PyTypeObject* missing, PyObject* out) {
  DictWalk entries(source);
  Ref key, value;
  int more;
  while ((more = entries.next(key, value)) > 0) {
    int constant = typing::schema::open_plan::key_in_plan_consts(plan, key.get());
    if (constant < 0) return kFailed;
    // The constants are written by `emit_plan_constants`. Taking them here too would bring back a
    // frozen one that was left out, and would move those after the wildcard ahead of their place.
    if (constant) continue;
    if (is_wire_marker_like(key.get())) return kDeclined;
    if (Py_TYPE(value.get()) == missing) continue;
    int r = emit(w, out, key.get(), value.get());
    if (r != kServed) return r;
  }
  return more < 0 ? kFailed : kServed;
}

// Constant keys plus one wildcard: the constants before the wildcard, the
// other entries, then the remaining constants.
int fill_dict_open(Walker& w, PyObject* source, PyObject* schema, PyObject* out) {
  if (!Schema::check(schema)) return kDeclined;
  SharedHold h(typing::schema::schema_hold(schema), HoldPolicy::Internal);
  if (!h) return kFailed;
  // `plan` is a raw pointer into what `meta` holds, so `meta` has to stay in scope until the last
  // constants are written.
  typing::schema::MetaPtr meta = Schema::cast(schema)->meta();
  const OpenSchemaPlan* plan = meta ? meta->open_plan.get() : nullptr;
  if (!plan) return kDeclined;
  int r = screen_keys(source, false);
  if (r != kServed) return r;
  const ContainerBridge* br = container_bridge();
  if (!br) return kFailed;
  PyTypeObject* missing = Py_TYPE(br->missing_value());
  size_t split = plan->wildcard_pos, n = plan->const_fields.size();
  // With three constants and `wildcard_pos` 1, this writes constant 0, the residue follows, and
  // the last call writes constants 1 and 2. At position 0 this range is empty.
  r = emit_plan_constants(w, *plan, 0, split, source, missing, out);
  if (r != kServed) return r;
  int skip_residue = w.omit_frozen ? attr_truth(plan->wildcard_field.get(), Name::frozen) : 0;
  if (skip_residue < 0) return kFailed;
  // When a frozen wildcard is left out, its entries are not visited, so a marker-like key among
  // them does not decline; `r` is still kServed from the constants.
  if (!skip_residue) r = emit_residue(w, *plan, source, missing, out);
  if (r != kServed) return r;
  return emit_plan_constants(w, *plan, split, n, source, missing, out);
}

}  // namespace

int fill_dict(Walker& w, PyObject* source, PyObject* schema, PyObject* out) {
  if (!schema) return fill_schemaless(w, source, out);
  Ref cafs = Ref::steal(get_attr(schema, Name::_const_apply_fields));
  if (!cafs) return kFailed;
  const ContainerBridge* br = container_bridge();
  if (!br) return kFailed;
  PyTypeObject* missing = Py_TYPE(br->missing_value());
  int nonconst = schema_flag(schema, Name::_has_nonconst_keys);
  // The constant road reads the schema through attributes alone, so it comes before the type check
  // that the other two roads need for their casts.
  if (nonconst <= 0) return nonconst < 0 ? kFailed : fill_constant(w, source, cafs.get(), missing, out);
  if (!Schema::check(schema)) return kDeclined;
  int has_const = schema_flag(schema, Name::_has_const_keys);
  if (has_const < 0) return kFailed;
  return has_const ? fill_dict_open(w, source, schema, out) : fill_wildcard(w, source, schema, missing, out);
}

}  // namespace vn::symbolic::ops
