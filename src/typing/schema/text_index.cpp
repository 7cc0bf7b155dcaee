// A native key-text index hashed with 64-bit FNV-1a.
#include "text_index.hpp"

#include "../../errors.hpp"
#include "../../nomem.hpp"
#include "../key_specs.hpp"

namespace vn::typing::schema {

// Keeps key texts as owned UTF-8 strings, so a Python str and a raw UTF-8 view of the same text
// reach the same entry.
int TextIndex::insert(PyObject* text, size_t pos) noexcept {
  if (!PyUnicode_Check(text)) {
    raise_cast_error(text, "str");
    return -1;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) return -1;
  // Copying the text and growing the map may throw, which a noexcept method must not let out.
  bool ok = guarded(false, [&] {
    map_.insert_or_assign(std::string(s, static_cast<size_t>(n)), pos);
    return true;
  });
  return ok ? 0 : -1;
}

std::optional<size_t> TextIndex::find(std::string_view utf8) const noexcept {
  auto it = map_.find(utf8);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

int TextIndex::find_str(PyObject* text, size_t* pos) const noexcept {
  if (!PyUnicode_Check(text)) return 0;
  std::string_view utf8;
  int r = key_specs::const_key_utf8(text, utf8);
  // Absent and error both return here, with `*pos` left untouched.
  if (r <= 0) return r;
  std::optional<size_t> found = find(utf8);
  if (!found) return 0;
  *pos = *found;
  return 1;
}

}  // namespace vn::typing::schema
