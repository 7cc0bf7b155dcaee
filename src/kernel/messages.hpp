// Message texts of the native type slots, their installers and the generic
// attribute functions (the record kernel's own are in record/messages.hpp).
#pragma once

namespace vn::kernel::msg {

// Slot installers and the generic attribute functions.
inline constexpr const char* kNotHeapType = "cannot install a native slot into '%s': not a heap type";
inline constexpr const char* kNotSymObjectClass =
    "cannot install a native object slot into '%s': not a SymObject subclass";
inline constexpr const char* kNotRecordClass = "cannot install a native record slot into '%s': not a record type";
inline constexpr const char* kGetattrOnType = "can't apply this __getattribute__ to type object";
inline constexpr const char* kSetattrOnType = "can't apply this __setattr__ to type object";
inline constexpr const char* kDelattrOnType = "can't apply this __delattr__ to type object";

}  // namespace vn::kernel::msg
