// The schema's one link to the per-field classification and the funnel:
// the classification the drivers read of a field, the context of one
// apply, and the funnel's tiers as the drivers call them.
#pragma once
#include <Python.h>

#include "../../ref.hpp"
#include "../field/meta.hpp"
#include "../funnel/funnel.hpp"
#include "../value_spec/spec_probes.hpp"

namespace vn::typing::schema {

// What every driver call of one apply shares: the funnel's own context.
using FieldApplyContext = funnel::FunnelContext;
using field::FieldMeta;
using field::FieldMetaPtr;
using funnel::Accept;

// A field's classification: a native Field's cached one, or a fresh one
// built from `key.const_text` and `value` for another field object. Null
// with the error set.
FieldMetaPtr field_meta_for(PyObject* field) noexcept;
// A constant field's classification and its value in the dict `source`
// (empty when the key is absent): 0, or -1 with the error set.
int field_value_in(PyObject* field, PyObject* source, FieldMetaPtr& meta, Ref& value) noexcept;

// The field's `symbolic`, with an unset flag taking `fallback`.
inline bool symbolic_or(const FieldMeta& m, bool fallback) noexcept {
  return m.symbolic == value_spec::TriState::Unset ? fallback : m.symbolic == value_spec::TriState::True;
}
// Whether the default can stand in for an absent value: a default holding
// the missing value serves only a symbolic field.
inline bool usable_default(const FieldMeta& m, bool symbolic_default) noexcept {
  return m.has_default && (!m.default_missing || symbolic_or(m, symbolic_default));
}

// The classification as the plain dict of the introspection: key,
// accept_any, exact, checked, widen_to_float, subclass, wrap, custom_apply,
// symbolic, has_default.
PyObject* classification_dict(const FieldMeta& m) noexcept;

using value_spec::is_scalar_value;

}  // namespace vn::typing::schema
