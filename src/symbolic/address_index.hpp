// The give-back's map from an object's address to an index (the notes of
// each node, counts, verdicts), over the native address table: a key it
// holds is updated in place, with no allocation, so that updating never
// fails. The keys are borrowed: the caller keeps them alive while they are
// in the map. Runs no Python code.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "../address_table.hpp"

namespace vn::symbolic::adopt {

class AddressIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // The index `key` maps to, or kNone.
  size_t find(PyObject* key) const noexcept {
    const size_t* value = table_.find(key);
    return value ? *value : kNone;
  }
  // Maps `key` to `value`: false with MemoryError when the table cannot
  // grow for a new key (it stays as it was).
  bool set(PyObject* key, size_t value) noexcept {
    size_t* slot = table_.find_or_add(key);
    if (!slot) return PyErr_NoMemory(), false;
    *slot = value;
    return true;
  }
  void erase(PyObject* key) noexcept { table_.erase(key); }
  // Empties it; a large table gives its memory back.
  void clear() noexcept { table_.clear(kKept); }

 private:
  static constexpr size_t kKept = 4096;  // the most slots an emptied table keeps

  AddressTable<size_t> table_;
};

}  // namespace vn::symbolic::adopt
