// The typing bridge and the other set-once cells the host package fills.
#include "bridge.hpp"

#include <memory>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../nomem.hpp"
#include "messages.hpp"

namespace vn::typing {

namespace {

SetOnceObj g_json_schema_fn;
SetOnceObj g_field_from_annotation;
SetOnceObj g_container_types;
SetOnceValue<PartialProbeFn> g_partial_probe;
SetOnceValue<WrapEmitFn> g_wrap_emit;

struct FuncArgs {
  PyObject* func;
};
constexpr Arg<FuncArgs> kFuncArgs[] = {{{"func", true}, &FuncArgs::func}};
constexpr Entry<FuncArgs> kJsonSchema{"_install_json_schema_fn", kFuncArgs, 1};
constexpr Entry<FuncArgs> kFieldFromAnn{"_install_field_from_annotation", kFuncArgs, 1};

struct TypesArgs {
  PyObject* dict_type;
  PyObject* list_type;
};
constexpr Arg<TypesArgs> kTypesArgs[] = {{{"dict_type", true}, &TypesArgs::dict_type},
                                         {{"list_type", true}, &TypesArgs::list_type}};
constexpr Entry<TypesArgs> kTypes{"_install_symbolic_container_types", kTypesArgs, 2};

PyObject* install_json_schema_fn(PyObject*, FuncArgs& a) {
  g_json_schema_fn.offer(Ref::borrow(a.func));
  Py_RETURN_NONE;
}

PyObject* install_field_from_annotation(PyObject*, FuncArgs& a) {
  g_field_from_annotation.offer(Ref::borrow(a.func));
  Py_RETURN_NONE;
}

PyObject* install_container_types(PyObject*, TypesArgs& a) {
  Ref pair = Ref::steal(PyTuple_Pack(2, a.dict_type, a.list_type));
  if (!pair) return nullptr;
  g_container_types.offer(std::move(pair));
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    TypingBridgeCell::method_def(),
    method_def<FuncArgs, kJsonSchema, install_json_schema_fn>(
        "_install_json_schema_fn", 0, "$module, /", "Install the value-spec-to-JSON-schema function (first call wins)."),
    method_def<FuncArgs, kFieldFromAnn, install_field_from_annotation>(
        "_install_field_from_annotation", 0, "$module, /",
        "Install the field-from-annotation function (first call wins)."),
    method_def<TypesArgs, kTypes, install_container_types>(
        "_install_symbolic_container_types", 0, "$module, /",
        "Install the symbolic dict and list classes used for native wrapping (first call wins)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int complete_typing_bridge(TypingBridge& rec) noexcept {
  PyObject* missing_type = rec.missing_type();
  if (!PyType_Check(missing_type)) {
    return raise_arg_cast_error(TypingBridge::name_of(BridgeSlot::missing_type), missing_type, "type"), -1;
  }
  rec.slots[static_cast<size_t>(BridgeSlot::empty_frozenset)] = Ref::steal(PyFrozenSet_New(nullptr));
  return rec.empty_frozenset() ? 0 : -1;
}

PyObject* json_schema_fn() noexcept { return g_json_schema_fn.get(); }
PyObject* field_from_annotation_fn() noexcept { return g_field_from_annotation.get(); }
PyObject* symbolic_container_types() noexcept { return g_container_types.get(); }

PyObject* require_json_schema_fn() noexcept {
  PyObject* f = g_json_schema_fn.get();
  return f ? f : internal_error(msg::kJsonSchemaMissing);
}

PyObject* require_field_from_annotation_fn() noexcept {
  PyObject* f = g_field_from_annotation.get();
  return f ? f : internal_error(msg::kFieldFromAnnotationMissing);
}

void offer_partial_probe(PartialProbeFn fn) noexcept {
  if (fn) g_partial_probe.offer(fn);
}
void offer_wrap_emit(WrapEmitFn fn) noexcept {
  if (fn) g_wrap_emit.offer(fn);
}
PartialProbeFn partial_probe() noexcept { return g_partial_probe.get(); }
WrapEmitFn wrap_emit() noexcept { return g_wrap_emit.get(); }

int register_installers(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::typing
