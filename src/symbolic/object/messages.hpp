// Message texts of the symbolic object layer.
#pragma once

namespace vn::symbolic::object::msg {

inline constexpr const char* kBridgeMissing = "object bridge not installed";
inline constexpr const char* kNotBuiltYet = "not built yet";
inline constexpr const char* kNoConstructor = "cannot create '%s' instances";
inline constexpr const char* kNodeStateAbi = "node-state ABI: `inst` is neither a SymObject nor an inline-slot record";
// `_sym_attributes` of a blank object: the bare name, and the full text with the class's short name.
inline constexpr const char* kBlankAttributes = "_sym_attributes";
inline constexpr const char* kNoSymAttributes = "'%U' object has no attribute '_sym_attributes'";
inline constexpr const char* kRequiresTopo =
    "`%s` requires a symbolic tree, but %U was declared with `topo=False`. Declare the class with `topo=True` to "
    "use it.";
inline constexpr const char* kInferentialNeedsTopo =
    "inferential attribute `%U` resolves through the symbolic tree, but %U was declared with `topo=False`. "
    "Declare the class with `topo=True` to use it.";
// Follows the initialiser's label; UTF-8 (not a format string).
inline constexpr const char* kPositionalInitReturned =
    ": positional `__init__` returned without raising — the keyword-only construct invariant was violated";

}  // namespace vn::symbolic::object::msg
