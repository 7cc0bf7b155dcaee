// Message texts of the schema's apply units.
#pragma once

namespace vn::typing::schema::msg {

inline constexpr const char* kKeysNotAllowed = "Keys %U are not allowed in Schema. (parent='%U')";
inline constexpr const char* kNoFieldMeta = "No precomputed FieldMeta for key %U.";

}  // namespace vn::typing::schema::msg
