// Message texts of the symbolic object layer.
#pragma once

namespace vn::symbolic::object::msg {

inline constexpr const char* kBridgeMissing = "object bridge not installed";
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

// Construction's argument errors: the class name, then the host's words.
inline constexpr const char* kUnexpectedKwargs = "%U.__init__() got unexpected keyword %U: %U";
inline constexpr const char* kReservedAlias =
    "%U.__init__() got keyword argument '%U', which is reserved as the alias of field '%U'.";
inline constexpr const char* kMissingArgs = "%U.__init__() missing %zd required %U: %U.";
inline constexpr const char* kMultipleValues = "%U.__init__() got multiple values for keyword argument '%U'";
inline constexpr const char* kArgumentWord = "argument";
inline constexpr const char* kAllowPartialNotBool =
    "Expect bool type for argument 'allow_partial' in symbolic.Object.__init__ but encountered %S.";
inline constexpr const char* kPreinitNotDict = "`on_sym_preinit` must return a dict of init kwargs. Encountered: %U.";
inline constexpr const char* kKeyPresent = "key present";
// Records.
inline constexpr const char* kNotStrList = "Can't extract `str` to `Vec`";
inline constexpr const char* kFieldNamesVanished = "__slot_field_names__ vanished during record_meta build";
inline constexpr const char* kExplicitInitRecord =
    "%U: `slots=True` does not yet support `explicit_init` (a cooperative `super().__init__()` co-base under "
    "multiple inheritance).";
inline constexpr const char* kRecordTooSmall =
    "'%U' object is not a record whose reserved region holds node-state role %d";
// The count, a dash, the type's qualified name (repr), its reserved count, a dash.
inline constexpr const char* kMaterializeRegion =
    "slot record: materialize requires the full production reserved region (%d slots %s the node-state roles "
    "plus the __weakref__ cell); %R carries %zd %s a kernel probe Record has no view slot (#461)";
inline constexpr const char* kDash = "\u2014";  // UTF-8, passed through %s
// Object JSON walks.
inline constexpr const char* kJsonWalkTooDeep = "maximum recursion depth exceeded in an object JSON walk";
inline constexpr const char* kJsonWalkWhere = " in an object JSON walk";
// The write gates.
inline constexpr const char* kSealedWrite = "Cannot set attribute %R: object is sealed.";
inline constexpr const char* kAccessorWrite =
    "Cannot set attribute of <class %U> while `%U` has `attr_write=False` or under `vn.as_sealed` context.";

}  // namespace vn::symbolic::object::msg
