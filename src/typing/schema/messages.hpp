// Message texts of the schema units.
#pragma once

namespace vn::typing::schema::msg {

// Keeps the schema code's error texts and fixed labels in one place; a %U takes a Python str
// object, so other values are converted first, as is_compatible does with PyObject_Str.
inline constexpr const char* kFieldsNotList = "Argument 'fields' must be a list. Encountered: %U.";
inline constexpr const char* kNonConstKeyNotAllowed =
    "NonConstKey is not allowed in schema. Encountered '%U'.";
inline constexpr const char* kInheritWithoutParent =
    "Field %U: `vn.typing.Inherit` requires a parent field with the same key, but none was found "
    "in the base schema(s).";
inline constexpr const char* kNonconstCarried = "nonconst had one entry, so fields carries it";
inline constexpr const char* kOtherNotSchema = "Argument 'other' should be a Schema object. Encountered %U.";
// Reported through internal_error when a schema's meta() is null.
inline constexpr const char* kNoCaches = "schema caches not computed";
inline constexpr const char* kSerializationKey = "vorn.typing.Schema";
inline constexpr const char* kLabel = "Schema";

}  // namespace vn::typing::schema::msg
