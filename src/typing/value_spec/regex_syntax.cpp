// The parser of the native matcher's pattern subset, read exactly as the
// interpreter's `re` parser reads the same text; a construct it would read
// differently, warn about or refuse is declined.
#include "regex_syntax.hpp"

#include <algorithm>
#include <iterator>

namespace vn::typing::value_spec::regex {

namespace {

constexpr int kMaxDepth = 64;       // nested groups
constexpr uint32_t kMaxCount = 1000; // a repeat count

bool is_ascii_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_letter(Py_UCS4 c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(Py_UCS4 c) noexcept {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_word(Py_UCS4 c) noexcept { return Py_UNICODE_ISALNUM(c) || c == '_'; }

// One item of an escape or a class: a code point or a category.
struct Atom {
  bool is_category = false;
  Py_UCS4 code = 0;
  uint8_t category = 0;
};

class Parser {
 public:
  Parser(const std::vector<Py_UCS4>& s, Syntax& out) : s_(s), out_(out) {}

  bool top() {
    for (;;) {
      Branch b;
      while (at('^') || at_escape('A')) i_ += at('^') ? 1 : 2;
      if (!sequence(b.body, &b.end)) return false;
      out_.branches.push_back(std::move(b));
      if (i_ == s_.size()) return true;
      if (!at('|')) return false;
      ++i_;
    }
  }

 private:
  bool at(Py_UCS4 c) const noexcept { return i_ < s_.size() && s_[i_] == c; }
  bool at_escape(Py_UCS4 c) const noexcept { return at('\\') && i_ + 1 < s_.size() && s_[i_ + 1] == c; }
  bool at_quantifier() const noexcept { return at('*') || at('+') || at('?') || at('{'); }

  uint32_t add_class(CharClass c) {
    c.normalize();
    out_.classes.push_back(std::move(c));
    return static_cast<uint32_t>(out_.classes.size() - 1);
  }
  Node chars(CharClass c) {
    Node n;
    n.op = Node::Op::Chars;
    n.chars = add_class(std::move(c));
    return n;
  }
  static CharClass of_atom(const Atom& a) {
    CharClass c;
    if (a.is_category) c.categories = a.category;
    else c.ranges.emplace_back(a.code, a.code);
    return c;
  }

  // Items up to `|`, `)` or the end. `end` is non-null only for a
  // top-level branch, the one place an end anchor may stand (last).
  bool sequence(Node& out, End* end) {
    out.op = Node::Op::Concat;
    bool repeatable = false;
    while (i_ < s_.size() && !at('|') && !at(')')) {
      if (at('$') || at_escape('Z') || at_escape('z')) {
        if (!end) return false;
        *end = at('$') ? End::Dollar : End::StringEnd;
        i_ += at('$') ? 1 : 2;
        return i_ == s_.size() || at('|');
      }
      if (at_quantifier()) {
        if (!repeatable || !quantifier(out.kids.back())) return false;
        repeatable = false;
        continue;
      }
      Node item;
      if (!atom(item)) return false;
      out.kids.push_back(std::move(item));
      repeatable = true;
    }
    return !(end && at(')'));
  }

  bool atom(Node& out) {
    Py_UCS4 c = s_[i_++];
    switch (c) {
      case '(': return group(out);
      case '[': return bracket(out);
      case '^': return false;
      case '.': {
        CharClass dot;
        dot.negated = true;
        dot.ranges.emplace_back('\n', '\n');
        out = chars(std::move(dot));
        return true;
      }
      case '\\': {
        Atom a;
        if (!escape(false, a)) return false;
        out = chars(of_atom(a));
        return true;
      }
      default:
        out = chars(of_atom(Atom{false, c, 0}));
        return true;
    }
  }

  // After `(`: a plain, non-capturing or named group and its alternatives.
  bool group(Node& out) {
    if (++depth_ > kMaxDepth) return false;
    if (at('?')) {
      ++i_;
      if (at(':')) {
        ++i_;
      } else if (at('P') && i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
        i_ += 2;
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '>' && s_[i_] != ')') ++i_;
        if (!at('>') || i_ == start) return false;
        ++i_;
      } else {
        return false;
      }
    }
    out.op = Node::Op::Alt;
    for (;;) {
      Node seq;
      if (!sequence(seq, nullptr)) return false;
      out.kids.push_back(std::move(seq));
      if (at(')')) break;
      if (!at('|')) return false;
      ++i_;
    }
    ++i_;
    --depth_;
    return true;
  }

  // Digits of a count; false past the largest count taken.
  bool count(uint32_t& v, bool& any) {
    v = 0;
    any = false;
    while (i_ < s_.size() && is_ascii_digit(s_[i_])) {
      v = v * 10 + (s_[i_++] - '0');
      any = true;
      if (v > kMaxCount) return false;
    }
    return true;
  }

  // A quantifier on `item`; a lazy one matches the same strings. A
  // possessive one, or a `{` the interpreter would read as a literal, is
  // declined.
  bool quantifier(Node& item) {
    uint32_t lo = 0, hi = kUnbounded;
    Py_UCS4 c = s_[i_++];
    if (c == '+') lo = 1;
    else if (c == '?') hi = 1;
    else if (c == '{') {
      bool lo_any = false, hi_any = false;
      if (!count(lo, lo_any)) return false;
      if (at(',')) {
        ++i_;
        if (!count(hi, hi_any)) return false;
        if (!hi_any) hi = kUnbounded;
      } else {
        hi = lo;
        hi_any = lo_any;
      }
      if (!at('}') || (!lo_any && !hi_any) || hi < lo) return false;
      ++i_;
    }
    if (at('+')) return false;
    if (at('?')) ++i_;
    Node r;
    r.op = Node::Op::Repeat;
    r.min = lo;
    r.max = hi;
    r.kids.push_back(std::move(item));
    item = std::move(r);
    return true;
  }

  // `\x..`, `\u....` or `\U........`: exactly `digits` hex digits.
  bool hex_escape(int digits, Atom& out) {
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = i_ < s_.size() ? hex_value(s_[i_]) : -1;
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
      ++i_;
    }
    if (v > 0x10FFFF) return false;
    out = Atom{false, v, 0};
    return true;
  }

  // After `\`, in a class or outside one. Anchors, backreferences, octal
  // and named escapes are declined.
  bool escape(bool in_class, Atom& out) {
    if (i_ >= s_.size()) return false;
    Py_UCS4 c = s_[i_++];
    switch (c) {
      case 'd': out = Atom{true, 0, kDigit}; return true;
      case 'D': out = Atom{true, 0, kNotDigit}; return true;
      case 'w': out = Atom{true, 0, kWord}; return true;
      case 'W': out = Atom{true, 0, kNotWord}; return true;
      case 's': out = Atom{true, 0, kSpace}; return true;
      case 'S': out = Atom{true, 0, kNotSpace}; return true;
      case 'a': out = Atom{false, 0x07, 0}; return true;
      case 'f': out = Atom{false, 0x0C, 0}; return true;
      case 'n': out = Atom{false, '\n', 0}; return true;
      case 'r': out = Atom{false, '\r', 0}; return true;
      case 't': out = Atom{false, '\t', 0}; return true;
      case 'v': out = Atom{false, 0x0B, 0}; return true;
      case 'b':
        if (!in_class) return false;
        out = Atom{false, 0x08, 0};
        return true;
      case 'x': return hex_escape(2, out);
      case 'u': return hex_escape(4, out);
      case 'U': return hex_escape(8, out);
      default:
        if (is_ascii_letter(c) || is_ascii_digit(c)) return false;
        out = Atom{false, c, 0};
        return true;
    }
  }

  // One class member read where the interpreter reads one: an escape or a
  // code point. Anything it warns about (a possible nested set, a doubled
  // set operator) is declined.
  bool class_member(bool first, Atom& out) {
    Py_UCS4 c = s_[i_++];
    if (c == '\\') return escape(true, out);
    if (c == '[') return false;
    if (!first && (c == '-' || c == '&' || c == '~' || c == '|') && at(c)) return false;
    out = Atom{false, c, 0};
    return true;
  }

  // After `[`: members and ranges up to the closing `]`, which stands for
  // itself when it comes first.
  bool bracket(Node& out) {
    CharClass cls;
    if (at('^')) {
      cls.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (i_ >= s_.size()) return false;
      if (at(']') && !first) {
        ++i_;
        break;
      }
      Atom lo;
      if (!class_member(first, lo)) return false;
      first = false;
      if (!at('-')) {
        add_member(cls, lo);
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      if (at(']')) {
        ++i_;
        add_member(cls, lo);
        add_member(cls, Atom{false, '-', 0});
        break;
      }
      if (at('-')) return false;
      Atom hi;
      if (!class_member(false, hi) || lo.is_category || hi.is_category || hi.code < lo.code) return false;
      cls.ranges.emplace_back(lo.code, hi.code);
    }
    out = chars(std::move(cls));
    return true;
  }

  static void add_member(CharClass& cls, const Atom& a) {
    if (a.is_category) cls.categories |= a.category;
    else cls.ranges.emplace_back(a.code, a.code);
  }

  const std::vector<Py_UCS4>& s_;
  Syntax& out_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

bool in_categories(uint8_t categories, Py_UCS4 c) noexcept {
  if (!categories) return false;
  bool digit = Py_UNICODE_ISDECIMAL(c), word = is_word(c), space = Py_UNICODE_ISSPACE(c);
  return ((categories & kDigit) && digit) || ((categories & kNotDigit) && !digit) ||
         ((categories & kWord) && word) || ((categories & kNotWord) && !word) ||
         ((categories & kSpace) && space) || ((categories & kNotSpace) && !space);
}

bool CharClass::in_ranges(Py_UCS4 c) const noexcept {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](Py_UCS4 v, const std::pair<Py_UCS4, Py_UCS4>& r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->second;
}

bool CharClass::contains(Py_UCS4 c) const noexcept {
  return (in_ranges(c) || in_categories(categories, c)) != negated;
}

void CharClass::normalize() {
  std::sort(ranges.begin(), ranges.end());
  size_t kept = 0;
  for (const auto& r : ranges) {
    if (kept && r.first <= ranges[kept - 1].second + 1) {
      ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
      continue;
    }
    ranges[kept++] = r;
  }
  ranges.resize(kept);
}

bool parse(const std::vector<Py_UCS4>& text, Syntax& out) {
  out = Syntax{};
  return Parser(text, out).top();
}

}  // namespace vn::typing::value_spec::regex
