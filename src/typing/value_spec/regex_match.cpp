// The native matcher: the position automaton of a parsed pattern (one
// position per character class read, followed position sets as machine
// words), its run over a str, and its construction from a compiled pattern.
#include "regex_match.hpp"

#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../set_once.hpp"

namespace vn::typing::value_spec {

using regex::End;
using regex::Node;

namespace {

SetOnceObj g_pattern_type;

// The flags of a str pattern compiled with none given: re.UNICODE alone.
constexpr long kDefaultStrFlags = 32;
constexpr Py_ssize_t kMaxPatternLength = 4096;

constexpr int idx(End e) noexcept { return static_cast<int>(e); }

// The first, last and emptiness facts of a part of the pattern.
struct Frag {
  uint64_t first = 0, last = 0;
  bool empty = true;
};

}  // namespace

// Glushkov's construction: every class read becomes a position; the
// follow sets link the last positions of a part to the first ones of the
// next. A counted repeat is laid out as that many copies of its body.
class RegexBuilder {
 public:
  RegexBuilder(NativeRegex& r) noexcept : r_(r) {}

  bool ok = true;

  Frag node(const Node& n) {
    switch (n.op) {
      case Node::Op::Empty: return Frag{};
      case Node::Op::Chars: return position(n.chars);
      case Node::Op::Concat: {
        Frag f;
        for (const Node& kid : n.kids) {
          if (!ok) break;
          f = concat(f, node(kid));
        }
        return f;
      }
      case Node::Op::Alt: {
        Frag f{0, 0, false};
        for (const Node& kid : n.kids) {
          Frag g = node(kid);
          f = Frag{f.first | g.first, f.last | g.last, f.empty || g.empty};
        }
        return f;
      }
      case Node::Op::Repeat: return repeat(n);
    }
    return Frag{};
  }

 private:
  Frag position(uint32_t chars) {
    if (r_.positions_ >= NativeRegex::kMaxPositions) {
      ok = false;
      return Frag{};
    }
    uint64_t bit = uint64_t{1} << r_.positions_++;
    r_.class_positions_[chars] |= bit;
    return Frag{bit, bit, false};
  }

  void link(uint64_t from, uint64_t to) noexcept {
    for (; from; from &= from - 1) r_.follow_[__builtin_ctzll(from)] |= to;
  }

  Frag concat(const Frag& a, const Frag& b) noexcept {
    link(a.last, b.first);
    return Frag{a.first | (a.empty ? b.first : 0), b.last | (b.empty ? a.last : 0), a.empty && b.empty};
  }

  // One copy of a repeat's body. A body that matches the empty string is
  // only taken at most once.
  Frag copy(const Node& n) {
    Frag c = node(n.kids.front());
    if (n.max > 1 && c.empty) ok = false;
    return c;
  }

  // X{m,n} as m copies, then n - m optional ones, each entered only from
  // the one before (X(X(X)?)?)?; X{m,} as m - 1 copies and one that loops
  // (X* when m is 0).
  Frag repeat(const Node& n) {
    Frag out;
    for (uint32_t k = 0; k < n.min && ok; ++k) {
      Frag c = copy(n);
      if (k + 1 == n.min && n.max == regex::kUnbounded) link(c.last, c.first);
      out = concat(out, c);
    }
    if (n.max == regex::kUnbounded) {
      if (n.min == 0 && ok) {
        Frag c = copy(n);
        link(c.last, c.first);
        c.empty = true;
        out = concat(out, c);
      }
      return out;
    }
    Frag tail;
    uint64_t previous = 0;
    for (uint32_t k = n.min; k < n.max && ok; ++k) {
      Frag c = copy(n);
      if (k == n.min) tail.first = c.first;
      link(previous, c.first);
      tail.last |= c.last;
      previous = c.last;
    }
    return concat(out, tail);
  }

  NativeRegex& r_;
};

bool NativeRegex::build(const regex::Syntax& syntax) {
  classes_ = syntax.classes;
  class_positions_.assign(classes_.size(), 0);
  RegexBuilder b(*this);
  for (const regex::Branch& branch : syntax.branches) {
    Frag f = b.node(branch.body);
    if (!b.ok) return false;
    first_ |= f.first;
    last_[idx(branch.end)] |= f.last;
    empty_[idx(branch.end)] = empty_[idx(branch.end)] || f.empty;
  }
  for (Py_UCS4 c = 0; c < low_chars_.size(); ++c)
    for (size_t k = 0; k < classes_.size(); ++k)
      if (class_positions_[k] && classes_[k].contains(c)) low_chars_[c] |= class_positions_[k];
  fill_follow_bytes();
  return true;
}

void NativeRegex::fill_follow_bytes() {
  std::array<uint64_t, kMaxPositions> other{};
  for (int p = 0; p < positions_; ++p) {
    uint64_t next = p + 1 < kMaxPositions ? uint64_t{1} << (p + 1) : 0;
    if (follow_[p] & next) chained_ |= uint64_t{1} << p;
    other[p] = follow_[p] & ~next;
    if (other[p]) irregular_ |= uint64_t{1} << p;
  }
  follow_bytes_.assign(static_cast<size_t>((positions_ + 7) / 8), {});
  for (size_t chunk = 0; chunk < follow_bytes_.size(); ++chunk)
    for (unsigned byte = 1; byte < 256; ++byte)
      for (unsigned rest = byte; rest; rest &= rest - 1) {
        size_t p = chunk * 8 + static_cast<size_t>(__builtin_ctz(rest));
        if (p < static_cast<size_t>(positions_)) follow_bytes_[chunk][byte] |= other[p];
      }
}

uint64_t NativeRegex::chars_mask(Py_UCS4 c) const noexcept {
  if (c < low_chars_.size()) return low_chars_[c];
  uint64_t m = 0;
  for (size_t k = 0; k < classes_.size(); ++k)
    if (class_positions_[k] && classes_[k].contains(c)) m |= class_positions_[k];
  return m;
}

uint64_t NativeRegex::step(uint64_t from) const noexcept {
  uint64_t to = (from & chained_) << 1;
  uint64_t rest = from & irregular_;
  for (size_t chunk = 0; rest; ++chunk, rest >>= 8)
    if (rest & 0xFF) to |= follow_bytes_[chunk][rest & 0xFF];
  return to;
}

// Whether a branch whose last position is in `at` ends a match at `pos`:
// a free end anywhere, `$` at the end or before a final newline, `\Z` at
// the end only.
bool NativeRegex::ends_at(uint64_t at, Py_ssize_t pos, Py_ssize_t n, bool newline_last) const noexcept {
  if (at & last_[idx(End::Free)]) return true;
  if ((at & last_[idx(End::StringEnd)]) && pos == n) return true;
  return (at & last_[idx(End::Dollar)]) && (pos == n || (pos == n - 1 && newline_last));
}

template <class C>
VN_LINE_ALIGNED bool NativeRegex::run(const C* s, Py_ssize_t n) const noexcept {
  bool newline_last = n > 0 && s[n - 1] == '\n';
  if (empty_[idx(End::Free)] || (empty_[idx(End::StringEnd)] && n == 0) ||
      (empty_[idx(End::Dollar)] && (n == 0 || (n == 1 && newline_last))))
    return true;
  uint64_t next = first_;
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t at = next & chars_mask(s[i]);
    if (!at) return false;
    if (ends_at(at, i + 1, n, newline_last)) return true;
    next = step(at);
  }
  return false;
}

bool NativeRegex::match(PyObject* value) const noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(value);
  switch (PyUnicode_KIND(value)) {
    case PyUnicode_1BYTE_KIND: return run(PyUnicode_1BYTE_DATA(value), n);
    case PyUnicode_2BYTE_KIND: return run(PyUnicode_2BYTE_DATA(value), n);
    default: return run(PyUnicode_4BYTE_DATA(value), n);
  }
}

PyObject* pattern_type() noexcept {
  if (PyObject* t = g_pattern_type.get()) return t;
  Ref t = Ref::steal(PyImport_ImportModuleAttrString("re", "Pattern"));
  return t ? g_pattern_type.offer(std::move(t)) : nullptr;
}

namespace {

// 1 when `pattern` (an exact re.Pattern) carries only the default flags of
// a str pattern, 0, or -1.
int default_flags(PyObject* pattern) noexcept {
  Ref flags = Ref::steal(get_attr(pattern, Name::flags));
  if (!flags) return -1;
  if (!PyLong_CheckExact(flags.get())) return 0;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(flags.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return -1;
  return !overflow && v == kDefaultStrFlags;
}

}  // namespace

int native_regex_of(PyObject* pattern, std::shared_ptr<const NativeRegex>& out) noexcept {
  out.reset();
  PyObject* t = pattern_type();
  if (!t) return -1;
  if (reinterpret_cast<PyObject*>(Py_TYPE(pattern)) != t) return 0;
  int flags_ok = default_flags(pattern);
  if (flags_ok <= 0) return flags_ok;
  Ref text = Ref::steal(get_attr(pattern, Name::pattern));
  if (!text) return -1;
  if (!PyUnicode_CheckExact(text.get()) || PyUnicode_GET_LENGTH(text.get()) > kMaxPatternLength) return 0;
  return guarded(-1, [&] {
    PyObject* s = text.get();
    std::vector<Py_UCS4> code_points(static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
    for (size_t i = 0; i < code_points.size(); ++i)
      code_points[i] = PyUnicode_READ_CHAR(s, static_cast<Py_ssize_t>(i));
    regex::Syntax syntax;
    if (!regex::parse(code_points, syntax)) return 0;
    auto m = std::make_shared<NativeRegex>();
    if (!m->build(syntax)) return 0;
    out = std::move(m);
    return 0;
  });
}

int call_pattern_match(PyObject* pattern, PyObject* value) noexcept {
  PyObject* match = interned(Name::match);
  Ref m = Ref::steal(match ? PyObject_CallMethodOneArg(pattern, match, value) : nullptr);
  return m ? m.get() != Py_None : -1;
}

}  // namespace vn::typing::value_spec
