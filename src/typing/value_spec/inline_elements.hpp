// What a container walk settles itself for one element spec, without the
// spec's (or its field's) apply call: an element its rule accepts (a rule
// that runs no Python code, so that an element it refuses meets the apply
// as if it had never looked), which the apply would return unchanged, and
// an exact int or bool that a plain Float spec turns into its float. An
// element it cannot settle takes the apply, which gives its answer and its
// error. The field's validator, when the walk runs one, is the caller's to
// run on the settled value. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include "../../ref.hpp"
#include "../field.hpp"
#include "elem_rule.hpp"
#include "inline_check.hpp"

namespace vn::typing::value_spec::containers {

// How a walk lets elements be settled.
struct InlineOptions {
  bool allow_containers = false;  // as for elem_rule
  bool inplace = true;            // the walk's apply may hand back containers it is given (when
                                  // not, a container the spec's apply would copy is left to it)
  bool native_only = false;       // only a spec of exactly one of the module's own classes,
                                  // whose apply is no Python code, is passed over
};

class InlineElements {
 public:
  // The answers of `spec` (any object), which the caller holds and which
  // stays the spec the walk applies. 0, or -1.
  int derive(PyObject* spec, const InlineOptions& options) noexcept;
  // The answers of the value spec that the native element field `field`
  // applies, read again whenever that spec changes (user code the walk
  // runs may replace it). Another object settles nothing. 0, or -1.
  int follow(PyObject* field, const InlineOptions& options) noexcept;

  // 1 with `out` set to what the spec's apply returns for `item` (the item
  // itself, or the new float), 0 when the apply is to run, or -1.
  [[gnu::always_inline]] int settle(PyObject* item, Ref& out) noexcept {
    // Answers that settle nothing stay so: a spec that replaces them
    // meanwhile only goes without the shortcut.
    if (idle_) return 0;
    if (field_) {
      int current = refresh();
      if (current <= 0) return current;
    }
    if (rule_.kind != ElemRule::Kind::NoRule) {
      int m = rule_.matches(item);
      if (m != 0) {
        if (m > 0) out = Ref::borrow(item);
        return m;
      }
    } else if (!widens_) {
      idle_ = true;
      return 0;
    }
    return widens_ ? widen_int(item, bounds_, out) : 0;
  }

 private:
  // The followed field's spec as it is now: 1 with the answers for it, 0
  // when it cannot be read in place (the apply then runs), -1.
  [[gnu::always_inline]] int refresh() noexcept {
    PyObject* now = field::native_value_spec(field_);
    if (!now) return 0;
    if (now == followed_.get()) return 1;
    return follow_anew();
  }
  // The field's spec changed: taken with a reference of its own (the read
  // in place keeps none), under a hold that a writer turns into "cannot be
  // read in place". 1, 0 or -1 as `refresh`.
  [[gnu::noinline]] int follow_anew() noexcept {
    {
      SharedHold h(field::as_field(field_)->hold, HoldPolicy::Silent);
      if (!h) return 0;
      followed_ = Ref::borrow(field::as_field(field_)->state.value_spec.get());
    }
    if (!followed_) return 0;
    return derive(followed_.get(), options_) < 0 ? -1 : 1;
  }

  ElemRule rule_;
  InlineCheck bounds_;  // the Float's bounds, when it widens
  bool widens_ = false;
  bool idle_ = false;  // the answers settle nothing
  InlineOptions options_;
  PyObject* field_ = nullptr;  // the followed field (borrowed from the caller)
  Ref followed_;               // its spec the answers are for, held against reuse
};

}  // namespace vn::typing::value_spec::containers
