// Object JSON: the native to-JSON of a dict-layout object (constant-key and
// open schemas), copying plain field values, and the plain-JSON test the
// host's from-JSON asks before passing a dict on as keyword arguments.
#pragma once
#include <Python.h>

namespace vn::symbolic::object::serde {

// The module functions, in registration order: `_native_inline_object_to_json`,
// `_native_inline_object_to_json_open`, `_native_from_json_all_plain`.
PyMethodDef to_json_def() noexcept;
PyMethodDef to_json_open_def() noexcept;
PyMethodDef all_plain_def() noexcept;

}  // namespace vn::symbolic::object::serde
