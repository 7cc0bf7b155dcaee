// Path text: the scanner that turns `a.b[0]` into keys, and the renderer that
// turns keys back into text, with the per-path cache of the rendered text.
#include <string>

#include "../errors.hpp"
#include "../set_once.hpp"
#include "keypath.hpp"

namespace vn::topology {

namespace {

constexpr const char* kUnmatchedClose = "KeyPath parse failed: unmatched close bracket at position %zd:%R";
constexpr const char* kUnmatchedOpen = "KeyPath parse failed: unmatched open bracket at position %zd: %R";
constexpr const char* kNotAString = "'path_str' must be a string type. Encountered: %R";

SetOnceObj g_str_key_attr;

struct Text {
  int kind;
  const void* data;
  Py_UCS4 at(Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }
};

bool is_ascii_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

// One optional '-' then ASCII digits (leading zeros allowed), within int64.
bool read_int64(const Text& t, Py_ssize_t i, Py_ssize_t end, int64_t* out) noexcept {
  bool neg = i < end && t.at(i) == '-';
  if (neg) ++i;
  if (i == end) return false;
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < end; ++i) {
    Py_UCS4 c = t.at(i);
    if (!is_ascii_digit(c)) return false;
    uint64_t d = c - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Whether the digits after the leading dashes make the segment numeric.
bool numeric_tail(const Text& t, Py_ssize_t i, Py_ssize_t end) noexcept {
  bool ascii = true;
  for (Py_ssize_t j = i; j < end && ascii; ++j) ascii = is_ascii_digit(t.at(j));
  if (ascii) return true;
  // str.isdigit: every code point a digit (superscripts and other scripts included).
  for (Py_ssize_t j = i; j < end; ++j) {
    if (!Py_UNICODE_ISDIGIT(t.at(j))) return false;
  }
  return true;
}

bool push(KeyList& keys, Key k) {
  if (!k) return false;
  keys.push_back(std::move(k));
  return true;
}

bool append_str(KeyList& keys, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  return push(keys, Key::of_str(PyUnicode_Substring(text, start, end)));
}

bool has_complex_char(std::string_view s) noexcept {
  return s.find_first_of(".[]") != std::string_view::npos;
}

void write_plain(std::string& out, std::string_view s, size_t i) {
  if (i > 0) out.push_back('.');
  out.append(s);
}

void write_bracketed(std::string& out, std::string_view s) {
  out.push_back('[');
  out.append(s);
  out.push_back(']');
}

// An Other key: plain when its type has `__vorn_str_key__`, else bracketed.
bool write_other(std::string& out, PyObject* obj, size_t i) {
  PyObject* name = interned(g_str_key_attr, "__vorn_str_key__");
  if (!name) return false;
  PyObject* found = nullptr;
  int has = PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name, &found);
  Py_XDECREF(found);
  if (has < 0) return false;
  Ref s = Ref::steal(PyObject_Str(obj));
  if (!s) return false;
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!u) return false;
  std::string_view text(u, static_cast<size_t>(n));
  if (has) {
    write_plain(out, text, i);
  } else {
    write_bracketed(out, text);
  }
  return true;
}

bool write_key(std::string& out, const Key& k, size_t i, bool preserve) {
  if (k.is_int()) {
    out.push_back('[');
    k.str_form(out);
    out.push_back(']');
  } else if (k.is_str()) {
    std::string_view s = k.utf8();
    if (preserve && has_complex_char(s)) {
      write_bracketed(out, s);
    } else {
      write_plain(out, s, i);
    }
  } else {
    return write_other(out, k.object(), i);
  }
  return true;
}

}  // namespace

bool KeyPath::append_key(KeyList& keys, PyObject* text, Py_ssize_t start, Py_ssize_t end,
                         bool bracketed) noexcept {
  if (!bracketed) return start == end || append_str(keys, text, start, end);
  Text t{PyUnicode_KIND(text), PyUnicode_DATA(text)};
  Py_ssize_t i = start;
  while (i < end && t.at(i) == '-') ++i;
  if (i == end || !numeric_tail(t, i, end)) return append_str(keys, text, start, end);
  int64_t v = 0;
  if (read_int64(t, start, end, &v)) return push(keys, Key::of_int(v));
  // Several dashes, other scripts' digits or a huge value: int() decides.
  Ref seg = Ref::steal(PyUnicode_Substring(text, start, end));
  if (!seg) return false;
  Ref num = Ref::steal(PyLong_FromUnicodeObject(seg.get(), 10));
  return num && push(keys, Key::from_py(num.get()));
}

bool KeyPath::scan(PyObject* text, KeyList& out) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Text t{PyUnicode_KIND(text), PyUnicode_DATA(text)};
  Py_ssize_t depth = 0, start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = t.at(i);
    if ((c == '.' || c == '[') && depth == 0) {
      if (!append_key(out, text, start, i, false)) return false;
      start = i + 1;
    }
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth == 0) {
        PyErr_Format(PyExc_ValueError, kUnmatchedClose, i, text);
        return false;
      }
      if (--depth == 0) {
        if (!append_key(out, text, start, i, true)) return false;
        start = i + 1;
      }
    }
  }
  if (!append_key(out, text, start, n, false)) return false;
  if (depth > 0) {
    PyErr_Format(PyExc_ValueError, kUnmatchedOpen, start - 1, text);
    return false;
  }
  return true;
}

PyObject* KeyPath::parse(PyObject* path_str, KeyPath* parent) noexcept {
  if (!PyUnicode_Check(path_str)) return PyErr_Format(PyExc_ValueError, kNotAString, path_str);
  if (!PyUnicode_AsUTF8AndSize(path_str, nullptr)) return nullptr;
  KeyList keys;
  if (parent) {
    SharedHold h(parent->hold, HoldPolicy::Internal);
    if (!h) return nullptr;
    keys = parent->keys;
  }
  if (!scan(path_str, keys)) return nullptr;
  return make(std::move(keys));
}

PyObject* KeyPath::render_keys(const Key* keys, size_t n, bool preserve) noexcept {
  if (n == 0) return PyUnicode_New(0, 0);
  // A single plain string key is its own text.
  if (n == 1 && keys[0].is_str() && !(preserve && has_complex_char(keys[0].utf8()))) {
    return keys[0].to_object();
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (!write_key(out, keys[i], i, preserve)) return nullptr;
  }
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
}

PyObject* KeyPath::cached_path(KeyPath* p, HoldPolicy policy) noexcept {
  Ref text;
  {
    SharedHold h(p->hold, policy);
    if (!h) return nullptr;
    if (p->text) return p->text.new_ref();
    text = Ref::steal(render_keys(p->keys, true));
  }
  if (!text) return nullptr;
  // Python code run by the rendering may have filled the cache meanwhile.
  ExclusiveHold x(p->hold, HoldPolicy::Internal);
  if (!x) return nullptr;
  if (!p->text) p->text = Ref::borrow(text.get());
  return text.release();
}

}  // namespace vn::topology
