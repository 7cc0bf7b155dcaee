// Message texts of spec extension and of the JSON rebuild, each in exactly
// one place. For PyErr_Format: %U a str object (a repr made beforehand),
// %S str() of an object.
#pragma once

namespace vn::typing::value_spec::msg {

// Extension: the common checks (receiver repr, base repr[, ...]).
inline constexpr const char* kExtendFrozenBase = "%U cannot extend a frozen value spec: %U";
inline constexpr const char* kExtendFrozenValue = "%U cannot extend %U with incompatible frozen value: %U ";
inline constexpr const char* kExtendNoUnionCandidate = "%U cannot extend %U: no compatible type found in Union.";
inline constexpr const char* kExtendIncompatibleType = "%U cannot extend %U: incompatible type.";
inline constexpr const char* kExtendNoneNotAllowed = "%U cannot extend %U: None is not allowed in base spec.";

// Extension: the per-kind rules.
inline constexpr const char* kExtendBadEnumValue = "%U cannot extend %U: %U is not an acceptable value.";
inline constexpr const char* kExtendUnionCandidate = "%U cannot extend %U: incompatible value spec %S.";
inline constexpr const char* kExtendIncompatibleClass = "%U cannot extend %U: incompatible %s.";
inline constexpr const char* kExtendMinSmaller = "%U cannot extend %U: min_value is smaller.";
inline constexpr const char* kExtendMaxLarger = "%U cannot extend %U: max_value is larger.";
inline constexpr const char* kExtendMinAboveMax =
    "%U cannot extend %U: min_value (%S) is greater than max_value (%S) after extension.";
inline constexpr const char* kExtendTuple = "%U cannot extend %U%s";
inline constexpr const char* kTupleVariableOverFixed = ": a variable length tuple cannot extend a fixed length tuple.";
inline constexpr const char* kTupleSmallerMin = " as it has smaller min size.";
inline constexpr const char* kTupleGreaterMax = " as it has greater max size.";
inline constexpr const char* kTupleUnmatched = ": unmatched number of elements.";
inline constexpr const char* kTupleTooFew = " as it has less elements than required.";
inline constexpr const char* kTupleTooMany = " as it has more elements than required.";

// Compatibility of a resolved Object spec without a class (internal error).
inline constexpr const char* kObjectResolvesToClass = "Object resolves to a class";

// The JSON rebuild's required entries.
inline constexpr const char* kJsonMissingElementValue = "List json missing 'element_value'.";
inline constexpr const char* kJsonMissingValues = "Enum json missing 'values'.";
inline constexpr const char* kJsonMissingCandidates = "Union json missing 'candidates'.";
inline constexpr const char* kJsonMissingElementValues = "Tuple json missing 'element_values'.";
inline constexpr const char* kJsonMissingTypeT = "Type json missing 't'.";
inline constexpr const char* kJsonMissingObjectT = "Object json missing 't'.";
// A rebuild for a class that is not registered (internal error).
inline constexpr const char* kClassNotRegisteredForJson = "value-spec class not registered for JSON";

}  // namespace vn::typing::value_spec::msg
