// Message texts of the key specs, each in exactly one place.
#pragma once

namespace vn::typing::key_specs::msg {

inline constexpr const char* kDotInKey = "'.' cannot be used in key. Encountered: %R.";  // repr(text)
inline constexpr const char* kExtend = "%S cannot extend %S%s";  // str(self), str(base), suffix
inline constexpr const char* kKeysDifferent = " for keys are different.";
inline constexpr const char* kIncompatibleType = ": incompatible type.";
inline constexpr const char* kMinSmaller = ": min_value is smaller.";
inline constexpr const char* kMaxGreater = ": max_value is greater.";
inline constexpr const char* kUnmatchedIndex = ": unmatched index.";
inline constexpr const char* kMissingEntry = "'%s'";  // a required JSON entry, quoted
inline constexpr const char* kListKeyText = "ListKey(min_value=%lld, max_value=%s)";
inline constexpr const char* kTupleKeyText = "TupleKey(index=%s)";

}  // namespace vn::typing::key_specs::msg
