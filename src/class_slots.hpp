// The slot list of a factory class, assembled in one place for the classes
// declared as a ClassDef (types.hpp) and those made at run time
// (runtime_class.hpp): the class's own slots, its method and property
// tables joined from their parts, then the slots the factory supplies.
#pragma once
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vn {

// One part of a class's method or property table: rows shared with other
// classes, or the class's own. The rows live for the process (a class keeps
// pointers into the table joined from them); a row without a name ends the
// part early, so a table with its closing row serves as a part too.
using MethodRows = std::span<const PyMethodDef> (*)() noexcept;
using PropertyRows = std::span<const PyGetSetDef> (*)() noexcept;

// A part made of a whole table that ends with a nameless row.
template <const PyMethodDef* Table>
std::span<const PyMethodDef> table_part() noexcept {
  size_t n = 0;
  while (Table[n].ml_name) ++n;
  return {Table, n};
}

struct OwnedRef;

namespace detail {

// What the factory adds to a class's own slots.
struct FactorySlots {
  destructor dealloc;
  traverseproc traverse = nullptr;  // with clear, for a collected class
  inquiry clear = nullptr;
  const char* doc = nullptr;
  void* token = nullptr;
  PyMemberDef* members = nullptr;  // ending with a nameless row; nothing when that is the first
  std::span<const MethodRows> methods = {};
  std::span<const PropertyRows> properties = {};
  // Owned references shown as read-only properties, after the other
  // properties: `owned_getter` reads the one its closure points to.
  std::span<const OwnedRef> owned = {};
  getter owned_getter = nullptr;
};

// The slot list, ending with {0, nullptr}. A Py_tp_methods or Py_tp_getset
// table among the own slots comes first in its joined table. The joined
// tables are held here until the class exists, then kept for the process
// (`keep`); a class that failed to be made frees them with the list.
class ClassSlots {
 public:
  // The list, or nothing with MemoryError.
  static std::optional<ClassSlots> assemble(const PyType_Slot* own, const FactorySlots& factory) noexcept;
  PyType_Slot* data() noexcept { return slots_.data(); }
  void keep() noexcept {
    (void)methods_.release();
    (void)getset_.release();
  }

 private:
  ClassSlots(const PyType_Slot* own, const FactorySlots& factory);  // throws std::bad_alloc

  std::vector<PyType_Slot> slots_;
  std::unique_ptr<PyMethodDef[]> methods_;
  std::unique_ptr<PyGetSetDef[]> getset_;
};

}  // namespace detail

}  // namespace vn
