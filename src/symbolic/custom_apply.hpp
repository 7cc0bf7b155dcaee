// The custom-typing hook `custom_apply` of a symbolic container, made for
// one container kind: the state struct `S` (with `node` and `value_spec`),
// where an instance keeps it and its hold, the value-spec class it binds
// and the incompatibility message. An unbound container binds a spec of
// that class with the apply's partial flag; a bound one keeps its spec,
// checks the given one with `is_compatible`, and proceeds only when the
// partial flag changes (over what that spec made, its own apply then runs
// as a check: see `SpecEngine::apply_hooked`). Called by the apply of the
// container's own binding, it keeps the flag that binding stored
// (write_back.hpp). Called by the apply pipeline, the hook records what it
// changes for the pipeline to settle (bind_claim.hpp), and proceeds while
// such a change awaits its check; a node that an operation of another
// thread holds stops it with the mutation-conflict error.
#pragma once
#include <Python.h>

#include <utility>

#include "../args.hpp"
#include "../bind_claim.hpp"
#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../write_back.hpp"
#include "bridge.hpp"
#include "node.hpp"

namespace vn::symbolic {

struct CustomApplyArgs {
  PyObject* path;
  PyObject* value_spec;
  PyObject* allow_partial;
  PyObject* child_transform;
};
inline constexpr Arg<CustomApplyArgs> kCustomApplyArgs[] = {
    {{"path", true}, &CustomApplyArgs::path},
    {{"value_spec", true}, &CustomApplyArgs::value_spec},
    {{"allow_partial", true}, &CustomApplyArgs::allow_partial},
    {{"child_transform", false, "None"}, &CustomApplyArgs::child_transform}};

// The ValueError for a spec incompatible with the bound one: `format`
// filled with both reprs, passed through the host's `message_on_path`
// with `path`. Always nullptr.
PyObject* raise_incompatible(const char* format, PyObject* bound, PyObject* given, PyObject* path) noexcept;

template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*), PyTypeObject* (*SpecType)(),
          const char* const& Incompatible>
struct CustomApply {
  // 1 when the apply proceeds (the partial flag changed, or a change of the
  // running operation awaits its check), 0, or -1.
  static int rebind(PyObject* self, PyObject* bound, PyObject* given, PyObject* path, bool partial, bool own,
                    bind_claim::Change* change) noexcept {
    if (given != Py_None) {
      Ref ok = Ref::steal(call_method(given, Name::is_compatible, bound));
      if (!ok) return -1;
      if (!PyBool_Check(ok.get())) return raise_cast_error(ok.get(), "bool"), -1;
      if (ok.get() == Py_False) return raise_incompatible(Incompatible, bound, given, path), -1;
    }
    bool current = false, pending = false;
    {
      SharedHold h(HoldOf(self), HoldPolicy::Internal);
      if (!h) return -1;
      // Read again: `is_compatible` may have let another thread run.
      const SymNode& node = StateOf(self).node;
      if (bind_claim::vet(node.claim_owner) < 0) return -1;
      current = node.allow_partial;
      pending = node.claim_owner.load(std::memory_order_relaxed) & bind_claim::kUnchecked;
    }
    if (current == partial) return change && pending ? 1 : 0;
    // A flag scope forced to the other flag: the apply goes on under it.
    if (own) return 1;
    ExclusiveHold h(HoldOf(self), HoldPolicy::Internal);
    if (!h) return -1;
    SymNode& node = StateOf(self).node;
    // What a settled node holds is what its bound spec made: the pipeline
    // tells whether that very spec runs the apply (bind_claim.hpp). A hook
    // that user code calls applies nothing: what the node holds stays as
    // made, or as given, as it was.
    bool made = bind_claim::holds_made(node.claim_owner.load(std::memory_order_acquire),
                                       node.claim_stamp.load(std::memory_order_acquire));
    int r = change ? bind_claim::record(*change, StateOf(self).value_spec.get(), node.allow_partial, node.claim(),
                                        !partial)
                   : bind_claim::forget(node.claim(), made ? 0 : bind_claim::kAsGiven);
    if (r < 0) return -1;
    if (change) change->as_made = made;
    node.allow_partial = partial;
    return 1;
  }

  // Binds `given` when it is a spec of the container's kind, with the
  // apply's partial flag (the container's own binding keeps its flag). A
  // hook that user code calls binds without an apply.
  static int bind_first(PyObject* self, PyObject* given, bool partial, bool own,
                        bind_claim::Change* change) noexcept {
    PyTypeObject* spec_type = SpecType();
    if (!spec_type) return -1;
    if (!PyObject_TypeCheck(given, spec_type)) return 0;
    Ref old;
    ExclusiveHold h(HoldOf(self), HoldPolicy::Internal);
    if (!h) return -1;
    S& s = StateOf(self);
    int r = change ? bind_claim::record(*change, s.value_spec.get(), s.node.allow_partial, s.node.claim(), true)
                   : bind_claim::forget(s.node.claim(), bind_claim::kAsGiven);
    if (r < 0) return -1;
    if (change) change->bound = Ref::borrow(given);
    old = std::exchange(s.value_spec, Ref::borrow(given));
    if (!own) s.node.allow_partial = partial;
    return 0;
  }

  static PyObject* run(PyObject* self, CustomApplyArgs& a) {
    int partial = strict_bool_arg("allow_partial", a.allow_partial);
    if (partial < 0) return nullptr;
    bind_claim::Change* change = bind_claim::change_for(self);
    Ref bound;
    {
      SharedHold h(HoldOf(self), HoldPolicy::Internal);
      if (!h) return nullptr;
      // Another thread's operation that awaits its check has the node.
      if (bind_claim::vet(StateOf(self).node.claim_owner) < 0) return nullptr;
      bound = Ref::borrow(StateOf(self).value_spec.get());
      if (change) {
        change->claim = StateOf(self).node.claim();
        change->bound = Ref::borrow(bound.get());
      }
    }
    bool own = write_back::OwnBinding::running(self);
    int proceed = 1;
    if (bound) {
      proceed = rebind(self, bound.get(), a.value_spec, a.path, partial, own, change);
    } else if (bind_first(self, a.value_spec, partial, own, change) < 0) {
      proceed = -1;
    }
    if (proceed < 0) return nullptr;
    if (change) {
      SharedHold h(HoldOf(self), HoldPolicy::Internal);
      if (!h) return nullptr;
      change->node_partial = StateOf(self).node.allow_partial;
    }
    return Py_BuildValue("(OO)", proceed ? Py_True : Py_False, self);
  }
};

}  // namespace vn::symbolic
