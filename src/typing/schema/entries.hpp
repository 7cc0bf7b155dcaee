// The Python entries of `Schema`, one table per unit, assembled into the
// class by mod.cpp.
#pragma once
#include <Python.h>

#include "../../entry.hpp"

namespace vn::typing::schema {

HoldCounter& schema_hold(PyObject* self) noexcept;  // mod.cpp

// The holds of Schema's entries and properties.
using Reader = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, schema_hold>;
using Writer = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, schema_hold>;

}  // namespace vn::typing::schema

namespace vn::typing::schema::entries {

extern PyMethodDef kStateMethods[];   // set_name, set_description (mod.cpp)
extern PyMethodDef kCacheMethods[];   // _recompute_caches (cache_entries.cpp)
extern PyMethodDef kMergeMethods[];   // merge, extend (merge.cpp)
extern PyMethodDef kLookupMethods[];  // get, get_field, keys, ..., is_compatible (lookups.cpp)
extern PyMethodDef kTextMethods[];    // format, to_json, from_json, copies (format_json.cpp)
extern PyMethodDef kApplyMethods[];   // apply, validate, _open_plan_info (apply_entries.cpp)
extern PyMethodDef kProbeMethods[];   // _funnel_leaf, _funnel_validate_field, _field_meta_classes (funnel_probes.cpp)
extern PyGetSetDef kGetSet[];         // properties and raw cache getters (properties.cpp)

// Slots.
PyObject* richcompare(PyObject* self, PyObject* other, int op);
PyObject* subscript(PyObject* self, PyObject* key);
int contains(PyObject* self, PyObject* key);
PyObject* str(PyObject* self);
PyObject* repr(PyObject* self);

}  // namespace vn::typing::schema::entries
