// Rendering of the values that the memo tracks: self-formatting values,
// lists, tuples, dicts and any other object.
#pragma once
#include <Python.h>

#include "format_args.hpp"

namespace vn::formatting {

// The text of a non-scalar value (new reference, a str or str subclass);
// `formattable` says whether the value formats itself.
PyObject* format_impl(const FormatArgs& a, bool formattable) noexcept;

}  // namespace vn::formatting
