// SymList properties: its native state under the host's private names, the
// bound spec, the element key's maximum, and the gated read-only pair.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../node_props.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

using Props = NodeProps<SymListState, state, hold_of>;


// The element key's `max_value` as it is, or None.
PyObject* max_size(PyObject* self, void*) {
  Ref field;
  // An empty field with 0 means that the list is unbound or its element is None, which gives None
  // below; only -1 is an error.
  if (element_of(self, field) < 0) return nullptr;
  if (!field) Py_RETURN_NONE;
  // Both attributes are looked up on each access and nothing is cached, so a changed key shows at
  // once. `field` and `key` stay held until the lookups on them are done, and a failed lookup
  // passes its error on.
  Ref key = Ref::steal(get_attr(field.get(), Name::key));
  return key ? get_attr(key.get(), Name::max_value) : nullptr;
}

// Several rows share one field: `_value_spec` and `value_spec` both read the bound spec, and
// `_topo_path` and `_topo_parent` read the same fields as the two gated rows at the end. The gated
// rows also depend on `enable_topo`, the plain ones do not. A change to one of these fields
// therefore has to fit both of its names.
PyGetSetDef kProperties[] = {
    Props::ref_prop<Props::parent_at>("_topo_parent", "The parent node, or None."),
    Props::ref_prop<Props::path_at>("_topo_path", "The key path, or None."),
    Props::ref_prop<Props::origin_at>("_sym_origin", "The origin record, or None."),
    Props::flag_prop<Props::sealed_at>("_sealed", "Whether the list refuses mutation."),
    Props::flag_prop<Props::partial_at>("_allow_partial", "Whether the list accepts partial values."),
    Props::flag_prop<Props::writable_at>("_accessor_writable",
                                         "Whether the list accepts writes through its accessors."),
    Props::ref_prop<Props::spec_at>("_value_spec", "The bound List value spec, or None."),
    Props::ref_getter<Props::spec_at>("value_spec", "The bound List value spec, or None."),
    getter_def<max_size>("max_size", "The element key's maximum, or None."),
    Props::ref_prop<Props::callback_at>("_onchange_callback", "The change callback, or None."),
    Props::flag_prop<Props::wrap_at>("_wrap", "Whether plain containers written into the list are made symbolic."),
    Props::flag_getter<Props::topo_at>("enable_topo",
                                       "Whether the list keeps parent links and key paths for its elements."),
    Props::gated_getter<Props::path_at, Props::topo_at, kTopoPathProp>("The key path (requires a symbolic tree)."),
    Props::gated_getter<Props::parent_at, Props::topo_at, kTopoParentProp>(
        "The parent node (requires a symbolic tree)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The span is made from the whole array, so its length counts the closing null row too.
std::span<const PyGetSetDef> properties() noexcept { return kProperties; }

}  // namespace vn::symbolic::sym_list
