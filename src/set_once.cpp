// Process-wide set-once cells.
#include "set_once.hpp"
#include "hot.hpp"

namespace vn {

// Returns a borrowed string, created only while the cell is empty.
VN_HOT PyObject* interned(SetOnceObj& cell, const char* text) noexcept {
  if (PyObject* s = cell.get()) return s;
  Ref s = Ref::steal(PyUnicode_InternFromString(text));
  // The cell stays empty, so a later call retries.
  if (!s) return nullptr;
  return cell.offer(std::move(s));
}

}  // namespace vn
