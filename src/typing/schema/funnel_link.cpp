// The schema's link to the field classification and the funnel's tiers.
#include "funnel_link.hpp"

#include "../../names.hpp"
#include "../field.hpp"

namespace vn::typing::schema {

// Works out which classification governs a field and reports it as a Python dict for
// introspection. A native field hands back its own through field_meta. Another object is asked for
// key, then const_text, then value, each read running only if the one before succeeded, so the
// first Python error is the one left set. field_value_in pairs the classification with the field's
// entry in a dict, and classification_dict converts the same facts for Python.
FieldMetaPtr field_meta_for(PyObject* field) noexcept {
  if (field::is_field(field)) return field::field_meta(field);
  Ref key = Ref::steal(get_attr(field, Name::key));
  Ref text = key ? Ref::steal(get_attr(key.get(), Name::const_text)) : Ref();
  Ref value = text ? Ref::steal(get_attr(field, Name::value)) : Ref();
  if (!value) return nullptr;
  return field::build_field_meta(text.get(), field, value.get());
}

int field_value_in(PyObject* field, PyObject* source, FieldMetaPtr& meta, Ref& value) noexcept {
  meta = field_meta_for(field);
  if (!meta) return -1;
  PyObject* found = nullptr;
  // An absent key returns 0 here and leaves found null, so absence counts as success and shows up
  // as an empty value.
  if (PyDict_GetItemRef(source, meta->key.get(), &found) < 0) return -1;
  value = Ref::steal(found);
  return 0;
}

namespace {

PyObject* set_of(const std::vector<Ref>& types) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (const Ref& t : types) {
    // A failed PySet_New is noticed here; with no types the loop is skipped and release passes the
    // null on.
    if (!s || PySet_Add(s.get(), t.get()) < 0) return nullptr;
  }
  return s.release();
}

PyObject* checked_types(const FieldMeta& m) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (const auto& [type, spec] : m.checked) {
    if (!s || PySet_Add(s.get(), type.get()) < 0) return nullptr;
  }
  return s.release();
}

PyObject* tuple_of(const std::vector<Ref>& items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return nullptr;
  // PyTuple_SET_ITEM steals a reference, so each item needs a new one.
  for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].get()));
  return t.release();
}

// The result is borrowed, which suits the O format below: it takes its own reference.
PyObject* b(bool v) { return v ? Py_True : Py_False; }

}  // namespace

PyObject* classification_dict(const FieldMeta& m) noexcept {
  Ref exact = Ref::steal(set_of(m.exact));
  Ref checked = Ref::steal(checked_types(m));
  Ref subclass = Ref::steal(tuple_of(m.subclass));
  Ref symbolic = Ref::steal(value_spec::tri_to_py(m.symbolic));
  if (!exact || !checked || !subclass || !symbolic) return nullptr;
  return Py_BuildValue("{sOsOsOsOsOsOsOsOsOsO}", "key", m.key.get(), "accept_any", b(m.accept_any), "exact",
                       exact.get(), "checked", checked.get(), "widen_to_float", b(m.widen_to_float), "subclass",
                       subclass.get(), "wrap", b(m.wrap), "custom_apply", b(m.custom_apply), "symbolic",
                       symbolic.get(), "has_default", b(m.has_default));
}

}  // namespace vn::typing::schema
