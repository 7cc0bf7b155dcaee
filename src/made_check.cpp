// The calling thread's check of a made value: whether it is on, the
// receiver a child call of it names, and the interpreter frame it runs in.
#include "made_check.hpp"

namespace vn::made_check {

namespace {

struct State {
  bool on = false;
  PyObject* expected = nullptr;  // borrowed, compared by identity only
  const void* frame = nullptr;   // compared by identity only
};

constinit thread_local State t_state{};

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

Scope::Scope() noexcept : saved_{t_state.on, t_state.expected, t_state.frame} {
  g_checks.fetch_add(1, std::memory_order_relaxed);
  t_state = State{true, nullptr, current_frame()};
}

Scope::~Scope() {
  t_state = State{saved_.on, saved_.expected, saved_.frame};
  g_checks.fetch_sub(1, std::memory_order_relaxed);
}

void Child::name(PyObject* receiver) noexcept {
  State& s = t_state;
  if (!s.on || s.frame != current_frame()) return;
  named_ = true;
  outer_ = s.expected;
  s.expected = receiver;
}

void Child::unname() noexcept { t_state.expected = outer_; }

void ApplyEntry::enter(PyObject* self) noexcept {
  State& s = t_state;
  if (!s.on) return;
  entered_ = true;
  on_ = s.on;
  expected_ = s.expected;
  frame_ = s.frame;
  // The receiver a child call named goes on within the check, in the frame
  // it is entered in; an apply that other code starts runs as anywhere.
  if (s.expected == self) {
    s.frame = current_frame();
  } else {
    s.on = false;
  }
  s.expected = nullptr;
}

void ApplyEntry::leave() noexcept { t_state = State{on_, expected_, frame_}; }

}  // namespace vn::made_check
