// Probe functions for the schema's derived caches: the text hash, the
// computed caches of a fields dict, and lookups in the native text indexes.
#include <Python.h>

#include "ref.hpp"
#include "typing/schema/caches.hpp"

namespace vn::probe {

namespace {

using typing::schema::MetaPtr;
using typing::schema::TextIndex;

// Takes bytes only; PyBytes_AsStringAndSize raises TypeError for anything else. As the length is
// asked for, zero bytes count as data: b"a\0b" is hashed as three bytes. The unsigned conversion
// keeps a hash with its top bit set positive.
PyObject* fnv1a64(PyObject*, PyObject* arg) {
  char* s;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(arg, &s, &n) < 0) return nullptr;
  return PyLong_FromUnsignedLongLong(typing::schema::fnv1a64(std::string_view(s, static_cast<size_t>(n))));
}

// Returns a new list in the order of `refs`. A failed PyList_New is caught in the loop, or for an
// empty vector comes out as the null returned by release().
PyObject* ref_list(const std::vector<Ref>& refs) {
  Ref l = Ref::steal(PyList_New(0));
  for (const Ref& r : refs) {
    if (!l || PyList_Append(l.get(), r.get()) < 0) return nullptr;
  }
  return l.release();
}

// The result is a new reference in both cases, which is why callers wrap it in Ref::steal.
PyObject* or_none(const Ref& r) { return Py_NewRef(r ? r.get() : Py_None); }

// Lays the plan out as a Python dict. Each sequence becomes a list in the plan's own order, so
// tests can match entries by index.
PyObject* plan_dict(const typing::schema::open_plan::OpenSchemaPlan& p) {
  Ref inits = Ref::steal(PyList_New(0));
  Ref specs = Ref::steal(PyList_New(0));
  if (!inits || !specs) return nullptr;
  for (bool b : p.const_init) {
    if (PyList_Append(inits.get(), b ? Py_True : Py_False) < 0) return nullptr;
  }
  // Each entry becomes a (text, spec) tuple. The list takes its own reference, so `pair` can drop
  // the tuple after every round.
  for (const auto& [text, spec] : p.const_value_specs) {
    Ref pair = Ref::steal(PyTuple_Pack(2, text.get(), spec.get()));
    if (!pair || PyList_Append(specs.get(), pair.get()) < 0) return nullptr;
  }
  Ref fields = Ref::steal(ref_list(p.const_fields));
  if (!fields) return nullptr;
  // The two wildcard objects go in without a None fallback, so both must be set in a plan: "O"
  // fails on null. "n" reads a Py_ssize_t from the variable arguments, hence the cast of the
  // position.
  return Py_BuildValue("{sOsOsOsOsOsnsO}", "const_fields", fields.get(), "const_init", inits.get(),
                       "const_value_specs", specs.get(), "wildcard_field", p.wildcard_field.get(),
                       "wildcard_value_spec", p.wildcard_value_spec.get(), "wildcard_pos",
                       static_cast<Py_ssize_t>(p.wildcard_pos), "wildcard_init",
                       p.wildcard_init ? Py_True : Py_False);
}

// The caches of a fields dict, as a dict of their Python-visible members.
PyObject* caches(PyObject*, PyObject* fields) {
  if (!PyDict_Check(fields)) return PyErr_Format(PyExc_TypeError, "a dict is required");
  MetaPtr m = typing::schema::compute_caches(fields);
  if (!m) return nullptr;
  Ref cf = Ref::steal(ref_list(m->const_fields));
  // A fields dict without an open plan gives None here, so a null `plan` below can only mean that
  // building the dict failed.
  Ref plan = Ref::steal(m->open_plan ? plan_dict(*m->open_plan) : Py_NewRef(Py_None));
  if (!cf || !plan) return nullptr;
  Ref nc = Ref::steal(or_none(m->nonconst_keys)), ts = Ref::steal(or_none(m->const_text_set)),
      kg = Ref::steal(or_none(m->const_key_groups)), af = Ref::steal(or_none(m->const_apply_fields)),
      bc = Ref::steal(or_none(m->const_bulk_check));
  // The index itself has no Python form, so only its number of entries is reported.
  return Py_BuildValue("{sOsOsOsOsOsOsOsOsOsn}", "const_fields", cf.get(), "nonconst_keys", nc.get(),
                       "const_text_set", ts.get(), "const_key_groups", kg.get(), "const_apply_fields",
                       af.get(), "const_bulk_check", bc.get(), "has_const_keys",
                       m->has_const_keys ? Py_True : Py_False, "has_nonconst_keys",
                       m->has_nonconst_keys ? Py_True : Py_False, "open_plan", plan.get(), "index_size",
                       static_cast<Py_ssize_t>(m->field_meta_index.size()));
}

// Bytes are looked up directly and cannot fail, while any other object goes through find_str,
// which may raise. Absence is None rather than a number, because 0 is a valid position.
PyObject* position(const TextIndex& index, PyObject* text) {
  if (PyBytes_Check(text)) {
    auto found = index.find(std::string_view(PyBytes_AS_STRING(text), static_cast<size_t>(PyBytes_GET_SIZE(text))));
    return found ? PyLong_FromSize_t(*found) : Py_NewRef(Py_None);
  }
  size_t pos = 0;
  int r = index.find_str(text, &pos);
  if (r < 0) return nullptr;
  return r ? PyLong_FromSize_t(pos) : Py_NewRef(Py_None);
}

// (position in the constant-field index, position in the plan's index) of
// a text (str or UTF-8 bytes) in the caches of a fields dict.
PyObject* index_find(PyObject*, PyObject* args) {
  PyObject *fields, *text;
  if (!PyArg_ParseTuple(args, "O!O", &PyDict_Type, &fields, &text)) return nullptr;
  // The caches are computed afresh on every call, and `m` keeps both indexes alive until the two
  // lookups are done.
  MetaPtr m = typing::schema::compute_caches(fields);
  if (!m) return nullptr;
  Ref a = Ref::steal(position(m->field_meta_index, text));
  if (!a) return nullptr;
  // None in second place has two meanings: there is no open plan, or the plan's index lacks the
  // text.
  Ref b = Ref::steal(m->open_plan ? position(m->open_plan->const_index, text) : Py_NewRef(Py_None));
  return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
}

PyMethodDef kMethods[] = {
    {"schema_fnv1a64", fnv1a64, METH_O, nullptr},
    {"schema_caches", caches, METH_O, nullptr},
    {"schema_index_find", index_find, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_schema(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::probe
