// SymDict properties (its native state under the host's private names, and
// the public read-only trio), the custom-typing hook `custom_apply`, and
// `_clone_if_primitive`.
#include <utility>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../bridge.hpp"
#include "../custom_apply.hpp"
#include "../markers.hpp"
#include "../messages.hpp"
#include "../node_props.hpp"
#include "../primitive_clone.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// --- properties ---

using Props = NodeProps<SymDictState, state, hold_of>;

bool& attrs_at(SymDictState& s) { return s.as_object_attributes_container; }

PyGetSetDef kProperties[] = {
    Props::ref_prop<Props::parent_at>("_topo_parent", "The parent node, or None."),
    Props::ref_prop<Props::path_at>("_topo_path", "The key path, or None."),
    Props::ref_prop<Props::origin_at>("_sym_origin", "The origin record, or None."),
    Props::flag_prop<Props::sealed_at>("_sealed", "Whether the dict refuses mutation."),
    Props::flag_prop<Props::partial_at>("_allow_partial", "Whether the dict accepts partial values."),
    Props::flag_prop<Props::writable_at>("_accessor_writable",
                                         "Whether the dict accepts writes through its accessors."),
    Props::ref_prop<Props::spec_at>("_value_spec", "The bound Dict value spec, or None."),
    Props::ref_prop<Props::callback_at>("_onchange_callback", "The change callback, or None."),
    Props::flag_prop<attrs_at>("_as_object_attributes_container",
                               "Whether the dict holds a symbolic object's fields."),
    Props::flag_prop<Props::wrap_at>("_wrap", "Whether plain containers written into the dict are made symbolic."),
    Props::flag_getter<Props::topo_at>("enable_topo",
                                       "Whether the dict keeps parent links and key paths for its children."),
    Props::gated_getter<Props::path_at, Props::topo_at, kTopoPathProp>("The key path (requires a symbolic tree)."),
    Props::gated_getter<Props::parent_at, Props::topo_at, kTopoParentProp>(
        "The parent node (requires a symbolic tree)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- custom_apply ---

using Hook = CustomApply<SymDictState, state, hold_of, typing::value_spec::dict_type, msg::kIncompatibleSpec>;
constexpr Entry<CustomApplyArgs> kCustomApply{"SymDict.custom_apply", kCustomApplyArgs, 4};

// --- _clone_if_primitive ---

// A schemaless dict of primitive values, copied entry by entry; the clone
// keeps the seal and the change callback.
struct DictClone : NodeTraits {
  static constexpr bool kKeepsSeal = true;
  static constexpr bool kKeepsCallback = true;

  static int plain(PyObject* d) noexcept {
    Ref schema;
    if (schema_of(d, schema) < 0) return -1;
    if (schema) return 0;
    Ref values = Ref::steal(PyDict_Values(d));
    return values ? all_primitive(values.get()) : -1;
  }
  static int copy_storage(PyObject* clone, PyObject* d) noexcept {
    Ref items = Ref::steal(PyDict_Items(d));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (PyDict_SetItem(clone, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) return -1;
    }
    return 0;
  }
};

constexpr Entry<NoArgs> kClonePrimitive{"SymDict._clone_if_primitive"};

PyObject* clone_if_primitive(PyObject* self, NoArgs&) { return PrimitiveClone<DictClone>::run(self); }

PyMethodDef kMethods[] = {
    method_def<CustomApplyArgs, kCustomApply, Hook::run>(
        "custom_apply", 0, "$self", "Bind a Dict value spec on first apply; returns (proceed, self)."),
    method_def<NoArgs, kClonePrimitive, clone_if_primitive>(
        "_clone_if_primitive", 0, "$self", "A one-pass clone of a schemaless dict of primitives, or None."),
};

}  // namespace

std::span<const PyMethodDef> state_methods() noexcept { return kMethods; }
std::span<const PyGetSetDef> properties() noexcept { return kProperties; }

}  // namespace vn::symbolic::sym_dict
