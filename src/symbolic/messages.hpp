// Message texts of the symbolic containers, each in exactly one place.
#pragma once

namespace vn::symbolic::msg {

inline constexpr const char* kContainerBridgeMissing = "container bridge not installed";
inline constexpr const char* kSchemaKeyPresent = "schema key present";

// Placeholders: the short name of the value's type, the child path.
inline constexpr const char* kCycle =
    "Inserting '%U' at path '%U' would create a cycle: the target container belongs to the inserted value's "
    "own symbolic tree.";
// Placeholders: the attribute name, the repr of the dict's class.
inline constexpr const char* kNoAttribute = "Attribute '%U' does not exist in %R.";
// Placeholders: repr of the stored source, repr of the new one.
inline constexpr const char* kOriginSource =
    "Cannot set the origin with a different source value. Origin source: %R, New source: %R.";
// Placeholders: repr of the bound spec, repr of the given spec.
inline constexpr const char* kIncompatibleSpec =
    "Dict (spec=%R) cannot be assigned to an incompatible field (spec=%R).";
inline constexpr const char* kStacktopOverflow = "stacktop %lld cannot be decremented";
inline constexpr const char* kInitTakesNoArguments = "SymDict.__init__() takes no arguments";

inline constexpr const char* kOriginInitTag = "__init__";

// The symbolic list.
inline constexpr const char* kListBridgeMissing = "list bridge not installed";
inline constexpr const char* kListStorage = "SymList extends PyList";
// Placeholder: str of the given value.
inline constexpr const char* kListSpecArg = "Argument 'value_spec' must be a `vn.typing.List` object. Encountered %S.";
// Placeholder: repr of the given value.
inline constexpr const char* kListSpecKind = "Value spec for list must be a `vn.typing.List` object. Encountered: %R";
// Placeholders: str of the bound spec, str of the new one.
inline constexpr const char* kListBoundElsewhere =
    "List is already bound with a different value spec: %S. New value spec: %S.";
// Placeholders: repr of the bound spec, repr of the given spec.
inline constexpr const char* kListIncompatibleSpec =
    "List (spec=%R) cannot be assigned to an incompatible field (spec=%R).";
inline constexpr const char* kListIndexType = "list index must be an integer. Encountered %R.";
inline constexpr const char* kListIndexRange = "list index out of range";
inline constexpr const char* kListAppendSealed = "Cannot append element on a sealed List.";
inline constexpr const char* kListInsertSealed = "Cannot insert element into a sealed List.";
inline constexpr const char* kListExtendSealed = "Cannot extend a sealed List.";
inline constexpr const char* kListDeleteSealed = "Cannot delete item from a sealed List.";
inline constexpr const char* kListClearSealed = "Cannot clear a sealed List.";
inline constexpr const char* kListMaxSize = "List reached its max size %lld.";
inline constexpr const char* kListExtendMaxSize =
    "Cannot extend List: the number of elements (%lld) exceeds max size (%lld).";
inline constexpr const char* kListMinSize = "Cannot delete item: min size (%lld) is reached.";
inline constexpr const char* kListClearMinSize = "List cannot be cleared: min size is %lld.";
inline constexpr const char* kListPopRange = "pop index out of range";
// Placeholder: repr of the value.
inline constexpr const char* kListNotFound = "%R not in list.";

}  // namespace vn::symbolic::msg
