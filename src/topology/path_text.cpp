// Path text: the scanner that turns `a.b[0]` into keys, and the renderer that
// turns keys back into text, with the per-path cache of the rendered text.
#include <atomic>
#include <string>

#include "../attrs.hpp"
#include "../errors.hpp"
#include "../nomem.hpp"
#include "../set_once.hpp"
#include "keypath.hpp"

namespace vn::topology {

namespace {

constexpr const char* kUnmatchedClose = "KeyPath parse failed: unmatched close bracket at position %zd:%R";
constexpr const char* kUnmatchedOpen = "KeyPath parse failed: unmatched open bracket at position %zd: %R";
constexpr const char* kNotAString = "'path_str' must be a string type. Encountered: %R";

SetOnceObj g_str_key_attr;

bool is_ascii_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

// The scanner works on the str's own storage, one instance per character width.
template <class C>
struct Segments {
  PyObject* text;
  const C* d;

  // One optional '-' then ASCII digits (leading zeros allowed), within int64.
  bool read_int64(Py_ssize_t i, Py_ssize_t end, int64_t* out) const noexcept {
    bool neg = i < end && d[i] == '-';
    if (neg) ++i;
    if (i == end) return false;
    uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (; i < end; ++i) {
      if (!is_ascii_digit(d[i])) return false;
      uint64_t digit = d[i] - '0';
      if (v > (limit - digit) / 10) return false;
      v = v * 10 + digit;
    }
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  // Whether the characters after the leading dashes make the segment numeric.
  bool numeric_tail(Py_ssize_t i, Py_ssize_t end) const noexcept {
    bool ascii = true;
    for (Py_ssize_t j = i; j < end && ascii; ++j) ascii = is_ascii_digit(d[j]);
    if (ascii) return true;
    // str.isdigit: every code point a digit (superscripts and other scripts included).
    for (Py_ssize_t j = i; j < end; ++j) {
      if (!Py_UNICODE_ISDIGIT(d[j])) return false;
    }
    return true;
  }

  bool append_str(PathBuilder& out, Py_ssize_t start, Py_ssize_t end) const noexcept {
    return out.push(Key::of_str(PyUnicode_Substring(text, start, end)));
  }

  bool append(PathBuilder& out, Py_ssize_t start, Py_ssize_t end, bool bracketed) const noexcept {
    if (!bracketed) return start == end || append_str(out, start, end);
    Py_ssize_t i = start;
    while (i < end && d[i] == '-') ++i;
    if (i == end || !numeric_tail(i, end)) return append_str(out, start, end);
    int64_t v = 0;
    if (read_int64(start, end, &v)) return out.push(Key::of_int(v));
    // Several dashes, other scripts' digits or a huge value: int() decides.
    Ref seg = Ref::steal(PyUnicode_Substring(text, start, end));
    if (!seg) return false;
    Ref num = Ref::steal(PyLong_FromUnicodeObject(seg.get(), 10));
    return num && out.push(Key::from_py(num.get()));
  }

  bool plain() const noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (d[i] == '.' || d[i] == '[' || d[i] == ']') return false;
    }
    return true;
  }

  // The number of '.' and '[' outside brackets: one key each, give or take.
  // Those inside a bracketed key do not split it, and counting them would
  // reserve room for keys that never come.
  size_t outer_separators() const noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), depth = 0;
    size_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (depth == 0) count += d[i] == '.' || d[i] == '[';
      depth += d[i] == '[' ? 1 : (d[i] == ']' && depth > 0 ? -1 : 0);
    }
    return count;
  }

  bool scan(PathBuilder& out) const noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (!out.reserve(outer_separators() + 1)) return false;
    Py_ssize_t depth = 0, start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      C c = d[i];
      if (c != '.' && c != '[' && c != ']') continue;
      if (c != ']') {
        if (depth == 0) {
          if (!append(out, start, i, false)) return false;
          start = i + 1;
        }
        depth += c == '[';
      } else if (depth == 0) {
        PyErr_Format(PyExc_ValueError, kUnmatchedClose, i, text);
        return false;
      } else if (--depth == 0) {
        if (!append(out, start, i, true)) return false;
        start = i + 1;
      }
    }
    if (!append(out, start, n, false)) return false;
    if (depth > 0) {
      PyErr_Format(PyExc_ValueError, kUnmatchedOpen, start - 1, text);
      return false;
    }
    return true;
  }
};

template <class Fn>
decltype(auto) with_segments(PyObject* text, Fn fn) {
  void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return fn(Segments<Py_UCS1>{text, static_cast<const Py_UCS1*>(data)});
    case PyUnicode_2BYTE_KIND: return fn(Segments<Py_UCS2>{text, static_cast<const Py_UCS2*>(data)});
    default: return fn(Segments<Py_UCS4>{text, static_cast<const Py_UCS4*>(data)});
  }
}

// Recently scanned texts and their keys. Path texts repeat (the same literal
// paths are parsed again and again), and copying known keys is cheaper than
// scanning and allocating every segment again. Only exact strs are cached, so
// lookups run no Python code. A full cache takes no new texts, so a stream of
// distinct texts pays only the lookup; after many misses it is emptied and
// refilled with the texts in use by then.
constexpr Py_ssize_t kCacheMaxEntries = 1024;
constexpr Py_ssize_t kCacheMaxLength = 256;
constexpr Py_ssize_t kMissesBeforeRefill = 8 * kCacheMaxEntries;
SetOnceObj g_scan_cache;
std::atomic<Py_ssize_t> g_misses_while_full{0};

PyObject* scan_cache() noexcept {
  if (PyObject* c = g_scan_cache.get()) return c;
  Ref c = Ref::steal(PyDict_New());
  return c ? g_scan_cache.offer(std::move(c)) : nullptr;
}

// Whether a missed text should be added: always while there is room.
bool admit(PyObject* cache) {
  if (PyDict_GET_SIZE(cache) < kCacheMaxEntries) return true;
  if (g_misses_while_full.fetch_add(1, std::memory_order_relaxed) < kMissesBeforeRefill) return false;
  g_misses_while_full.store(0, std::memory_order_relaxed);
  PyDict_Clear(cache);
  return true;
}

bool scan_missed(PyObject* cache, PyObject* text, PathBuilder& out) {
  if (!admit(cache)) return with_segments(text, [&](const auto& s) { return s.scan(out); });
  PathBuilder fresh;
  if (!with_segments(text, [&](const auto& s) { return s.scan(fresh); })) return false;
  Ref scanned = Ref::steal(fresh.finish());
  if (!scanned || PyDict_SetItem(cache, text, scanned.get()) < 0) return false;
  return out.append(KeyPath::cast(scanned.get())->keys());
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
  int has = type_has_attr(obj, g_str_key_attr, "__vorn_str_key__");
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

// The most text the Str and Int keys can take, separators and brackets
// included; the text of Other keys is only known once they are written.
size_t rendered_size_bound(std::span<const Key> keys) noexcept {
  size_t size = 0;
  for (const Key& k : keys) size += 2 + (k.is_str() ? k.utf8().size() : k.is_int() ? 20 : 0);
  return size;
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

bool KeyPath::append_key(PathBuilder& out, PyObject* text, Py_ssize_t start, Py_ssize_t end,
                         bool bracketed) noexcept {
  return with_segments(text, [&](const auto& s) { return s.append(out, start, end, bracketed); });
}

bool KeyPath::scan(PyObject* text, PathBuilder& out) noexcept {
  // A text without separators or brackets is one plain segment (or none).
  if (with_segments(text, [](const auto& s) { return s.plain(); })) {
    return PyUnicode_GET_LENGTH(text) == 0 || out.push(Key::of_str(PyUnicode_Substring(text, 0, PY_SSIZE_T_MAX)));
  }
  if (!PyUnicode_CheckExact(text) || PyUnicode_GET_LENGTH(text) > kCacheMaxLength) {
    return with_segments(text, [&](const auto& s) { return s.scan(out); });
  }
  PyObject* cache = scan_cache();
  if (!cache) return false;
  PyObject* known = nullptr;
  int r = PyDict_GetItemRef(cache, text, &known);
  if (r < 0) return false;
  Ref held = Ref::steal(known);
  if (r == 0) return scan_missed(cache, text, out);
  return out.append(KeyPath::cast(known)->keys());
}

PyObject* KeyPath::parse(PyObject* path_str, KeyPath* parent) noexcept {
  if (!PyUnicode_Check(path_str)) return PyErr_Format(PyExc_ValueError, kNotAString, path_str);
  if (!PyUnicode_IS_ASCII(path_str) && !PyUnicode_AsUTF8AndSize(path_str, nullptr)) return nullptr;
  PathBuilder b(parent ? parent->depth() : 0);
  if (parent) {
    PathRead r(parent, HoldPolicy::Internal);
    if (!r || !b.append(parent->keys())) return nullptr;
  }
  return scan(path_str, b) ? b.finish() : nullptr;
}

PyObject* KeyPath::render_keys(std::span<const Key> keys, bool preserve) noexcept {
  size_t n = keys.size();
  if (n == 0) return PyUnicode_New(0, 0);
  // A single plain string key is its own text.
  if (n == 1 && keys[0].is_str() && !(preserve && has_complex_char(keys[0].utf8()))) {
    return keys[0].to_object();
  }
  std::string out;
  bool written = guarded(false, [&] {
    // One allocation of the final size, not a doubling that overshoots it.
    out.reserve(rendered_size_bound(keys));
    for (size_t i = 0; i < n; ++i) {
      if (!write_key(out, keys[i], i, preserve)) return false;
    }
    return true;
  });
  if (!written) return nullptr;
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
}

PyObject* KeyPath::cached_path(KeyPath* p, HoldPolicy policy) noexcept {
  Ref text;
  {
    PathRead r(p, policy);
    if (!r) return nullptr;
    if (p->text) return p->text.new_ref();
    text = Ref::steal(render_keys(p->keys(), true));
  }
  if (!text) return nullptr;
  // Python code run by the rendering may have filled the cache meanwhile.
  // While another thread reads the path the cache stays empty, and this
  // reader still gets the text; a read held by this very thread is re-entry.
  if (!p->hold.try_exclusive()) {
    if (!PathRead::held_by_this_thread(p)) return text.release();
    raise_hold_conflict(HoldPolicy::Internal, true);
    return nullptr;
  }
  if (!p->text) p->text = Ref::borrow(text.get());
  p->hold.release_exclusive();
  return text.release();
}

}  // namespace vn::topology
