// Message texts shared across subsystems. A text used by one unit only lives
// beside that unit; every text exists in exactly one place.
#pragma once

namespace vn::msg {

inline constexpr const char* kArgPrefix = "argument '%s': %U";
inline constexpr const char* kNotInstance = "'%U' object is not an instance of '%s'";
inline constexpr const char* kNoneNotInstance = "'None' is not an instance of '%s'";

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
// Named in the internal form of a hold conflict ("Already borrowed: HoldConflictError").
inline constexpr const char* kHoldConflictTypeName = "HoldConflictError";
inline constexpr const char* kMutationConflict =
    "Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
    "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns.";
// The same while an `__init__` of the object holds it (met by the code that
// `__init__` runs, or by another thread).
inline constexpr const char* kInitConflict =
    "Cannot mutate this object while its `__init__` holds it (e.g. a call from a validator or transform that "
    "`__init__` runs, or from another thread): mutate it after `__init__` returns.";

// The RuntimeError that a C++ exception other than running out of memory
// becomes, by the kind of entry it escaped from (nomem.hpp).
inline constexpr const char* kPanicInSlot = "panic in native slot";
inline constexpr const char* kPanicInMethod = "panic in native method";
inline constexpr const char* kPanicInProperty = "panic in native property";
inline constexpr const char* kPanicInConstructor = "panic in native constructor";
inline constexpr const char* kPanicInCode = "panic in native code";

// Deleting a property that has a setter.
inline constexpr const char* kNoDeleter = "property has no deleter";

inline constexpr const char* kFormatFnMissing = "format fn not initialized";
inline constexpr const char* kKvlistFnMissing = "kvlist_str fn not initialized";
// A list's own index error; also a bracket index outside the formatter's table.
inline constexpr const char* kListIndexRange = "list index out of range";
inline constexpr const char* kDictChangedSize = "dictionary changed size during iteration";
inline constexpr const char* kDictKeysChanged = "dictionary keys changed during iteration";

inline constexpr const char* kRaiseNonException = "exceptions must derive from BaseException";

inline constexpr const char* kMessageOnPath = "%s (path=%s)";

}  // namespace vn::msg
