// Message texts of Field, each in exactly one place.
#pragma once

namespace vn::typing::field::msg {

inline constexpr const char* kMetadataNotDict = "metadata must be a dict.";
inline constexpr const char* kBadAlias = "`alias` must be a non-empty string. Encountered: %U.";  // repr
inline constexpr const char* kBadValidator =
    "`validator` must be a single-arg callable. Encountered: %U.";  // repr
inline constexpr const char* kJsonMissingKeySpec = "Field json missing 'key_spec'.";
inline constexpr const char* kJsonMissingValueSpec = "Field json missing 'value_spec'.";

}  // namespace vn::typing::field::msg
