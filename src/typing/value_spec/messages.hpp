// Message texts of the value specs, each in exactly one place. Format
// strings are for PyUnicode_FromFormat / PyErr_Format: %U takes a str
// object, %S str() of an object, %R repr() of an object, %zd a Py_ssize_t.
#pragma once

namespace vn::typing::value_spec::msg {

// Engine state.
inline constexpr const char* kDefaultAndFactory = "Cannot specify both `default` and `default_factory`.";
inline constexpr const char* kFactoryNotCallable =
    "`default_factory` must be a zero-arg callable. Encountered: %U.";  // repr
inline constexpr const char* kClassNotRegistered = "value-spec class not registered";  // internal

// Early steps of the pipeline (path text, spec repr[, repr(value)]).
inline constexpr const char* kRequiredValue = "Required value is not specified. (Path='%U', ValueSpec=%U)";
inline constexpr const char* kNotNoneable = "Value cannot be None. (Path='%U', ValueSpec=%U)";
inline constexpr const char* kFrozenAssigned =
    "Frozen field is not assignable. (Path='%U', ValueSpec=%U, AssignedValue=%U)";

// Type check (passed through the path suffix).
inline constexpr const char* kTypeMismatch = "Expect %S but encountered %R: %S.";

// Value checks (passed through the path suffix).
inline constexpr const char* kRegexMismatch = "String %R does not match regular expression %R.";
inline constexpr const char* kOutOfRange = "Value %S is out of range (min=%U, max=%U).";
inline constexpr const char* kNotInCandidates = "Value %R is not in candidate list %S.";
inline constexpr const char* kListTooShort = "Length of list %R is less than min size (%zd).";
inline constexpr const char* kListTooLong = "Length of list %R is greater than max size (%zd).";
inline constexpr const char* kNotSubclass = "%R is not a subclass of %R";

// Per-kind application.
inline constexpr const char* kTupleLength =
    "Length of input tuple (%zd) does not match the length of spec (%zd). Input: %S, Spec: %U";
inline constexpr const char* kNoUnionCandidate = "%R does not match any candidate of %U.";
inline constexpr const char* kObjectNotBound = "Object %S is not fully bound.";

// Entries and mutators.
inline constexpr const char* kCannotInstantiate = "%U cannot be instantiated.";  // spec repr
inline constexpr const char* kTransformNotCallable =
    "`transform` must be a single-arg callable. Encountered: %U.";  // repr
inline constexpr const char* kCannotFreeze = "Cannot freeze %U without a default value.";  // spec repr
inline constexpr const char* kNotNativeSpec = "not a native value spec";

// Formatting (internal error).
inline constexpr const char* kObjectWithoutValueType = "resolved Object has a value_type";
inline constexpr const char* kCallWithoutValueType = "value spec to call has a value_type";

// Transform errors whose str() fails.
inline constexpr const char* kUnprintable = "<unprintable %s object>";
inline constexpr const char* kUnprintableNoName = "<unprintable object>";

}  // namespace vn::typing::value_spec::msg

namespace vn::typing::value_spec::msg {

// Per-kind application of variable-length tuples (passed through the path suffix).
inline constexpr const char* kTupleTooShort = "Length of tuple %S is less than min size (%zd).";
inline constexpr const char* kTupleTooLong = "Length of tuple %S is greater than max size (%zd).";

}  // namespace vn::typing::value_spec::msg

namespace vn::typing::value_spec::msg {

// Fast paths: derived data of the wrong shape (TypeError).
inline constexpr const char* kTypeMapNotDict = "candidate type map must be a dict, not %.200s";
inline constexpr const char* kBulkCheckNotTuple = "_const_bulk_check must be a tuple or None, not %.200s";

}  // namespace vn::typing::value_spec::msg
