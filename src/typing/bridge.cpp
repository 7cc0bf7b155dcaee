#include "bridge.hpp"

#include <memory>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../messages.hpp"
#include "../nomem.hpp"

namespace vn::typing {

namespace {

SetOnce<TypingBridge> g_bridge;
SetOnceObj g_json_schema_fn;
SetOnceObj g_field_from_annotation;
SetOnceObj g_container_types;
SetOnceValue<PartialProbeFn> g_partial_probe;
SetOnceValue<WrapEmitFn> g_wrap_emit;

// Keyword order of the installer; the frozenset slot sits between 19 and 20.
// The handles bind straight into the record's slots, named by BridgeSlot.
const Param kBridgeParams[] = {
    {"missing_value", true}, {"missing_type", true}, {"frozen_placeholder", true},
    {"fast_apply_info_cls", true}, {"union_cls", true}, {"to_json", true}, {"from_json", true},
    {"callable_eq", true}, {"value_spec_cls", true}, {"field_cls", true}, {"key_spec_cls", true},
    {"object_cls", true}, {"is_subclass", true}, {"is_instance", true}, {"is_generic", true},
    {"is_typeddict", true}, {"type_display_name", true}, {"make_forward_ref", true},
    {"raw_text_cls", true}, {"forward_ref_cls", true}, {"topology_merge", true},
    {"make_field_merge_fn", true}, {"register_forward_ref_target", true},
    {"default_without_apply", true}, {"create_schema", true}, {"str_key_cls", true},
    {"functor_cls", true}, {"callable_validate", true}};
constexpr int kBridgeArgs = kBridgeSlots - 1;
static_assert(sizeof(kBridgeParams) / sizeof(kBridgeParams[0]) == kBridgeArgs);
const Signature kBridgeSig{"_install_typing_bridge", kBridgeParams, kBridgeArgs, 0};

PyObject* install_typing_bridge(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[kBridgeArgs];
  if (!parse_args(kBridgeSig, args, n, kw, a)) return nullptr;
  if (!PyType_Check(a[kMissingType])) return raise_arg_cast_error("missing_type", a[kMissingType], "type");
  auto rec = try_make_unique<TypingBridge>();
  if (!rec) return nullptr;
  rec->slots[kEmptyFrozenset] = PyFrozenSet_New(nullptr);
  if (!rec->slots[kEmptyFrozenset]) return nullptr;
  for (int i = 0; i < kBridgeArgs; ++i) {
    int slot = i < kEmptyFrozenset ? i : i + 1;
    rec->slots[slot] = Py_NewRef(a[i]);
  }
  g_bridge.offer(std::move(rec));
  Py_RETURN_NONE;
}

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
    {"_install_typing_bridge", VN_FASTCALL(install_typing_bridge), METH_FASTCALL | METH_KEYWORDS,
     "_install_typing_bridge($module, /, *, missing_value, missing_type, frozen_placeholder, "
     "fast_apply_info_cls, union_cls, to_json, from_json, callable_eq, value_spec_cls, field_cls, "
     "key_spec_cls, object_cls, is_subclass, is_instance, is_generic, is_typeddict, "
     "type_display_name, make_forward_ref, raw_text_cls, forward_ref_cls, topology_merge, "
     "make_field_merge_fn, register_forward_ref_target, default_without_apply, create_schema, "
     "str_key_cls, functor_cls, callable_validate)\n--\n\n"
     "Hand the host package's typing objects to the native core (first call wins)."},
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

TypingBridge::~TypingBridge() {
  for (PyObject*& p : slots) Py_CLEAR(p);
}

const TypingBridge* bridge_if_installed() noexcept { return g_bridge.get(); }

const TypingBridge* bridge() noexcept {
  const TypingBridge* b = g_bridge.get();
  if (!b) internal_error(msg::kTypingBridgeMissing);
  return b;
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
