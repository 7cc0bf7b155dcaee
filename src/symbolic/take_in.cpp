// The walk of the own binding's apply over one entry at a time, and the
// thread's containers that take entries in.
#include "take_in.hpp"

#include "../bind_claim.hpp"
#include "../flags.hpp"
#include "../typing/value_spec/base.hpp"
#include "../write_back.hpp"
#include "formalize.hpp"

namespace vn::symbolic::take_in {

namespace {

constinit thread_local const Running* t_running = nullptr;

struct Step {
  PyObject* spec;
  PyObject* container;
  PyObject* key;
  typing::value_spec::ApplyOptions opts;
  Ref* out;
};

// The spec's walk over the entry, for the symbolic layer's run of an apply
// over the container: the container itself, or null.
PyObject* run_step(void* arg) noexcept {
  const Step* s = static_cast<const Step*>(arg);
  int r = typing::value_spec::spec_apply_entry(s->spec, s->container, s->key, s->opts, s->out);
  return r < 0 ? nullptr : Py_NewRef(s->container);
}

}  // namespace

int EntryApply::begin(PyObject* container, PyObject* spec, bool wrap, bool own_partial, PyObject* path) noexcept {
  container_ = container;
  spec_ = spec;
  own_partial_ = own_partial;
  effective_partial_ = flags::resolve(flags::kAllowPartial, own_partial);
  path_ = Ref::borrow(path && path != Py_None ? path : nullptr);
  if (!wrap) return 0;
  transform_ = Ref::steal(symbolic_transform(own_partial));
  return transform_ ? 0 : -1;
}

int EntryApply::entry(PyObject* key, Ref* out) noexcept {
  PyObject* transform = transform_.get() == Py_None ? nullptr : transform_.get();
  Step step{spec_, container_, key, {}, out};
  step.opts.child_transform = transform;
  step.opts.root_path = path_.get();
  step.opts.allow_partial = effective_partial_;
  write_back::OwnTransform own(transform_.get(), own_partial_);
  write_back::OwnBinding binding(container_);
  bind_claim::ApplyOver over = bind_claim::apply_over();
  Ref r = Ref::steal(over ? over(container_, run_step, &step) : run_step(&step));
  return r ? 0 : -1;
}

Running::Running(PyObject* container) noexcept : container_(container), outer_(t_running) {
  g_running.fetch_add(1, std::memory_order_relaxed);
  t_running = this;
}

Running::~Running() {
  t_running = outer_;
  g_running.fetch_sub(1, std::memory_order_relaxed);
}

bool running_here(PyObject* container) noexcept {
  for (const Running* r = t_running; r; r = r->outer_) {
    if (r->container_ == container) return true;
  }
  return false;
}

}  // namespace vn::symbolic::take_in
