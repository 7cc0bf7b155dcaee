// The read-only properties of Schema and its raw cache getters. Each reads
// under a shared hold and returns the stored object itself.
#include "../../hold.hpp"
#include "entries.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

enum class Prop { fields, name, description, metadata, dynamic_field, allow_nonconst_keys };
enum class Cache { has_const_keys, has_nonconst_keys, const_apply_fields, const_bulk_check };

PyObject* or_none(const Ref& r) { return Py_NewRef(r ? r.get() : Py_None); }

PyObject* get_prop(PyObject* self, void* closure) {
  SharedHold h(schema_hold(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  Schema* s = Schema::cast(self);
  switch (static_cast<Prop>(reinterpret_cast<intptr_t>(closure))) {
    case Prop::fields: return or_none(s->fields);
    case Prop::name: return or_none(s->name);
    case Prop::description: return or_none(s->description);
    case Prop::metadata: return or_none(s->metadata);
    case Prop::dynamic_field: return or_none(s->dynamic_field);
    case Prop::allow_nonconst_keys: return PyBool_FromLong(s->allow_nonconst_keys);
  }
  Py_RETURN_NONE;
}

PyObject* get_cache(PyObject* self, void* closure) {
  SharedHold h(schema_hold(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  MetaPtr m = Schema::cast(self)->meta();
  if (!m) Py_RETURN_NONE;
  switch (static_cast<Cache>(reinterpret_cast<intptr_t>(closure))) {
    case Cache::has_const_keys: return PyBool_FromLong(m->has_const_keys);
    case Cache::has_nonconst_keys: return PyBool_FromLong(m->has_nonconst_keys);
    case Cache::const_apply_fields: return or_none(m->const_apply_fields);
    case Cache::const_bulk_check: return or_none(m->const_bulk_check);
  }
  Py_RETURN_NONE;
}

void* tag(Prop p) { return reinterpret_cast<void*>(static_cast<intptr_t>(p)); }
void* tag(Cache c) { return reinterpret_cast<void*>(static_cast<intptr_t>(c)); }

}  // namespace

namespace entries {

PyGetSetDef kGetSet[] = {
    {"fields", get_prop, nullptr, "The dict from key spec to field, in declaration order.", tag(Prop::fields)},
    {"_fields", get_prop, nullptr, "The fields dict.", tag(Prop::fields)},
    {"name", get_prop, nullptr, "The schema's name, or None.", tag(Prop::name)},
    {"description", get_prop, nullptr, "The schema's description, or None.", tag(Prop::description)},
    {"metadata", get_prop, nullptr, "The schema's metadata.", tag(Prop::metadata)},
    {"dynamic_field", get_prop, nullptr, "The first field with a non-constant key, or None.",
     tag(Prop::dynamic_field)},
    {"allow_nonconst_keys", get_prop, nullptr, "Whether non-constant keys are allowed.",
     tag(Prop::allow_nonconst_keys)},
    {"_allow_nonconst_keys", get_prop, nullptr, "Whether non-constant keys are allowed.",
     tag(Prop::allow_nonconst_keys)},
    {"_has_const_keys", get_cache, nullptr, "Whether the schema has constant keys.", tag(Cache::has_const_keys)},
    {"_has_nonconst_keys", get_cache, nullptr, "Whether the schema has non-constant keys.",
     tag(Cache::has_nonconst_keys)},
    {"_const_apply_fields", get_cache, nullptr,
     "(text, field, value spec) per constant field of an all-constant schema, or None.",
     tag(Cache::const_apply_fields)},
    {"_const_bulk_check", get_cache, nullptr,
     "(text, value type) per constant field when all are eligible for the exact-type check, or None.",
     tag(Cache::const_bulk_check)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
