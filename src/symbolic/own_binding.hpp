// A container's own binding: `use_value_spec`, which the dict and list
// constructs with a value spec and `__init__` again run too, stores the
// partial flag it is given and applies the spec to the container under the
// effective flag (a flag scope, when forced, else that flag). The
// container's hook, called by that apply, keeps the flag the binding
// stored: a flag scope changes what runs under it, never the flag a
// container's own binding stored. Met as another's value (a parent's field,
// another spec applied over it, a direct `custom_apply` call), the hook
// stores the apply's flag.
#pragma once
#include <Python.h>

namespace vn::symbolic {

// For its lifetime on the calling thread: `node`'s own binding applies a
// spec to it. Scopes nest; the caller keeps the node alive.
class OwnBinding {
 public:
  explicit OwnBinding(PyObject* node) noexcept : node_(node), outer_(innermost()) { innermost() = this; }
  ~OwnBinding() { innermost() = outer_; }
  OwnBinding(const OwnBinding&) = delete;
  OwnBinding& operator=(const OwnBinding&) = delete;

  // Whether a live scope of the calling thread binds `node`.
  static bool running(PyObject* node) noexcept {
    for (const OwnBinding* s = innermost(); s; s = s->outer_) {
      if (s->node_ == node) return true;
    }
    return false;
  }

 private:
  static const OwnBinding*& innermost() noexcept {
    static constinit thread_local const OwnBinding* scope = nullptr;
    return scope;
  }
  PyObject* node_;
  const OwnBinding* outer_;
};

}  // namespace vn::symbolic
