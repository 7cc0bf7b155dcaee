// The quoted debug form of a text.
#include "debug_quote.hpp"

#include <cstdio>
#include <string>

#include "nomem.hpp"

namespace vn {

namespace {

// Encodes by range without rejecting surrogates, which the final decode has to accept. For
// example, U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3, 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_control(Py_UCS4 c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (!is_control(c)) return append_utf8(out, c);
  // The largest value reaching here is 0x9F, whose six characters and terminator fit easily.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

PyObject* debug_quoted(PyObject* text) noexcept {
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "debug_quoted needs a str");
    return nullptr;
  }
  // The string may throw when it grows; guarded turns that into a null return, since no exception
  // may leave this noexcept function.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string out = "\"";
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) append_escaped(out, PyUnicode_READ(kind, data, i));
    out += '"';
    // Lone surrogates were written as three-byte sequences and come back as they were.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
  });
}

}  // namespace vn
