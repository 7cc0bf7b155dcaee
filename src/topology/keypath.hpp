// KeyPath: the immutable sequence of keys that addresses a node, and the
// native entries other subsystems use to build and compare paths cheaply.
#pragma once
#include <Python.h>

#include <span>

#include "../hold.hpp"
#include "../ref.hpp"
#include "key.hpp"

namespace vn::topology {

inline constexpr const char* kKeyPathSerializationKey = "vorn.topology.KeyPath";

// The keys live inline after the fixed part (depth() of them), so a path is
// one allocation. Build paths with PathBuilder. The fixed part is two words
// after the object header: the key count shares a word with the hold, and
// whether any key is an Other key is the count's low bit.
struct KeyPath {
  PyObject_HEAD
  HoldCounter hold;
  uint32_t depth_other;  // depth << 1 | has_other
  Ref text;              // the path text, filled on first demand and never cleared

  // The most keys a path holds.
  static constexpr size_t kMaxDepth = UINT32_MAX >> 1;

  std::span<const Key> keys() const noexcept { return {reinterpret_cast<const Key*>(this + 1), depth()}; }
  size_t depth() const noexcept { return depth_other >> 1; }
  // Whether any key is an Other key (reading it may run Python code).
  bool has_other() const noexcept { return depth_other & 1u; }

  static PyTypeObject* type() noexcept;
  static bool check(PyObject* o) noexcept { return Py_IS_TYPE(o, type()); }
  static KeyPath* cast(PyObject* o) noexcept { return reinterpret_cast<KeyPath*>(o); }

  // A new path holding a copy of `keys` (new reference).
  static PyObject* make(std::span<const Key> keys) noexcept;
  // A KeyPath (the same object), a str (parsed when empty or holding . [ ]),
  // or an int; anything else is ValueError "... is not a valid KeyPath equivalence.".
  static PyObject* from_value_inner(PyObject* value) noexcept;

  // Path text (path_text.cpp).
  // Appends the keys scanned from `text` (a str that encodes as UTF-8).
  static bool scan(PyObject* text, class PathBuilder& out) noexcept;
  // Appends the key for text[start, end), a plain or a bracketed segment.
  static bool append_key(PathBuilder& out, PyObject* text, Py_ssize_t start, Py_ssize_t end,
                         bool bracketed) noexcept;
  // The parent's keys followed by the keys of `path_str` (new path).
  static PyObject* parse(PyObject* path_str, KeyPath* parent) noexcept;
  // The text of the keys (new str).
  static PyObject* render_keys(std::span<const Key> keys, bool preserve_complex_keys) noexcept;
  // The cached path text (new str). The caller must not hold the path: the
  // first call stores the text under an exclusive hold (a read on another
  // thread leaves it unstored for now).
  static PyObject* cached_path(KeyPath* p, HoldPolicy policy = HoldPolicy::Internal) noexcept;
};

static_assert(sizeof(KeyPath) % alignof(Key) == 0, "keys follow the fixed part");
static_assert(sizeof(KeyPath) == sizeof(PyObject) + 2 * sizeof(void*), "the fixed part is two words");

// Collects keys straight into the memory of a new path.
class PathBuilder {
 public:
  // The memory is taken on first use, so a builder that learns its size
  // later (from a cached scan) allocates once.
  explicit PathBuilder(size_t capacity = 0) noexcept {
    if (capacity) grow(capacity);
  }
  PathBuilder(const PathBuilder&) = delete;
  PathBuilder& operator=(const PathBuilder&) = delete;
  ~PathBuilder();

  // Make room for `extra` more keys; false with MemoryError.
  bool reserve(size_t extra) noexcept { return n_ + extra <= cap_ || grow(n_ + extra); }
  // Takes the key; false when it is empty (its error is set) or memory runs out.
  bool push(Key k) noexcept;
  bool append(std::span<const Key> keys) noexcept;
  // Moves the keys in, leaving them empty.
  bool take(std::span<Key> keys) noexcept;
  size_t size() const noexcept { return n_; }
  // The new path, with no cached text; the builder is empty afterwards.
  PyObject* finish() noexcept;

 private:
  bool grow(size_t capacity) noexcept;
  Key* data() noexcept { return reinterpret_cast<Key*>(mem_ + sizeof(KeyPath)); }
  char* mem_ = nullptr;
  size_t n_ = 0, cap_ = 0;
  bool failed_ = false;
};

// A hold for reading a path's keys. Python code runs while keys are read only
// through Other keys (their comparison, str, hash or copy); without one, a
// light hold (no writer holds the path) is the same as holding it, and avoids
// two atomic writes on every hot-path read. The shared holds a thread takes
// are linked per thread, so a conflict can tell re-entry by the holding
// thread from a reader on another thread.
class PathRead : public Hold {
 public:
  PathRead(KeyPath* p, HoldPolicy policy) noexcept
      : Hold(p->hold, p->has_other() ? HoldMode::Shared : HoldMode::Light, policy) {
    if (p->has_other() && *this) {
      held_ = p;
      link();
    }
  }
  ~PathRead() {
    if (held_) unlink();
  }

  // Whether the calling thread reads `p` through a PathRead now.
  static bool held_by_this_thread(const KeyPath* p) noexcept;

 private:
  void link() noexcept;
  void unlink() noexcept;
  KeyPath* held_ = nullptr;
  PathRead* next_ = nullptr;  // the thread's previous hold
};

// KeyPath(key, parent) for native callers; a scalar key under a KeyPath or
// absent parent is built without calling into Python. `parent` may be null.
PyObject* child_key_path(PyObject* key, PyObject* parent) noexcept;

enum class PathEq { Error = -1, Unequal = 0, Equal = 1, Undecided = 2 };
// Key-wise equality of two paths; Undecided when either is not a KeyPath.
PathEq keypaths_eq(PyObject* a, PyObject* b) noexcept;
// Whether `path` equals child_key_path(key, parent), compared as
// keypaths_eq compares, without building that path; Undecided when either
// path is not a KeyPath (an absent parent counts as the root) or the key is
// None, a list or a tuple.
PathEq is_child_key_path(PyObject* path, PyObject* key, PyObject* parent) noexcept;
// Whether `path` is the child path of some key under `parent`: Equal with
// that key's object in `last`, Unequal, or Undecided as above.
PathEq child_key_of(PyObject* path, PyObject* parent, Ref& last) noexcept;

// The empty path (new reference).
inline PyObject* root_key_path() noexcept { return PathBuilder().finish(); }

}  // namespace vn::topology
