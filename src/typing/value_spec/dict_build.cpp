// The builder of Dict specs: the schema argument normalised into a Schema
// (or none), the open string-key value spec, and the schema-derived default.
#include "../../names.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "containers.hpp"
#include "schema_link.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

PyObject* handle(BridgeSlot s) noexcept { return (*bridge_if_installed())[s]; }

// An annotation turned into schema material: a TypedDict's own schema, else
// one open string key bound to the converted value spec.
PyObject* schema_from_annotation(PyObject* annotation) noexcept {
  int typeddict = PyObject_IsInstance(annotation, handle(BridgeSlot::value_spec_cls));
  if (typeddict < 0) return nullptr;
  if (typeddict) {
    typeddict = 0;
  } else {
    Ref r = Ref::steal(PyObject_CallOneArg(handle(BridgeSlot::is_typeddict), annotation));
    typeddict = r ? PyObject_IsTrue(r.get()) : -1;
    if (typeddict < 0) return nullptr;
  }
  Ref spec = Ref::steal(from_annotation(annotation));
  if (!spec) return nullptr;
  if (typeddict) return get_attr(spec.get(), Name::schema);
  Ref key = Ref::steal(PyObject_CallNoArgs(handle(BridgeSlot::str_key_cls)));
  Ref pair = Ref::steal(key ? PyTuple_Pack(2, key.get(), spec.get()) : nullptr);
  return pair ? Py_BuildValue("[O]", pair.get()) : nullptr;
}

// The schema object of the spec: None for none, a Schema kept as it is,
// anything else through the host's create_schema.
PyObject* normalize_schema(PyObject* schema) noexcept {
  if (!schema || schema == Py_None) return Py_NewRef(Py_None);
  if (!schema::schema_type()) return nullptr;
  Ref material;
  if (schema::is_schema(schema) || PyDict_Check(schema) || PyList_Check(schema)) {
    material = Ref::borrow(schema);
  } else {
    material = Ref::steal(schema_from_annotation(schema));
    if (!material) return nullptr;
  }
  if (schema::is_schema(material.get())) return material.release();
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", "allow_nonconst_keys"));
  if (!kwnames) return nullptr;
  PyObject* args[] = {material.get(), Py_True};
  return PyObject_Vectorcall(handle(BridgeSlot::create_schema), args, 1, kwnames.get());
}

}  // namespace

std::optional<SpecEngine> dict_base(PyObject* schema_arg, TriState symbolic, bool auto_wrap,
                                    SpecCommon common) noexcept {
  if (!bridge()) return std::nullopt;
  Ref schema = Ref::steal(normalize_schema(schema_arg));
  if (!schema) return std::nullopt;
  kind::Dict k;
  if (compute_open_str_value_spec(schema.get(), k.open_str_value_spec, k.open_str_field) < 0) return std::nullopt;
  int default_missing = is_missing(common.default_value.get());
  if (default_missing < 0) return std::nullopt;
  bool factory_given = static_cast<bool>(common.default_factory);
  k.schema = std::move(schema);
  k.symbolic = symbolic;
  k.auto_wrap = auto_wrap;
  auto e = build_base(Ref::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)), SpecKind{std::move(k)},
                      std::move(common));
  if (!e || !default_missing || !factory_given) return e;
  // The factory was kept and the default left missing: a schema derives the
  // default now, and that default replaces the factory.
  Ref missing = Ref::steal(missing_default());
  auto resolved = missing ? e->resolve_default(missing.get(), true, nullptr, nullptr) : std::nullopt;
  if (!resolved || e->store_default(std::move(resolved->value), resolved->derived) < 0) return std::nullopt;
  return e;
}

}  // namespace vn::typing::value_spec
