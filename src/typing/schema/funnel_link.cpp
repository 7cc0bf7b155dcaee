// The link to the classification and the funnel. Until the funnel's tiers
// are in, every validating value is deferred to Field.apply, which is the
// floor the tiers shortcut.
#include "funnel_link.hpp"

#include "../../errors.hpp"
#include "../../nomem.hpp"
#include "../field.hpp"
#include "drive_names.hpp"
#include "names.hpp"

namespace vn::typing::schema {

namespace {

Ref attr(PyObject* obj, DName n) {
  PyObject* name = dname(n);
  return Ref::steal(name ? PyObject_GetAttr(obj, name) : nullptr);
}

int truth(PyObject* obj, DName n) {
  Ref v = attr(obj, n);
  return v ? PyObject_IsTrue(v.get()) : -1;
}

// The spec's `symbolic` when it is a real bool, else unset; errors of the
// read count as unset.
int read_symbolic(PyObject* spec, int8_t& out) {
  Ref v = attr(spec, DName::symbolic);
  if (!v) return swallow_error() ? 0 : -1;
  if (PyBool_Check(v.get())) out = v.get() == Py_True ? 1 : 0;
  return 0;
}

int read_defaults(PyObject* field, PyObject* spec, FieldFacts& f) {
  int has = truth(spec, DName::has_default);
  if (has <= 0) return has;
  Ref factory = attr(spec, DName::default_factory);
  if (!factory) return -1;
  if (factory.get() != Py_None) {
    f.has_default = true;
    return 0;
  }
  Ref dv = attr(field, DName::default_value);
  if (!dv) return -1;
  int missing = field::default_carries_missing(dv.get());
  if (missing < 0) return -1;
  f.default_missing = missing == 1;
  f.has_default = !f.default_missing || f.symbolic != 0;
  return 0;
}

int build(PyObject* field, FieldFacts& f) {
  Ref key = Ref::steal(get_attr(field, Name::key));
  if (!key) return -1;
  f.key = Ref::steal(get_attr(key.get(), Name::const_text));
  if (!f.key) return -1;
  f.value_spec = Ref::steal(get_attr(field, Name::value));
  if (!f.value_spec) return -1;
  int v = truth(field, DName::enable_validation);
  if (v < 0) return -1;
  f.validation = v == 1;
  if (read_symbolic(f.value_spec.get(), f.symbolic) < 0) return -1;
  return read_defaults(field, f.value_spec.get(), f);
}

}  // namespace

FactsPtr field_facts(PyObject* field) noexcept {
  return guarded(FactsPtr(), [&]() -> FactsPtr {
    auto f = std::make_shared<FieldFacts>();
    if (build(field, *f) < 0) return nullptr;
    return f;
  });
}

int funnel_leaf(PyObject*, const FieldFacts& facts, Accepted& out) noexcept {
  out.kind = facts.validation ? AcceptKind::Deferred : AcceptKind::Verbatim;
  return 0;
}

int funnel_accept(PyObject* value, const FieldFacts& facts, PyObject*, const FieldApplyContext&,
                  Accepted& out) noexcept {
  return funnel_leaf(value, facts, out);
}

PyObject* classification_dict(PyObject* field) noexcept {
  FactsPtr f = field_facts(field);
  if (!f) return nullptr;
  Ref exact = Ref::steal(PySet_New(nullptr));
  Ref checked = Ref::steal(PySet_New(nullptr));
  Ref subclass = Ref::steal(PyTuple_New(0));
  if (!exact || !checked || !subclass) return nullptr;
  PyObject* sym = f->symbolic < 0 ? Py_None : f->symbolic ? Py_True : Py_False;
  return Py_BuildValue("{sOsOsOsOsOsOsOsOsOsO}", "key", f->key.get(), "accept_any", f->validation ? Py_False : Py_True,
                       "exact", exact.get(), "checked", checked.get(), "widen_to_float", Py_False, "subclass",
                       subclass.get(), "wrap", Py_False, "custom_apply", f->validation ? Py_True : Py_False,
                       "symbolic", sym, "has_default", f->has_default ? Py_True : Py_False);
}

bool is_scalar_value(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
         t == &PyBytes_Type;
}

}  // namespace vn::typing::schema
