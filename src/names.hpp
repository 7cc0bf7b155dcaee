// The attribute, method and keyword names the core looks up on Python objects.
// One list yields each name's identifier and its text; every name is interned
// once per process, on first use, into its own set-once cell. Lookups go
// through interned names because a type's attribute cache keeps the string it
// was asked with, and because callees bind interned keywords by identity.
//
//   Ref v = Ref::steal(get_attr(field, Name::value));
//   PyObject* kw = names_tuple<Name::allow_partial, Name::root_path>();
#pragma once
#include <Python.h>

#include <cstdint>

#include "ref.hpp"
#include "set_once.hpp"

namespace vn {

// N(x): the name `x`, identifier and text alike (a leading underscore kept).
// D(x): the name `__x__`, identifier `dunder_x`.
// T(id, text): a name whose text is no usable identifier (a C++ keyword).
#define VN_NAMES(N, D, T)                                                                          \
  N(_non_symbolic_fields) N(_require_topo) N(_sym_alias_maps) N(_sym_attrs_builder) N(_sym_bound_overridden)  \
  N(_sym_init_fields) N(_sym_post_init_overridden) N(_sym_preinit_overridden) N(_sym_ready_is_noop)          \
  N(_update_children_paths) N(attr_write) N(on_topo_parent_change) N(on_topo_path_change) N(sym_fields)       \
  N(sym_missing) N(sym_puresymbolic) N(sym_values) N(topo) D(code) D(native_ctor_meta)                     \
  N(_checked_leaf_type) N(_const_bulk_check) N(_exact_leaf_type) N(_frozen) N(_is_any_type)        \
  N(_is_inherit_marker) N(_materialize_strict) N(_set_item_without_permission_check) N(_strict)    \
  N(_const_apply_fields) N(_has_const_keys) N(sym_jsonify) D(slot_storage) \
  N(_sym_attributes) N(_transform) N(_validate) N(_value_type) N(_vorn_allow_partial) N(_vorn_scalar_identity)        \
  N(add) N(allow_partial) N(annotation) N(append) N(apply) N(args) N(as_annotation) N(attr_read) N(auto_typing) N(auto_wrap) N(candidates)     \
  N(child_transform) N(cls) N(compact) N(compile) N(const_text) N(copy) N(custom_apply)            \
  N(custom_format) N(deepcopy) T(default_, "default") N(default_factory) N(default_value)          \
  N(element) N(elements) N(enable_init) N(enable_validation) N(exclude_keys) N(extend)             \
  N(fast_apply_info) N(fields) N(fixed_length) N(flags) N(format) N(forward_refs) N(from_annotation)        \
  N(freeze) N(from_str) N(frozen) N(get) N(get_candidate) N(has_default) N(include_keys) N(inplace)          \
  N(is_compatible) N(is_const) N(is_eligible) N(is_noneable) N(isfunction) N(issubclass) N(items) N(key) N(keys) \
  N(kvlist_str) N(kw) N(label) N(list_wrap_threshold) N(markdown) N(match) N(materialize_default)  \
  N(max_bytes_len) N(max_size) N(max_str_len) N(max_value) N(memo) N(metadata) N(min_size) N(min_value) N(name)            \
  N(noneable) N(origin) N(pattern) N(regex) N(resolved) N(return_value) N(root_indent)             \
  N(root_path) N(schema) N(set_origin) N(skip_user_transform) N(strict) N(strip_object_id) N(sym_getattr)    \
  N(sym_hasattr) N(sym_inferred) N(sym_partial) N(symbolic) N(transform) N(transform_fn)           \
  N(type) N(type_resolved) N(update) N(use_none_as_default) N(validator) N(value) N(value_type) N(values)  \
  N(verbose) N(wrap) N(sym_items) N(_has_nonconst_keys) N(_notify_field_updates) N(_sym_validate_overridden) N(_topo_parent) N(_topo_path) \
  N(assign) N(enable_topo) N(get_field) N(infer) N(needs_topo) N(reference_paths) N(source) N(sym_clone) \
  N(sym_seal) N(target) N(text) N(topo_setparent) N(topo_setpath) N(Any) N(Callable) N(MethodType) N(Optional) N(Union)                                                                  \
  D(call) D(class) D(contains) D(dataclass_fields) D(enter) D(exit) D(func) D(getitem) D(init) D(len)      \
  D(name) D(new) D(no_type_check) D(qualname) D(schema) D(slot_field_offsets) D(slot_reserved) D(sym_options) D(vn_accept) D(vorn_copy_if_default)              \
  D(vorn_custom_typing) D(vorn_formattable) D(vorn_maybe_partial) D(vorn_str_key)                      \
  N(explicit_init) N(on_sym_bound) N(on_sym_post_init) N(on_sym_preinit) N(on_sym_ready) N(on_sym_validate) \
  N(resolve) N(sealed) N(_sym_puresymbolic) D(extra_ignore) D(vorn_pure_symbolic)                       \
  D(slot_field_names) D(slot_symbolic_field_names) D(native_record_meta) N(_sym_post_init_is_noop) N(_sealed) \
  N(_allow_partial) D(serialization_key) N(_type) D(ref) D(root) D(tuple) D(context) D(symbolic)      \
  N(KeyPathSet) N(_sym_new_root) D(getstate) T(trie_marker, "$")

#define VN_NAME_ID(x) x,
#define VN_DUNDER_ID(x) dunder_##x,
#define VN_TEXT_ID(id, text) id,
enum class Name : uint16_t { VN_NAMES(VN_NAME_ID, VN_DUNDER_ID, VN_TEXT_ID) kCount };
#undef VN_NAME_ID
#undef VN_DUNDER_ID
#undef VN_TEXT_ID

// The name's text.
const char* text_of(Name n) noexcept;

// The interned name (borrowed), or nullptr with the error set.
PyObject* interned(Name n) noexcept;

// getattr(obj, name): a new reference, or nullptr with the error set.
PyObject* get_attr(PyObject* obj, Name n) noexcept;

// obj.name() and obj.name(arg) (one argument as it is, a tuple included):
// a new reference, or nullptr with the error set.
PyObject* call_method(PyObject* obj, Name n) noexcept;
PyObject* call_method(PyObject* obj, Name n, PyObject* arg) noexcept;

// The truth of getattr(obj, name): 1 / 0, or -1 with the error set.
int attr_truth(PyObject* obj, Name n) noexcept;

// hasattr(obj, name) by the optional lookup: 1 (the attribute in `out` when
// given), 0 when absent, -1 for any error other than AttributeError.
int has_attr(PyObject* obj, Name n, Ref* out = nullptr) noexcept;

// The same on the value's class, so an instance attribute never counts
// (class markers such as `__vorn_str_key__`, protocol methods).
inline int type_has_attr(PyObject* value, Name n, Ref* out = nullptr) noexcept {
  return has_attr(reinterpret_cast<PyObject*>(Py_TYPE(value)), n, out);
}

// dict[name] = value: 0, or -1 with the error set.
int set_item(PyObject* dict, Name n, PyObject* value) noexcept;

// A new dict whose first entry is "_type": `type_key` (the head of a JSON
// form), or nullptr with the error set.
PyObject* json_head(PyObject* type_key) noexcept;
PyObject* json_head(const char* type_key) noexcept;

namespace detail {
PyObject* make_names_tuple(SetOnceObj& cell, const Name* names, int n) noexcept;
}  // namespace detail

// The tuple of the interned names `Ns`, made once per process (borrowed), or
// nullptr with the error set: keyword names of vectorcalls.
template <Name... Ns>
PyObject* names_tuple() noexcept {
  static SetOnceObj cell;
  if (PyObject* t = cell.get()) return t;
  static constexpr Name kNames[] = {Ns...};
  return detail::make_names_tuple(cell, kNames, static_cast<int>(sizeof...(Ns)));
}

}  // namespace vn
