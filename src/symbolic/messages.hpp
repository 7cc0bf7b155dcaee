// Message texts of the symbolic containers, each in exactly one place.
#pragma once

#include "../messages.hpp"

namespace vn::symbolic::msg {

inline constexpr const char* kContainerBridgeMissing = "container bridge not installed";
// A node kind (the dict, the list, the object) read before its registration offered it.
inline constexpr const char* kNodeKindMissing = "symbolic node kind not registered";
// The interpreter's own text for an initialiser that returned a value.
// Placeholder: the name of the returned value's type.
inline constexpr const char* kInitReturnedValue = "__init__() should return None, not '%.200s'";
inline constexpr const char* kInitProbeMissing = "the initialiser probe class was not made";

// Placeholder: the name of the class whose `__new__` gave the node.
inline constexpr const char* kNewNodeInUse =
    "%.200s.__new__ returned a node that is already in use (it has a parent or entries, or a container or a call "
    "holds it): let __new__ return a new instance (it may set that instance up), not one that is part of a tree.";
// Placeholders: the short name of the value's type, the child path.
inline constexpr const char* kCycle =
    "Inserting '%U' at path '%U' would create a cycle: the target container belongs to the inserted value's "
    "own symbolic tree.";
// Placeholders: the short name of the re-pathed node's type, its new path.
inline constexpr const char* kRepathCycle =
    "Re-pathing '%U' to path '%U' would never end: a container below it holds one of its own ancestors "
    "(a cycle in its symbolic tree).";
// Placeholders: the attribute name, the repr of the dict's class.
inline constexpr const char* kNoAttribute = "Attribute '%U' does not exist in %R.";
// Placeholders: repr of the stored source, repr of the new one.
inline constexpr const char* kOriginSource =
    "Cannot set the origin with a different source value. Origin source: %R, New source: %R.";
// Placeholders: repr of the bound spec, repr of the given spec.
inline constexpr const char* kIncompatibleSpec =
    "Dict (spec=%R) cannot be assigned to an incompatible field (spec=%R).";
inline constexpr const char* kStacktopOverflow = "stacktop %lld cannot be decremented";

// The write gates and the core write. Placeholders as noted.
inline constexpr const char* kSealedWrite = "Cannot modify field of a sealed Dict.";
inline constexpr const char* kAccessorWrite =
    "Cannot modify Dict field by attribute or key while accessor_writable is set to False. Use 'sym_rebind' "
    "method instead.";
inline constexpr const char* kSealedDelete = "Cannot del item from a sealed Dict.";
inline constexpr const char* kAccessorDelete =
    "Cannot del Dict field by attribute or key while accessor_writable is set to False. Use 'sym_rebind' method "
    "instead.";
// repr of the key.
inline constexpr const char* kKeyAbsent = "Key does not exist in Dict: %R.";
inline constexpr const char* kKeyType = "Key must be string or int type. Encountered %R.";
// repr of the key, str of the class.
inline constexpr const char* kKeyNotAllowed = "Key %R is not allowed for %S.";

// Binding and construction. repr / str of the spec(s).
inline constexpr const char* kBindNotDictSpec = "Value spec for dict must be a `vn.typing.Dict` object. Encountered: %R";
inline constexpr const char* kAlreadyBound = "Dict is already bound with a different value spec: %U. New value spec: %U.";
inline constexpr const char* kInitNotDictSpec = "Argument 'value_spec' must be a `vn.typing.Dict` object. Encountered %S";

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
using ::vn::msg::kListIndexRange;
inline constexpr const char* kListAppendSealed = "Cannot append element on a sealed List.";
inline constexpr const char* kListInsertSealed = "Cannot insert element into a sealed List.";
inline constexpr const char* kListExtendSealed = "Cannot extend a sealed List.";
inline constexpr const char* kListDeleteSealed = "Cannot delete item from a sealed List.";
inline constexpr const char* kListClearSealed = "Cannot clear a sealed List.";
inline constexpr const char* kListMaxSize = "List reached its max size %lld.";
inline constexpr const char* kListExtendMaxSize =
    "Cannot extend List: the number of elements (%lld) exceeds max size (%lld).";
inline constexpr const char* kListRepeatMaxSize =
    "Cannot repeat List: the number of elements (%lld) exceeds max size (%lld).";
inline constexpr const char* kListMinSize = "Cannot delete item: min size (%lld) is reached.";
inline constexpr const char* kListClearMinSize = "List cannot be cleared: min size is %lld.";
inline constexpr const char* kListPopRange = "pop index out of range";
// Placeholder: repr of the value.
inline constexpr const char* kListNotFound = "%R not in list.";

// Item and slice assignment, item deletion, sort and reverse.
inline constexpr const char* kListSetSealed = "Cannot set item for a sealed List.";
inline constexpr const char* kListSetAccessor =
    "Cannot modify List item by __setitem__ while accessor_writable is set to False. Use 'sym_rebind' method "
    "instead.";
inline constexpr const char* kListDeleteAccessor =
    "Cannot delete List item while accessor_writable is set to False. Use 'sym_rebind' method instead.";
// Placeholder: repr of the key.
inline constexpr const char* kListAssignIndexType = "list assignment index must be an integer. Encountered %R.";
// Placeholders: the length, the index.
inline constexpr const char* kListAssignIndexRange = "list assignment index out of range. Length=%zd, index=%lld";
inline constexpr const char* kListDeleteIndexRange = "list index out of range. Length=%zd, index=%lld";
// Placeholders: the number of values, the size of the slice.
inline constexpr const char* kListExtendedSliceSize =
    "attempt to assign sequence of size %zd to extended slice of size %zd";
inline constexpr const char* kListSortSealed = "Cannot sort a sealed List.";
inline constexpr const char* kListReverseSealed = "Cannot reverse a sealed List.";

}  // namespace vn::symbolic::msg
