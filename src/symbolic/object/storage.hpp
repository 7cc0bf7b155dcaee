// The clone and storage functions of the host's cold paths: the inline test,
// the live inline field dict, the no-check field write, the shallow clone
// and the clone construct over both layouts. Each serves natively or
// declines (None / False) for the host's general road.
#pragma once
#include <Python.h>

namespace vn::symbolic::object::storage {

// The module functions, in registration order: `_native_object_inline_fields`,
// `_native_object_clone_inline_shallow`, `_native_object_clone_construct`,
// `_native_object_set_item_no_check`, `_probe_object_is_inline`.
PyMethodDef inline_fields_def() noexcept;
PyMethodDef clone_inline_shallow_def() noexcept;
PyMethodDef clone_construct_def() noexcept;
PyMethodDef set_item_no_check_def() noexcept;
PyMethodDef is_inline_def() noexcept;

}  // namespace vn::symbolic::object::storage
