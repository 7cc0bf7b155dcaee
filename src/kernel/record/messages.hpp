// Message texts of the record kernel: record types, their field
// descriptors and their cells.
#pragma once

namespace vn::kernel::msg {

// A function the object layer offers to the kernel, read before the offer.
inline constexpr const char* kObjectLayerMissing = "object layer not registered";

// Record types.
inline constexpr const char* kReservedFieldName =
    "field name %s collides with a reserved instance-layout descriptor";
// Raised by check_c_text when a text's UTF-8 length differs from its strlen.
inline constexpr const char* kInteriorNul = "name and field names must not contain interior nul bytes";
// raise_quoted fills %s with text that is already quoted, so the format adds no quotes.
inline constexpr const char* kDuplicateField =
    "slot record field %s collides with an inherited or earlier field; a Record's own fields must be "
    "strictly new (no duplicate inline slot)";
// %U takes a str object, here the type's name without its module.
inline constexpr const char* kBaseNotRecord =
    "base '%U' is not a record type made by _kernel_make_record or _kernel_make_record_subtype";
inline constexpr const char* kNoAttribute = "'%U' object has no attribute '%U'";
// A ValueError for reading a null cell of a symbolic field in a record with reserved cells.
// Without reserved cells the read gives None, and a non-symbolic field reports kNoAttribute
// instead.
inline constexpr const char* kShouldCallSuperInit = "%U.__init__ should call `super().__init__`.";
// The first %U receives the repr of the name, which brings its own quotes; the second receives the
// bare class name.
inline constexpr const char* kNoDeleter = "property %U of '%U' object has no deleter";
inline constexpr const char* kNoTraverse = "Record types set tp_traverse";
inline constexpr const char* kTooManyCells = "record layout too large";
inline constexpr const char* kNamesNotStr = "argument '%s': expected a sequence of str, not a str";

// Record cells.
inline constexpr const char* kRoleOutOfRange =
    "slot record: node-state role %zd out of range (0..%d; the reserved region's trailing cell is the "
    "CPython-owned __weakref__ list head, #452)";
inline constexpr const char* kNoRole = "'%U' object is not a record whose reserved region holds node-state role %zd";
inline constexpr const char* kNotRecord = "'%U' object is not an inline-slot record";
inline constexpr const char* kFieldNotInLayout = "slot record: field %s is not in the Record's inline-slot layout";

}  // namespace vn::kernel::msg
