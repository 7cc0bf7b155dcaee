// The calling thread's check of a made value: whether it is on, the
// receiver a child call of it names, and the interpreter frame it runs in.
#include "made_check.hpp"

#include <functional>
#include <new>
#include <utility>

namespace vn::made_check {

namespace {

struct State {
  bool on = false;
  PyObject* expected = nullptr;  // borrowed, compared by identity only
  const void* frame = nullptr;   // compared by identity only
};

constinit thread_local State t_state{};
constinit thread_local const Kept* t_kept = nullptr;

// The interpreter frame running on this thread: native code keeps the
// frame of the Python code that called it, and Python code runs in frames
// of its own.
const void* current_frame() noexcept {
  PyThreadState* ts = PyThreadState_GetUnchecked();
  return ts ? static_cast<const void*>(ts->current_frame) : nullptr;
}

}  // namespace

bool active_here() noexcept {
  const State& s = t_state;
  return s.on && s.frame == current_frame();
}

void Saved::save() noexcept {
  const State& s = t_state;
  saved_ = true;
  on_ = s.on;
  expected_ = s.expected;
  frame_ = s.frame;
}

void Saved::put_back() noexcept { t_state = State{on_, expected_, frame_}; }

Scope::Scope() noexcept {
  save();
  g_checks.fetch_add(1, std::memory_order_relaxed);
  t_state = State{true, nullptr, current_frame()};
}

Scope::~Scope() { g_checks.fetch_sub(1, std::memory_order_relaxed); }

void Child::name(PyObject* receiver) noexcept {
  State& s = t_state;
  if (!s.on || s.frame != current_frame()) return;
  save();
  s.expected = receiver;
}

void ApplyEntry::enter(PyObject* self) noexcept {
  State& s = t_state;
  if (!s.on) return;
  save();
  // The receiver a child call named goes on within the check, in the frame
  // it is entered in; an apply that other code starts runs as anywhere.
  if (s.expected == self) {
    s.frame = current_frame();
  } else {
    s.on = false;
  }
  s.expected = nullptr;
}

void Kept::link(PyObject* container) noexcept {
  container_ = container;
  kept_ = made_ = nullptr;
  kept_first_ = made_first_ = 0;
  kept_table_ = made_table_ = nullptr;
  outer_ = t_kept;
  g_kept.fetch_add(1, std::memory_order_relaxed);
  t_kept = this;
}

void Kept::name(PyObject* container, Ref kept, Ref made, Py_ssize_t kept_first, Py_ssize_t made_first) noexcept {
  link(container);
  kept_ = kept.release();
  made_ = made.release();
  kept_first_ = kept_first;
  made_first_ = made_first;
}

void Kept::name(PyObject* container, const EntryTable* kept, const EntryTable* made) noexcept {
  link(container);
  kept_table_ = kept;
  made_table_ = made;
}

void Kept::leave() noexcept {
  t_kept = outer_;
  g_kept.fetch_sub(1, std::memory_order_relaxed);
  Py_XDECREF(kept_);
  Py_XDECREF(made_);
}

namespace {

// The class whose content a key is compared by: str or int (a subclass
// counts as its base), else null.
PyTypeObject* content_class(PyObject* key) noexcept {
  if (PyUnicode_Check(key)) return &PyUnicode_Type;
  if (PyLong_Check(key)) return &PyLong_Type;
  return nullptr;
}

// The key's hash by its content (its base class's own hash, which reads
// the text or number natively), or by its identity.
size_t content_hash(PyObject* key) noexcept {
  PyTypeObject* base = content_class(key);
  if (!base) return std::hash<const void*>()(key);
  return static_cast<size_t>(base->tp_hash(key));
}

// Whether two keys are the same by content, compared by their base
// class's own comparison, which runs no Python code; else by identity.
bool same_key(PyObject* a, PyObject* b) noexcept {
  if (a == b) return true;
  PyTypeObject* base = content_class(a);
  if (!base || base != content_class(b)) return false;
  PyObject* eq = base->tp_richcompare(a, b, Py_EQ);  // Py_True or Py_False, both immortal
  if (!eq) {
    PyErr_Clear();
    return false;
  }
  bool same = eq == Py_True;
  Py_DECREF(eq);
  return same;
}

size_t entry_hash(PyObject* key, PyObject* value) noexcept {
  return content_hash(key) * 1000003u ^ std::hash<const void*>()(value);
}

// Whether the private `named` (may be null) holds `value` at the list
// position `index` (`first`: the position of its first element).
bool holds_at(PyObject* named, Py_ssize_t first, Py_ssize_t index, PyObject* value) noexcept {
  if (!named) return false;
  Py_ssize_t at = index - first;
  return PyList_Check(named) && at >= 0 && at < PyList_GET_SIZE(named) && PyList_GET_ITEM(named, at) == value;
}

}  // namespace

bool EntryTable::Same::operator()(const Entry& a, const Entry& b) const noexcept {
  return a.value == b.value && same_key(a.key, b.key);
}

int EntryTable::add(PyObject* key, PyObject* value) noexcept {
  try {
    if (held_.capacity() - held_.size() < 2) held_.reserve(held_.capacity() < 8 ? 8 : held_.capacity() * 2);
    entries_.insert(Entry{key, value, entry_hash(key, value)});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  // The room is there: neither push allocates.
  held_.push_back(Ref::borrow(key));
  held_.push_back(Ref::borrow(value));
  return 0;
}

bool EntryTable::holds(PyObject* key, PyObject* value) const noexcept {
  return !entries_.empty() && entries_.count(Entry{key, value, entry_hash(key, value)}) > 0;
}

Kept::Says Kept::names(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
  for (const Kept* k = t_kept; k; k = k->outer_) {
    if (k->container_ != container) continue;
    if (!key) {
      if (holds_at(k->made_, k->made_first_, index, value)) return Says::Made;
      return holds_at(k->kept_, k->kept_first_, index, value) ? Says::Kept : Says::Nothing;
    }
    if (k->made_table_ && k->made_table_->holds(key, value)) return Says::Made;
    return k->kept_table_ && k->kept_table_->holds(key, value) ? Says::Kept : Says::Nothing;
  }
  return Says::Nothing;
}

void KeptEntry::look_up(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
  Kept::Says says = Kept::names(container, key, index, value);
  if (says == Kept::Says::Kept) check_.emplace();
  passed_over_ = says == Kept::Says::Made;
}

}  // namespace vn::made_check
