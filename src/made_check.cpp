// The calling thread's check of a made value: whether it is on, the
// receiver a child call of it names, and the interpreter frame it runs in.
#include "made_check.hpp"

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

void Kept::name(PyObject* container, Ref kept, Ref made, Py_ssize_t kept_first, Py_ssize_t made_first) noexcept {
  container_ = container;
  kept_ = kept.release();
  made_ = made.release();
  kept_first_ = kept_first;
  made_first_ = made_first;
  outer_ = t_kept;
  g_kept.fetch_add(1, std::memory_order_relaxed);
  t_kept = this;
}

void Kept::leave() noexcept {
  t_kept = outer_;
  g_kept.fetch_sub(1, std::memory_order_relaxed);
  Py_XDECREF(kept_);
  Py_XDECREF(made_);
}

namespace {

// Whether the private `named` (may be null) holds `value` as the entry at
// `key`, or at the list position `index` (`first`: the position of its
// first element) when `key` is null.
bool holds(PyObject* named, Py_ssize_t first, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
  if (!named) return false;
  if (!key) {
    Py_ssize_t at = index - first;
    return PyList_Check(named) && at >= 0 && at < PyList_GET_SIZE(named) && PyList_GET_ITEM(named, at) == value;
  }
  // An exact str or int key, looked up in an exact private dict, hashes
  // and compares natively: no Python code runs and no error can be set.
  if (!PyDict_CheckExact(named) || !(PyUnicode_CheckExact(key) || PyLong_CheckExact(key))) return false;
  return PyDict_GetItemWithError(named, key) == value;  // borrowed, compared by identity only
}

}  // namespace

Kept::Says Kept::names(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
  for (const Kept* k = t_kept; k; k = k->outer_) {
    if (k->container_ != container) continue;
    if (holds(k->made_, k->made_first_, key, index, value)) return Says::Made;
    return holds(k->kept_, k->kept_first_, key, index, value) ? Says::Kept : Says::Nothing;
  }
  return Says::Nothing;
}

void KeptEntry::look_up(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* value) noexcept {
  Kept::Says says = Kept::names(container, key, index, value);
  if (says == Kept::Says::Kept) check_.emplace();
  passed_over_ = says == Kept::Says::Made;
}

}  // namespace vn::made_check
