// The engine's fast paths and the container element rules, driven over the
// module's own spec classes: what each path answers for a value, without
// the rest of the apply pipeline. This copy's Schema class is not the
// module's, so a real schema is read here as any other schema object is
// (through `_const_bulk_check`); the native-schema reads are exercised
// through the module's own apply.
#include <Python.h>

#include "hold.hpp"
#include "ref.hpp"
#include "typing/value_spec/base.hpp"
#include "typing/value_spec/elem_rule.hpp"
#include "typing/value_spec/engine/container_fast.hpp"
#include "typing/value_spec/engine/pipeline.hpp"

namespace vn::funnel_probe {

namespace {

namespace vs = vn::typing::value_spec;
namespace containers = vn::typing::value_spec::containers;

PyObject* or_null(PyObject* o) { return o == Py_None ? nullptr : o; }

vs::SpecObject* native_spec(PyObject* spec) {
  if (vs::is_native_spec(spec)) return vs::as_spec(spec);
  PyErr_SetString(PyExc_TypeError, "needs a native spec");
  return nullptr;
}

// fast_path(spec, value, child_transform=None, allow_partial=False,
//           root_path=None) -> "accept" | "decline"
PyObject* fast_path(PyObject*, PyObject* args) {
  PyObject *spec, *value, *transform = Py_None, *root = Py_None;
  int partial = 0;
  if (!PyArg_ParseTuple(args, "OO|OpO", &spec, &value, &transform, &partial, &root)) return nullptr;
  vs::SpecObject* s = native_spec(spec);
  if (!s) return nullptr;
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  vs::ApplyOptions opts;
  opts.child_transform = or_null(transform);
  opts.root_path = or_null(root);
  opts.allow_partial = partial;
  switch (vs::fast_path(s->engine, spec, value, opts)) {
    case vs::FastResult::Accept: return PyUnicode_FromString("accept");
    case vs::FastResult::Decline: return PyUnicode_FromString("decline");
    case vs::FastResult::Error: break;
  }
  return nullptr;
}

// container_fast_path / dict_fast_path(spec, value, child_transform, flag, inplace=True)
// -> the value to store, or None on decline
template <int (*Path)(const vs::SpecEngine&, PyObject*, PyObject*, bool, bool, Ref&) noexcept>
PyObject* container_path(PyObject*, PyObject* args) {
  PyObject *spec, *value, *transform;
  int flag, inplace = 1;
  if (!PyArg_ParseTuple(args, "OOOp|p", &spec, &value, &transform, &flag, &inplace)) return nullptr;
  vs::SpecObject* s = native_spec(spec);
  if (!s) return nullptr;
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  Ref out;
  if (Path(s->engine, value, or_null(transform), flag, inplace, out) < 0) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}

const char* rule_name(containers::ElemRule::Kind k) {
  using K = containers::ElemRule::Kind;
  switch (k) {
    case K::ExactType: return "exact_type";
    case K::ObjectCandidate: return "object_candidate";
    case K::AnyFast: return "any_fast";
    case K::NestedConstDict: return "nested_const_dict";
    case K::Checked: return "checked";
    case K::OneOf: return "one_of";
    case K::SchemaDict: return "schema_dict";
    case K::ListOf: return "list_of";
    case K::AnyValue: return "any_value";
    case K::NoRule: break;
  }
  return "no_rule";
}

// elem_rule(spec, allow_containers) -> (name, payload): the class, the pairs,
// the containers flag, or None
PyObject* elem_rule(PyObject*, PyObject* args) {
  PyObject* spec;
  int flag;
  if (!PyArg_ParseTuple(args, "Op", &spec, &flag)) return nullptr;
  containers::ElemRule rule;
  if (containers::elem_rule(spec, flag, rule) < 0) return nullptr;
  PyObject* payload = rule.payload ? rule.payload.get()
                      : rule.kind == containers::ElemRule::Kind::AnyFast
                          ? (rule.allow_containers ? Py_True : Py_False)
                          : Py_None;
  return Py_BuildValue("(sO)", rule_name(rule.kind), payload);
}

// rule_matches(spec, allow_containers, value) -> bool (the rule must exist)
PyObject* rule_matches(PyObject*, PyObject* args) {
  PyObject *spec, *value;
  int flag;
  if (!PyArg_ParseTuple(args, "OpO", &spec, &flag, &value)) return nullptr;
  containers::ElemRule rule;
  if (containers::elem_rule(spec, flag, rule) < 0) return nullptr;
  if (rule.kind == containers::ElemRule::Kind::NoRule)
    return PyErr_Format(PyExc_ValueError, "the spec has no element rule");
  int r = rule.matches(value);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// elements_all_match(spec, container, allow_containers) -> bool
PyObject* elements_all_match(PyObject*, PyObject* args) {
  PyObject *spec, *container;
  int flag;
  if (!PyArg_ParseTuple(args, "OOp", &spec, &container, &flag)) return nullptr;
  int r = containers::elements_all_match(spec, container, flag);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyMethodDef kFastPathFunctions[] = {
    {"fast_path", fast_path, METH_VARARGS, nullptr},
    {"container_fast_path", container_path<vs::container_fast_path>, METH_VARARGS, nullptr},
    {"dict_fast_path", container_path<vs::dict_fast_path>, METH_VARARGS, nullptr},
    {"elem_rule", elem_rule, METH_VARARGS, nullptr},
    {"rule_matches", rule_matches, METH_VARARGS, nullptr},
    {"elements_all_match", elements_all_match, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_fast_paths(PyObject* module) noexcept { return PyModule_AddFunctions(module, kFastPathFunctions); }

}  // namespace vn::funnel_probe
