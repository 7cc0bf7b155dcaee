// Message texts of the value-spec classes (constructors, subscriptions and
// the class frame), each in exactly one place. Format strings are for
// PyErr_Format: %R repr() of an object, %S str() of an object, %s a C text.
#pragma once

namespace vn::typing::value_spec::msg {

// Str.
inline constexpr const char* kStrTypeArgs =
    "`vn.typing.Str` requires 1 argument as the regular expression for matching the str value. "
    "Encountered: %R.";

// Int and Float: the label first.
inline constexpr const char* kMinAliasClash =
    "%s: `min_value` and its aliases (`ge`/`gt`) are mutually exclusive. Use one spelling.";
inline constexpr const char* kGeGtClash = "%s: `ge` and `gt` are mutually exclusive.";
inline constexpr const char* kGtNotInt =
    "%s: `gt` must be an int (the exclusive-bound rewrite is exact for ints only). Encountered: %R.";
// The two texts below are not ASCII: they follow the label and ": " as an argument.
inline constexpr const char* kGtOnFloat =
    "`gt` (an EXCLUSIVE bound) is not representable on Float \xe2\x80\x94 use `ge` (inclusive).";
inline constexpr const char* kMaxAliasClash =
    "%s: `max_value` and its aliases (`le`/`lt`) are mutually exclusive. Use one spelling.";
inline constexpr const char* kLeLtClash = "%s: `le` and `lt` are mutually exclusive.";
inline constexpr const char* kLtNotInt =
    "%s: `lt` must be an int (the exclusive-bound rewrite is exact for ints only). Encountered: %R.";
inline constexpr const char* kLtOnFloat =
    "`lt` (an EXCLUSIVE bound) is not representable on Float \xe2\x80\x94 use `le` (inclusive).";
inline constexpr const char* kLabelled = "%s: %s";
inline constexpr const char* kMaxBelowMin =
    "\"max_value\" must be equal or greater than \"min_value\". Encountered: min_value=%S, max_value=%S.";
inline constexpr const char* kNumberTypeArgs =
    "`vn.typing.%s` requires 2 arguments as the min value and the max value for the field. Encountered: %R";

// Enum.
inline constexpr const char* kEnumValues = "Values for Enum should be a non-empty list. Found %R.";
inline constexpr const char* kEnumDefault = "Enum default value %R is not in candidate list %R.";
inline constexpr const char* kEnumTypeArgs =
    "`vn.typing.Enum` requires at least 2 arguments as the candidate values for the enum Encountered: %R";

// Object and Type.
inline constexpr const char* kObjectClsNone = "\"cls\" for Object spec cannot be None.";
inline constexpr const char* kObjectTooGeneral = "<class 'object'> is too general for Object spec.";
inline constexpr const char* kObjectClsInvalid = "\"cls\" for Object spec should be a type or str. Encountered: %R.";
inline constexpr const char* kNotAType = "%R is not a type.";
inline constexpr const char* kTypeTypeArgs = "`vn.typing.Type` requires 1 type argument. Encountered: %S.";
inline constexpr const char* kObjectTypeArgs = "`vn.typing.Object` requires 1 type argument. Encountered: %S";

}  // namespace vn::typing::value_spec::msg

namespace vn::typing::value_spec::msg {

// List and Tuple (%s: the label; %lld a size; %U an optional size as text).
inline constexpr const char* kMinSizeAliasClash =
    "%s: `min_size` and `min_length` are mutually exclusive. Use one spelling.";
inline constexpr const char* kMaxSizeAliasClash =
    "%s: `max_size` and `max_length` are mutually exclusive. Use one spelling.";
inline constexpr const char* kSizeWithPair =
    "Either \"size\" or \"min_size\"/\"max_size\" pair can be specified. Encountered: size=%lld, min_size=%U, "
    "max_size=%U.";
inline constexpr const char* kNegativeMinSize = "\"min_size\" of List must be no less than 0. Encountered: %lld.";
// The List text ends without a period, the variable-length Tuple text with one.
inline constexpr const char* kListMaxBelowMin =
    "\"max_size\" of List must be no less than \"min_size\". Encountered: min_size=%lld, max_size=%lld";
inline constexpr const char* kTupleMaxBelowMin =
    "\"max_size\" of List must be no less than \"min_size\". Encountered: min_size=%lld, max_size=%lld.";
inline constexpr const char* kEmptyTupleElements = "Argument 'element_values' must be a non-empty list.";
inline constexpr const char* kFixedTupleSizes =
    "\"size\", \"min_size\" and \"max_size\" are not applicable for fixed-length Tuple with elements: %R";
inline constexpr const char* kListTypeArgs = "`vn.typing.List` requires 1 type argument. Encountered: %S.";
inline constexpr const char* kListElementDescription = "Field of list element";
inline constexpr const char* kTupleElementDescription = "Field of tuple element at %zd";
inline constexpr const char* kVarTupleElementDescription = "Field of variable-length tuple element";

// Dict.
inline constexpr const char* kDictTypeArgs =
    "`vn.typing.Dict` accepts 1 dict type argument or TypedDict class as the schema, or 2 type arguments as "
    "the key type and value type. Encountered: %R.";

// Union.
inline constexpr const char* kUnionCandidates =
    "Argument 'candidates' must be a list of at least 2 elements. Encountered %S.";
inline constexpr const char* kUnionDuplicates = "Found %zd value specs of the same type %S.";
inline constexpr const char* kUnionTypeArgs = "`vn.typing.Union` requires at least 2 type arguments. Encountered: %S.";

// Callable and Functor.
inline constexpr const char* kCallableArgs = "'args' should be a list of ValueSpec objects. Encountered: %R.";
inline constexpr const char* kCallableKw = "'kw' should be a list of (name, value_spec) tuples. Encountered: %R.";
inline constexpr const char* kCallableTypeArgs = "`vn.typing.%S` requires 2 type arguments. Encountered: %S";

}  // namespace vn::typing::value_spec::msg

namespace vn::typing::value_spec::msg {

// Payload lists handed out to callers and changed by them (internal error).
inline constexpr const char* kTupleFieldMissing = "Tuple spec has no element field for index %zd";
inline constexpr const char* kPayloadNotList = "%s of a %s spec is not a list";
inline constexpr const char* kPayloadMissing = "%s of a %s spec is missing";
// An entry of a container walked alone by a spec that has no such walk (internal error).
inline constexpr const char* kNoEntryWalk = "the entries of a %s spec are walked by the whole apply only";

}  // namespace vn::typing::value_spec::msg
