// A native index from a key text to a position, hashed with 64-bit FNV-1a
// over the text's UTF-8 bytes. Probing it with a text creates no Python
// object.
#pragma once
#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vn::typing::schema {

inline uint64_t fnv1a64(std::string_view bytes) noexcept {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Fnv1aHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(fnv1a64(s)); }
};

class TextIndex {
 public:
  // Maps the content of `text` (a str or str subclass) to `pos`; a text
  // given twice keeps its last position. 0, or -1 with the error set
  // (TypeError for a non-str, the encoding error of a text that has no
  // UTF-8 form, MemoryError).
  int insert(PyObject* text, size_t pos) noexcept;
  std::optional<size_t> find(std::string_view utf8) const noexcept;
  // Probes with a str: 1 found (`*pos` set), 0 absent, -1 error. A text
  // without a UTF-8 form is never a key; a non-str is never a key.
  int find_str(PyObject* text, size_t* pos) const noexcept;
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

 private:
  std::unordered_map<std::string, size_t, Fnv1aHash, std::equal_to<>> map_;
};

}  // namespace vn::typing::schema
