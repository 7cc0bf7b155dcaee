// Schema services without a Python surface, driven over the module's own
// classes: the native validation of constructor arguments, the list of
// missing required keys, the open plan's constant-key test and the
// write-back rule.
#include <Python.h>

#include "hold.hpp"
#include "ref.hpp"
#include "typing/schema/apply.hpp"
#include "typing/schema/mod.hpp"
#include "typing/schema/native_validation.hpp"

namespace vn::funnel_probe {

namespace {

using namespace typing::schema;

// The module's own Schema class (this copy's class object is another one).
bool check_schema(PyObject* o) {
  // Asks the import system on each call; once the module is loaded this is a lookup, so no class
  // reference has to be stored here.
  Ref native = Ref::steal(PyImport_ImportModule("vorn_core._native"));
  Ref cls = native ? Ref::steal(PyObject_GetAttrString(native.get(), "Schema")) : Ref();
  // A false result comes with an exception set in each case: failed import, missing attribute,
  // failed instance test or wrong type. Callers can therefore just return null.
  if (!cls) return false;
  int ok = PyObject_IsInstance(o, cls.get());
  if (ok < 0) return false;
  if (!ok) PyErr_SetString(PyExc_TypeError, "a vorn_core._native.Schema is required");
  return ok == 1;
}

// validate_fields_native(schema, kwargs, allow_partial=False, child_transform=None,
//   root_path=None, symbolic_default=False, bypass=False, omit_paths=False,
//   wrap_child_path=True) -> (dict, all_proven_scalar)
PyObject* validate_fields_native(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"schema",     "kwargs", "allow_partial", "child_transform", "root_path",
                             "symbolic_default", "bypass", "omit_paths", "wrap_child_path", nullptr};
  PyObject *schema, *kwargs_obj, *transform = Py_None, *root = Py_None;
  int partial = 0, sym = 0, bypass = 0, omit = 0, wrap_child = 1;
  // The format follows the order of kw, with child_transform and root_path as objects between the
  // flags. Changing one means changing the other and the list of addresses.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pOOpppp", const_cast<char**>(kw), &schema, &kwargs_obj,
                                   &partial, &transform, &root, &sym, &bypass, &omit, &wrap_child))
    return nullptr;
  // Comes before schema_hold, which is applied only to an object that passed the instance test.
  if (!check_schema(schema)) return nullptr;
  // Held until the return, so it covers the whole validation and the building of the result.
  SharedHold h(schema_hold(schema), HoldPolicy::Internal);
  if (!h) return nullptr;
  NativeValidationArgs a;
  a.allow_partial = partial;
  // None from Python becomes a null pointer here and for root_path, so an explicit None and an
  // omitted argument are the same.
  a.child_transform = transform == Py_None ? nullptr : transform;
  a.root_path = root == Py_None ? nullptr : root;
  a.symbolic_default = sym;
  a.bypass = bypass;
  a.omit_paths = omit;
  a.wrap_child_path = wrap_child;
  Ref out;
  bool all_scalar = false;
  // The qualified name is needed: inside this function the bare name finds the wrapper itself, not
  // the schema service.
  if (typing::schema::validate_fields_native(schema, kwargs_obj, a, out, all_scalar) < 0) return nullptr;
  return Py_BuildValue("(OO)", out.get(), all_scalar ? Py_True : Py_False);
}

// missing_required_keys(schema, kwargs, symbolic_default)
PyObject* missing_required_keys(PyObject*, PyObject* args) {
  PyObject *schema, *kwargs_obj;
  int sym;
  // The order matters: if parsing fails, schema has not been set, and the short circuit keeps
  // check_schema from reading it.
  if (!PyArg_ParseTuple(args, "OOp", &schema, &kwargs_obj, &sym) || !check_schema(schema)) return nullptr;
  SharedHold h(schema_hold(schema), HoldPolicy::Internal);
  if (!h) return nullptr;
  return typing::schema::missing_required_keys(schema, kwargs_obj, sym);
}

// key_in_plan_consts(schema, key): None when the schema has no plan.
PyObject* key_in_plan_consts(PyObject*, PyObject* args) {
  PyObject *schema, *key;
  if (!PyArg_ParseTuple(args, "OO", &schema, &key) || !check_schema(schema)) return nullptr;
  // The local m keeps hold of the metadata while its plan is read below.
  MetaPtr m = Schema::cast(schema)->meta();
  // Missing metadata and metadata without an open plan both give None, which keeps "no plan" apart
  // from False, a plan that lacks the key.
  if (!m || !m->open_plan) Py_RETURN_NONE;
  int r = open_plan::key_in_plan_consts(*m->open_plan, key);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// set_if_changed(obj, key, value, field=None)
PyObject* set_if_changed(PyObject*, PyObject* args) {
  // field starts as null, not None, so leaving it out and passing None reach the native rule as
  // different values.
  PyObject *obj, *key, *value, *field = nullptr;
  if (!PyArg_ParseTuple(args, "OOO|O", &obj, &key, &value, &field)) return nullptr;
  // A value-initialised record stands in for the field's classification, so the rule runs with the
  // same default facts whatever field is passed.
  const FieldMeta unclassified{};
  if (schema_set_if_changed(obj, key, value, field, unclassified, {}) < 0) return nullptr;
  Py_RETURN_NONE;
}

// wrap_field_value(field, w, key, child_transform=None, symbolic_default=True,
//   wrap_child_path=True) -> (value, proven_scalar): the Wrap outcome's step.
PyObject* wrap_field_value(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"field", "w", "key", "child_transform", "symbolic_default", "wrap_child_path", nullptr};
  PyObject *field, *w, *key, *transform = Py_None;
  int sym = 1, wrap_child = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Opp", const_cast<char**>(kw), &field, &w, &key, &transform,
                                   &sym, &wrap_child))
    return nullptr;
  // Here the record does come from the field, unlike in set_if_changed. The local meta keeps it
  // available through the call below.
  FieldMetaPtr meta = field_meta_for(field);
  if (!meta) return nullptr;
  FieldApplyContext ctx{.wrap_child_path = wrap_child != 0};
  // Filled by position: only the transform and the last flag come from the caller, the second and
  // third are fixed. Reordering the members of FunnelOptions would silently change the meaning.
  FunnelOptions opts{transform == Py_None ? nullptr : transform, false, true, sym != 0};
  FieldValue out;
  // The native call takes key before w, the reverse of the Python signature. Both are PyObject*,
  // so the compiler would not notice a swap.
  if (typing::schema::wrap_field_value(field, *meta, key, w, ctx, opts, out) < 0) return nullptr;
  return Py_BuildValue("(OO)", out.value.get(), out.proven_scalar ? Py_True : Py_False);
}

PyMethodDef kMethods[] = {
    {"wrap_field_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap_field_value)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"validate_fields_native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(validate_fields_native)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"missing_required_keys", missing_required_keys, METH_VARARGS, nullptr},
    {"key_in_plan_consts", key_in_plan_consts, METH_VARARGS, nullptr},
    {"set_if_changed", set_if_changed, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// kMethods has static storage, as the function objects need: they keep pointing at its entries
// after this returns.
int register_schema_native(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::funnel_probe
