// Path text: the scanner that turns `a.b[0]` into keys, and the renderer that
// turns keys back into text, with the per-path cache of the rendered text.
#include <array>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "../errors.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "keypath.hpp"
#include "scan_cache.hpp"

namespace vn::topology {

namespace {

constexpr const char* kUnmatchedClose = "KeyPath parse failed: unmatched close bracket at position %zd:%R";
constexpr const char* kUnmatchedOpen = "KeyPath parse failed: unmatched open bracket at position %zd: %R";
constexpr const char* kNotAString = "'path_str' must be a string type. Encountered: %R";

bool is_ascii_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

// Whether `c` is one of the characters that shape a path: '.', '[' or ']'.
constexpr auto kShapeChars = [] {
  std::array<bool, 256> t{};
  t['.'] = t['['] = t[']'] = true;
  return t;
}();

template <class C>
bool is_shape_char(C c) noexcept {
  if constexpr (sizeof(C) == 1) {
    return kShapeChars[c];
  } else {
    return c < 256 && kShapeChars[c];
  }
}

// The keys of a short text, gathered before the path's memory is taken.
class ShortKeys {
 public:
  static constexpr size_t kCapacity = 32;
  // Each key takes a character of its own, a bracketed one two, and two
  // plain keys in a row a separator between them, so a text of n characters
  // holds at most (2n + 1) / 3 keys.
  static constexpr Py_ssize_t kMaxText = (3 * kCapacity - 1) / 2;
  static_assert((2 * kMaxText + 1) / 3 <= static_cast<Py_ssize_t>(kCapacity), "the keys of a short text fit");

  ShortKeys() noexcept {}
  ShortKeys(const ShortKeys&) = delete;
  ShortKeys& operator=(const ShortKeys&) = delete;
  ~ShortKeys() { std::destroy_n(keys_, n_); }

  bool push(Key k) noexcept {
    if (!k) return false;
    new (keys_ + n_++) Key(std::move(k));
    return true;
  }
  bool move_into(PathBuilder& out) noexcept { return out.take({keys_, n_}); }

 private:
  union {
    Key keys_[kCapacity];
  };
  size_t n_ = 0;
};

// The scanner works on the str's own storage, one instance per character width.
template <class C>
struct Segments {
  PyObject* text;
  const C* d;
  // Whether string keys are interned: the keys of a cached text are then the
  // very strs of the same text elsewhere (dict keys written as literals, for
  // one), and a dict lookup of such a key matches by identity.
  bool intern;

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

  template <class Out>
  bool append_str(Out& out, Py_ssize_t start, Py_ssize_t end) const noexcept {
    PyObject* seg = PyUnicode_Substring(text, start, end);
    if (seg && intern) PyUnicode_InternInPlace(&seg);
    return out.push(Key::of_str(seg));
  }

  template <class Out>
  [[gnu::always_inline]] bool append(Out& out, Py_ssize_t start, Py_ssize_t end, bool bracketed) const noexcept {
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
      if (is_shape_char(d[i])) return false;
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

  // A short text is scanned onto the stack and its keys moved into `out` at
  // once; a longer one reserves room for its keys first. Either way the keys
  // take one allocation of their final size.
  bool scan(PathBuilder& out) const noexcept {
    if (PyUnicode_GET_LENGTH(text) > ShortKeys::kMaxText) {
      return out.reserve(outer_separators() + 1) && scan_into(out);
    }
    ShortKeys keys;
    return scan_into(keys) && keys.move_into(out);
  }

  template <class Out>
  bool scan_into(Out& out) const noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t depth = 0, start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      C c = d[i];
      if (!is_shape_char(c)) continue;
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
decltype(auto) with_segments(PyObject* text, Fn fn, bool intern = false) {
  void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return fn(Segments<Py_UCS1>{text, static_cast<const Py_UCS1*>(data), intern});
    case PyUnicode_2BYTE_KIND: return fn(Segments<Py_UCS2>{text, static_cast<const Py_UCS2*>(data), intern});
    default: return fn(Segments<Py_UCS4>{text, static_cast<const Py_UCS4*>(data), intern});
  }
}

bool scan_text(PyObject* text, PathBuilder& out, bool intern = false) {
  return with_segments(text, [&](const auto& s) { return s.scan(out); }, intern);
}

// Scans a missed text; an admitted one is scanned into a path of its own
// for the cache, whose keys are then copied.
bool scan_missed(PyObject* text, Py_hash_t hash, PathBuilder& out) {
  if (!scan_cache::admit()) return scan_text(text, out);
  PathBuilder fresh;
  if (!scan_text(text, fresh, true)) return false;
  Ref scanned = Ref::steal(fresh.finish());
  if (!scanned || !scan_cache::add(text, hash, scanned.get())) return false;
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
  int has = type_has_attr(obj, Name::dunder_vorn_str_key);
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
  if (!scan_cache::cacheable(text)) return scan_text(text, out);
  // The hash of an exact str is its own, cached in the str, and never fails.
  Py_hash_t hash = PyObject_Hash(text);
  Ref known = Ref::steal(scan_cache::find(text, hash));
  if (!known) return scan_missed(text, hash, out);
  return out.append(KeyPath::cast(known.get())->keys());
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
