// The native matcher: the position automaton of a parsed pattern (one
// position per character class read, followed position sets as machine
// words), its run over a str, and its construction from a compiled pattern.
#include "regex_match.hpp"

#include <algorithm>
#include <map>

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
// The first code point past the table of the low ones.
constexpr Py_UCS4 kWideFrom = 256;

constexpr int idx(End e) noexcept { return static_cast<int>(e); }

// The first, last and emptiness facts of a part of the pattern.
struct Frag {
  uint64_t first = 0, last = 0;
  bool empty = true;
};

}  // namespace

// Glushkov's construction: every class read becomes a position; the
// follow sets link the last positions of a part to the first ones of the
// next. A counted repeat is laid out as that many copies of its body, but
// a body that reads no character only once.
class RegexBuilder {
 public:
  RegexBuilder(NativeRegex& r) noexcept : r_(r) {}

  bool ok = true;

  Frag node(const Node& n) {
    if (!ok) return Frag{};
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

  // X{m,n} as m copies, then n - m optional ones, each entered only from
  // the one before (X(X(X)?)?)?, or from where that one is entered when it
  // may match the empty string; X{m,} as m - 1 copies and one that loops
  // (X* when m is 0). A body that reads no character matches the empty
  // string only, whatever the count: laid out once, it makes the repeat
  // empty. So every copy of a part lays out a position, and a build walks
  // each part at most once per position, never a product of counts.
  Frag repeat(const Node& n) {
    if (n.max == 0) return Frag{};
    int before = r_.positions_;
    Frag first = node(n.kids.front());
    if (r_.positions_ == before) return Frag{};
    bool fresh = true;
    auto copy = [&] {
      if (!fresh) return node(n.kids.front());
      fresh = false;
      return first;
    };
    Frag out;
    for (uint32_t k = 0; k < n.min && ok; ++k) {
      Frag c = copy();
      if (k + 1 == n.min && n.max == regex::kUnbounded) link(c.last, c.first);
      out = concat(out, c);
    }
    if (n.max == regex::kUnbounded) {
      if (n.min == 0 && ok) {
        Frag c = copy();
        link(c.last, c.first);
        c.empty = true;
        out = concat(out, c);
      }
      return out;
    }
    Frag tail;
    uint64_t previous = 0;
    bool from_start = true;  // whether the copy may be entered where the tail is
    for (uint32_t k = n.min; k < n.max && ok; ++k) {
      Frag c = copy();
      if (from_start) tail.first |= c.first;
      link(previous, c.first);
      tail.last |= c.last;
      previous = c.last | (c.empty ? previous : 0);
      from_start = from_start && c.empty;
    }
    return concat(out, tail);
  }

  NativeRegex& r_;
};

bool NativeRegex::build(const regex::Syntax& syntax) {
  class_positions_.assign(syntax.classes.size(), 0);
  RegexBuilder b(*this);
  for (const regex::Branch& branch : syntax.branches) {
    Frag f = b.node(branch.body);
    if (!b.ok) return false;
    first_ |= f.first;
    last_[idx(branch.end)] |= f.last;
    empty_[idx(branch.end)] = empty_[idx(branch.end)] || f.empty;
  }
  fill_low_chars(syntax.classes);
  fill_wide(syntax.classes);
  fill_follow_bytes();
  return true;
}

void NativeRegex::fill_low_chars(const std::vector<regex::CharClass>& classes) noexcept {
  for (Py_UCS4 c = 0; c < low_chars_.size(); ++c)
    for (size_t k = 0; k < classes.size(); ++k)
      if (class_positions_[k] && classes[k].contains(c)) low_chars_[c] |= class_positions_[k];
}

// The runs from 256 up: a run starts at 256 and wherever a range of a
// class read starts or ends, and runs that read the same are merged.
void NativeRegex::fill_wide(const std::vector<regex::CharClass>& classes) {
  std::vector<Py_UCS4> starts{kWideFrom};
  for (size_t k = 0; k < classes.size(); ++k) {
    if (!class_positions_[k]) continue;
    if (classes[k].categories)
      categorical_.push_back(Categorical{class_positions_[k], classes[k].categories, classes[k].negated});
    for (const auto& [lo, hi] : classes[k].ranges) {
      if (hi < kWideFrom) continue;
      starts.push_back(std::max(lo, kWideFrom));
      if (hi < regex::kMaxCodePoint) starts.push_back(hi + 1);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::map<std::pair<uint64_t, uint64_t>, uint16_t> kinds;
  for (Py_UCS4 start : starts) {
    WideRun r = wide_run_at(classes, start);
    if (!wide_kinds_.empty() && wide_runs_[wide_kinds_.back()] == r) continue;
    auto [at, added] = kinds.try_emplace({r.plain, r.ranged}, static_cast<uint16_t>(wide_runs_.size()));
    if (added) wide_runs_.push_back(r);
    wide_starts_.push_back(start);
    wide_kinds_.push_back(at->second);
  }
  fill_wide_blocks();
}

NativeRegex::WideRun NativeRegex::wide_run_at(const std::vector<regex::CharClass>& classes,
                                              Py_UCS4 c) const noexcept {
  WideRun r;
  size_t categorical = 0;
  for (size_t k = 0; k < classes.size(); ++k) {
    if (!class_positions_[k]) continue;
    bool in = classes[k].in_ranges(c);
    if (classes[k].categories) {
      if (in) r.ranged |= uint64_t{1} << categorical;
      ++categorical;
    } else if (in != classes[k].negated) {
      r.plain |= class_positions_[k];
    }
  }
  return r;
}

// With few runs a search of all their starts is short; with more, each
// block of 256 code points names the run of its first one, so a search
// reads the starts of one block only.
void NativeRegex::fill_wide_blocks() {
  constexpr size_t kFewRuns = 16;
  if (wide_starts_.size() <= kFewRuns) return;
  wide_blocks_.assign((wide_starts_.back() >> 8) + 2, 0);
  size_t run = 0;
  for (size_t b = 1; b < wide_blocks_.size(); ++b) {
    Py_UCS4 first = static_cast<Py_UCS4>(b << 8);
    while (run + 1 < wide_starts_.size() && wide_starts_[run + 1] <= first) ++run;
    wide_blocks_[b] = static_cast<uint32_t>(run);
  }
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

size_t NativeRegex::wide_run(Py_UCS4 c) const noexcept {
  size_t lo = 0, hi = wide_starts_.size();
  if (!wide_blocks_.empty()) {
    size_t b = c >> 8;
    if (b + 1 < wide_blocks_.size()) {
      lo = wide_blocks_[b];
      hi = wide_blocks_[b + 1] + 1;
    } else {
      lo = wide_blocks_.back();
    }
  }
  // The last start not past `c`, by halving without a branch on the data.
  const Py_UCS4* at = wide_starts_.data() + lo;
  for (size_t len = hi - lo; len > 1;) {
    size_t half = len / 2;
    at = at[half] <= c ? at + half : at;
    len -= half;
  }
  return static_cast<size_t>(at - wide_starts_.data());
}

uint64_t NativeRegex::wide_mask(Py_UCS4 c) const noexcept {
  const WideRun& r = wide_runs_[wide_kinds_[wide_run(c)]];
  uint64_t m = r.plain;
  for (size_t j = 0; j < categorical_.size(); ++j) {
    const Categorical& k = categorical_[j];
    bool in = ((r.ranged >> j) & 1) || regex::in_categories(k.categories, c);
    if (in != k.negated) m |= k.positions;
  }
  return m;
}

uint64_t NativeRegex::chars_mask(Py_UCS4 c) const noexcept {
  return c < kWideFrom ? low_chars_[c] : wide_mask(c);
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

// Whether the interpreter's parser read `text` as the str it holds: a str
// whose class indexes it as str does. The parser reads a pattern's text by
// index only; the `__eq__` and `__hash__` of a subclass at most pick a
// cached pattern of the same class, whose own text is the one read here.
bool read_as_str(PyObject* text) noexcept {
  if (PyUnicode_CheckExact(text)) return true;
  return PyUnicode_Check(text) &&
         PyType_GetSlot(Py_TYPE(text), Py_mp_subscript) == PyType_GetSlot(&PyUnicode_Type, Py_mp_subscript);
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
  if (!read_as_str(text.get()) || PyUnicode_GET_LENGTH(text.get()) > kMaxPatternLength) return 0;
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
