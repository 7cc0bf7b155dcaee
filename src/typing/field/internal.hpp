// Shared between the units of Field: state access, allocation, the entry
// declarations whose method rows the class unit assembles, and the
// property table.
#pragma once
#include <Python.h>

#include "../../entry.hpp"
#include "../field.hpp"

namespace vn::typing::field::detail {

inline HoldCounter& hold_of(PyObject* self) noexcept { return as_field(self)->hold; }
inline FieldState& state_of(PyObject* self) noexcept { return as_field(self)->state; }

// The holds of a Field's entries and properties: the receiver's conflict
// wording, or the internal error for reads and writes the caller did not ask for.
using Reader = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, hold_of>;
using Writer = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, hold_of>;
using InternalReader = HoldOn<HoldMode::Shared, HoldPolicy::Internal, hold_of>;
using InternalWriter = HoldOn<HoldMode::Exclusive, HoldPolicy::Internal, hold_of>;

// A new instance of `type` with empty state and a free hold.
PyObject* alloc_field(PyTypeObject* type) noexcept;
// A copy of the state under a shared hold with the given conflict policy.
bool read_state(PyObject* field, HoldPolicy policy, FieldState& out) noexcept;
// A new Field holding a copy of `state` (new references) and an empty cache.
PyObject* field_from_state(const FieldState& state) noexcept;
// The alias rule: a str of at least one character, else TypeError.
int validate_alias(PyObject* alias) noexcept;
// The flag as a Python object: True, False or None (new reference).
PyObject* opt_bool_obj(OptBool f) noexcept;
// None (unset) or a strict bool; TypeError "argument '{name}': ..." otherwise.
bool opt_bool_from(const char* name, PyObject* value, OptBool& out) noexcept;

// Properties, raw attributes (properties.cpp).
extern PyGetSetDef kGetSet[];

// Entries whose rows live in the class unit's method table.
struct ValueArg {
  PyObject* value;
};
inline constexpr Arg<ValueArg> kDescriptionArg[] = {{{"description", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kOriginArg[] = {{{"origin", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kValidatorArg[] = {{{"validator", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kAliasArg[] = {{{"alias", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kBaseFieldArg[] = {{{"base_field", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kMemoArg[] = {{{"memo", true}, &ValueArg::value}};
inline constexpr Arg<ValueArg> kJsonValueArg[] = {{{"json_value", true}, &ValueArg::value}};
inline constexpr Entry<ValueArg> kSetDescription{"Field.set_description", kDescriptionArg, 1};
inline constexpr Entry<ValueArg> kSetOrigin{"Field.set_origin", kOriginArg, 1};
inline constexpr Entry<ValueArg> kSetValidator{"Field.set_validator", kValidatorArg, 1};
inline constexpr Entry<ValueArg> kSetAlias{"Field.set_alias", kAliasArg, 1};
inline constexpr Entry<ValueArg> kExtend{"Field.extend", kBaseFieldArg, 1};
inline constexpr Entry<ValueArg> kDeepcopy{"Field.__deepcopy__", kMemoArg, 1};
inline constexpr Entry<ValueArg> kFromJson{"Field.from_json", kJsonValueArg, 1, false, true};
inline constexpr Entry<NoArgs> kToJson{"Field.to_json", false, true};

PyObject* set_description(PyObject* self, ValueArg& a);
PyObject* set_origin(PyObject* self, ValueArg& a);
PyObject* set_validator(PyObject* self, ValueArg& a);
PyObject* set_alias(PyObject* self, ValueArg& a);
PyObject* extend_entry(PyObject* self, ValueArg& a);
PyObject* deepcopy_entry(PyObject* self, ValueArg& a);
PyObject* from_json_entry(PyObject* cls, ValueArg& a, ParsedExtras& extras);
PyObject* to_json_entry(PyObject* self, NoArgs& a, ParsedExtras& extras);

// METH_NOARGS entries.
PyObject* copy_entry(PyObject* self, PyObject*);
PyObject* own_value_spec_entry(PyObject* self, PyObject*);
PyObject* materialize_strict_entry(PyObject* self, PyObject*);

struct FromAnnotationArgs {
  PyObject* key;
  PyObject* annotation;
  PyObject* description;
  PyObject* metadata;
  PyObject* auto_typing;
  PyObject* parent_module;
};
inline constexpr Arg<FromAnnotationArgs> kFromAnnotationArgs[] = {
    {{"key", true}, &FromAnnotationArgs::key},
    {{"annotation", true}, &FromAnnotationArgs::annotation},
    {{"description", false, "None", true}, &FromAnnotationArgs::description},
    {{"metadata", false, "None", true}, &FromAnnotationArgs::metadata},
    {{"auto_typing", false, "True"}, &FromAnnotationArgs::auto_typing},
    {{"parent_module", false, "None", true}, &FromAnnotationArgs::parent_module}};
inline constexpr Entry<FromAnnotationArgs> kFromAnnotation{"Field.from_annotation", kFromAnnotationArgs, 6};
PyObject* from_annotation_entry(PyObject*, FromAnnotationArgs& a);

struct ApplyEntryArgs {
  PyObject* value;
  PyObject* allow_partial;
  PyObject* transform_fn;
  PyObject* root_path;
  PyObject* inplace;
};
inline constexpr Arg<ApplyEntryArgs> kApplyArgs[] = {
    {{"value", true}, &ApplyEntryArgs::value},
    {{"allow_partial", false, "False"}, &ApplyEntryArgs::allow_partial},
    {{"transform_fn", false, "None", true}, &ApplyEntryArgs::transform_fn},
    {{"root_path", false, "None", true}, &ApplyEntryArgs::root_path},
    {{"inplace", false, "True"}, &ApplyEntryArgs::inplace}};
inline constexpr Entry<ApplyEntryArgs> kApply{"Field.apply", kApplyArgs, 5};
PyObject* apply_entry(PyObject* self, ApplyEntryArgs& a);

struct FormatArgs {
  PyObject* compact;
  PyObject* verbose;
  PyObject* root_indent;
};
inline constexpr Arg<FormatArgs> kFormatArgs[] = {{{"compact", false, "False"}, &FormatArgs::compact},
                                                  {{"verbose", false, "True"}, &FormatArgs::verbose},
                                                  {{"root_indent", false, "0"}, &FormatArgs::root_indent}};
inline constexpr Entry<FormatArgs> kFormat{"Field.format", kFormatArgs, 3, false, true};
PyObject* format_entry(PyObject* self, FormatArgs& a, ParsedExtras& extras);
PyObject* str_slot(PyObject* self);
PyObject* repr_slot(PyObject* self);

PyObject* richcompare_slot(PyObject* self, PyObject* other, int op);

}  // namespace vn::typing::field::detail
