// The native matcher of a Str spec's pattern: for the patterns of the
// subset in regex_syntax.hpp, whether the interpreter's `Pattern.match`
// would find a match at the start of a str, told in time linear in the
// str's length and without running any Python code. Built once per
// pattern; a pattern outside the subset has no matcher and keeps the
// interpreter's call. Its answer stands for a refusal as well as for an
// acceptance: a refused str is never matched again by the interpreter,
// whose backtracking can take time exponential in the str's length.
// Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "regex_syntax.hpp"

namespace vn::typing::value_spec {

// A position automaton over at most 64 character positions: the set of
// positions a prefix of the str can end on is one machine word. Positions
// are numbered left to right, so most follow the one before: that part of
// a step is one shift, and the rest is read a byte of the set at a time.
class NativeRegex {
 public:
  static constexpr int kMaxPositions = 64;

  // Whether `Pattern.match(value)` finds a match. `value` must be a str,
  // exact or of a subclass: the interpreter's matcher reads the code points
  // in place as this one does, without calling any method of the value.
  bool match(PyObject* value) const noexcept;

  // The automaton of a parsed pattern: false when it needs more positions
  // than a word holds. Throws std::bad_alloc.
  bool build(const regex::Syntax& syntax);

 private:
  // What the code points of one run (from 256 up) read: the positions of
  // the classes without a category, and the classes with one whose ranges
  // hold them (a bit per entry of `categorical_`).
  struct WideRun {
    uint64_t plain = 0, ranged = 0;
    bool operator==(const WideRun&) const = default;
  };
  // A class with a category, tested per code point from 256 up.
  struct Categorical {
    uint64_t positions;
    uint8_t categories;
    bool negated;
  };

  template <class C>
  bool run(const C* s, Py_ssize_t n) const noexcept;
  uint64_t chars_mask(Py_UCS4 c) const noexcept;
  uint64_t wide_mask(Py_UCS4 c) const noexcept;
  size_t wide_run(Py_UCS4 c) const noexcept;
  uint64_t step(uint64_t from) const noexcept;
  void fill_low_chars(const std::vector<regex::CharClass>& classes) noexcept;
  void fill_wide(const std::vector<regex::CharClass>& classes);
  WideRun wide_run_at(const std::vector<regex::CharClass>& classes, Py_UCS4 c) const noexcept;
  void fill_wide_blocks();
  void fill_follow_bytes();
  bool ends_at(uint64_t at, Py_ssize_t pos, Py_ssize_t n, bool newline_last) const noexcept;

  std::vector<uint64_t> class_positions_;   // per class: the positions reading it
  std::array<uint64_t, kMaxPositions> follow_{};  // per position: the positions that may come next
  uint64_t chained_ = 0;    // the positions followed by the next one
  uint64_t irregular_ = 0;  // the positions with other followers
  std::vector<std::array<uint64_t, 256>> follow_bytes_;  // per byte of a set: its other followers
  std::array<uint64_t, 256> low_chars_{};   // per code point below 256: the positions reading it
  // Code points from 256 up, cut into runs wherever a class's range starts
  // or ends: a code point's run is found among the few starts of its block
  // of 256, so the cost of a class test does not grow with the class.
  std::vector<Py_UCS4> wide_starts_;     // per run: its first code point, ascending from 256
  std::vector<uint16_t> wide_kinds_;     // per run: its entry in `wide_runs_`
  std::vector<WideRun> wide_runs_;       // the distinct runs
  std::vector<uint32_t> wide_blocks_;    // per block of 256: the run of its first code point (many runs only)
  std::vector<Categorical> categorical_;
  std::array<uint64_t, regex::kEndKinds> last_{};
  std::array<bool, regex::kEndKinds> empty_{};  // whether a branch of that end kind matches ""
  uint64_t first_ = 0;
  int positions_ = 0;

  friend class RegexBuilder;
};

// re.Pattern (borrowed), read once; nullptr with the error set.
PyObject* pattern_type() noexcept;

// The matcher of a compiled pattern: 0 with `out` set, or left empty when
// the pattern is not exactly an re.Pattern over a str with only the default
// flags, or falls outside the subset; -1 with the error set (MemoryError).
int native_regex_of(PyObject* pattern, std::shared_ptr<const NativeRegex>& out) noexcept;

// Whether `pattern.match(value)` finds a match, by calling it: 1, 0, or -1
// with the error set.
int call_pattern_match(PyObject* pattern, PyObject* value) noexcept;

// Whether `pattern.match(value)` finds a match: a str is told by `matcher`
// when the pattern has one, whatever the answer; any other value, or a
// pattern without a matcher, calls the pattern's own `match`. 1, 0, or -1
// with the error set.
inline int pattern_matches(PyObject* pattern, const NativeRegex* matcher, PyObject* value) noexcept {
  if (matcher && (PyUnicode_CheckExact(value) || PyUnicode_Check(value))) return matcher->match(value);
  return call_pattern_match(pattern, value);
}

}  // namespace vn::typing::value_spec
