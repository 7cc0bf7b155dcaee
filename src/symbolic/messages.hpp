// Message texts of the symbolic containers, each in exactly one place.
#pragma once

namespace vn::symbolic::msg {

inline constexpr const char* kContainerBridgeMissing = "container bridge not installed";
inline constexpr const char* kObjectBridgeMissing = "object bridge not installed";
inline constexpr const char* kSchemaKeyPresent = "schema key present";

// Placeholders: the short name of the value's type, the child path.
inline constexpr const char* kCycle =
    "Inserting '%U' at path '%U' would create a cycle: the target container belongs to the inserted value's "
    "own symbolic tree.";
// Placeholders: the attribute name, the repr of the dict's class.
inline constexpr const char* kNoAttribute = "Attribute '%U' does not exist in %R.";
// Placeholders: the property name, the class name.
inline constexpr const char* kRequiresTree =
    "`%s` requires a symbolic tree, but %U was declared with `topo=False`. Declare the class with `topo=True` "
    "to use it.";
// Placeholders: repr of the stored source, repr of the new one.
inline constexpr const char* kOriginSource =
    "Cannot set the origin with a different source value. Origin source: %R, New source: %R.";
// Placeholders: repr of the bound spec, repr of the given spec.
inline constexpr const char* kIncompatibleSpec =
    "Dict (spec=%R) cannot be assigned to an incompatible field (spec=%R).";
inline constexpr const char* kStacktopOverflow = "stacktop %lld cannot be decremented";
inline constexpr const char* kInitTakesNoArguments = "SymDict.__init__() takes no arguments";

inline constexpr const char* kOriginInitTag = "__init__";

}  // namespace vn::symbolic::msg
