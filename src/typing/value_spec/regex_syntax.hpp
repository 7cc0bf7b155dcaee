// The syntax tree of the regular expressions the native matcher takes: a
// conservative subset of the interpreter's `re` syntax for str patterns with
// no flags beyond the default Unicode one. Literals, `.`, character classes
// (ranges, negation, `\d \w \s` and their complements), groups (plain,
// non-capturing, named), alternation and the quantifiers `* + ? {m} {m,}
// {,n} {m,n}` (greedy or lazy). `^` and `\A` only open a top-level branch;
// `$`, `\Z` and `\z` only close one. Anything else is declined, never guessed.
#pragma once
#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vn::typing::value_spec::regex {

inline constexpr uint32_t kUnbounded = UINT32_MAX;
inline constexpr Py_UCS4 kMaxCodePoint = 0x10FFFF;

// The Unicode categories of `\d \D \w \W \s \S`, as bits.
enum Category : uint8_t {
  kDigit = 1, kNotDigit = 2, kWord = 4, kNotWord = 8, kSpace = 16, kNotSpace = 32
};

// Whether `c` is in one of the categories of `categories`.
bool in_categories(uint8_t categories, Py_UCS4 c) noexcept;

// A set of code points: a literal, `.`, a bracketed class or a category escape.
struct CharClass {
  std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;  // inclusive; sorted and apart once parsed
  uint8_t categories = 0;
  bool negated = false;

  // Whether `c` is in one of the ranges, by a search of the sorted ranges.
  bool in_ranges(Py_UCS4 c) const noexcept;
  bool contains(Py_UCS4 c) const noexcept;
  // Sorts the ranges and merges those that overlap or touch.
  void normalize();
};

struct Node {
  enum class Op : uint8_t { Empty, Chars, Concat, Alt, Repeat };
  Op op = Op::Empty;
  uint32_t chars = 0;             // Chars: index into Syntax::classes
  uint32_t min = 0, max = 0;      // Repeat; max may be kUnbounded
  std::vector<Node> kids;         // Concat, Alt: the items; Repeat: the body
};

// What a top-level branch demands of the position where it ends.
enum class End : uint8_t { Free, Dollar, StringEnd };
inline constexpr int kEndKinds = 3;

struct Branch {
  Node body;
  End end = End::Free;
};

struct Syntax {
  std::vector<CharClass> classes;
  std::vector<Branch> branches;
};

// Parses a pattern's text. True with `out` filled; false when the text is
// outside the subset. Throws std::bad_alloc.
bool parse(const std::vector<Py_UCS4>& text, Syntax& out);

}  // namespace vn::typing::value_spec::regex
