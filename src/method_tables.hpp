// One method table for a class whose methods come from several units.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <span>
#include <vector>

namespace vn {

// Fills `table` (kept by the caller for the process: type objects point
// into it) with the rows of `parts` in order and the closing sentinel, once;
// later calls return the same table. Its data, or nullptr with MemoryError.
PyMethodDef* join_method_tables(std::vector<PyMethodDef>& table,
                                std::initializer_list<std::span<const PyMethodDef>> parts) noexcept;

}  // namespace vn
