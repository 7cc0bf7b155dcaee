// Message texts of the typing root: the bridge cells that are not installed.
#pragma once

namespace vn::typing::msg {

inline constexpr const char* kTypingBridgeMissing = "typing bridge not installed";
inline constexpr const char* kJsonSchemaMissing = "json-schema fn not installed";
inline constexpr const char* kFieldFromAnnotationMissing = "field_from_annotation not installed";

}  // namespace vn::typing::msg
