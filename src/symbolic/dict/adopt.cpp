// SymDict's entry onto child adoption, `_assign_child`.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../adopt.hpp"
#include "../give_back.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// The dict's side of an adoption, read under one shared hold.
struct Side {
  bool tree;
  // Each may be empty except `path`, where `read_side` puts None for a dict without one.
  Ref path, own_assign, spec;
};

// Owned references are taken under a single hold, so the fields agree with each other and stay
// alive after the hold ends, even if another thread rebinds the dict.
int read_side(PyObject* d, Side& out) noexcept {
  SharedHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  const SymDictState& s = state(d);
  out.tree = s.enable_topo;
  out.path = Ref::borrow(s.node.topo_path ? s.node.topo_path.get() : Py_None);
  out.own_assign = Ref::borrow(s.assign.get());
  out.spec = Ref::borrow(s.value_spec.get());
  return 0;
}

struct AssignArgs {
  PyObject* key;
  PyObject* value;
  PyObject* seen;
};
constexpr Arg<AssignArgs> kAssignArgs[] = {{{"key", true}, &AssignArgs::key},
                                           {{"value", true}, &AssignArgs::value},
                                           {{"seen", false, "None", true}, &AssignArgs::seen}};
constexpr Entry<AssignArgs> kAssign{"SymDict._assign_child", kAssignArgs, 3};

PyObject* assign_child_entry(PyObject* self, AssignArgs& a) {
  // An omitted `seen` (null) passes; a set subclass is accepted, a frozenset is refused.
  if (a.seen && !PySet_Check(a.seen)) return raise_arg_cast_error("seen", a.seen, "set");
  return assign_child(self, a.key, a.value, a.seen, adopt::Place{adopt::holds_at_key, self});
}

PyMethodDef kMethods[] = {
    method_def<AssignArgs, kAssign, assign_child_entry>("_assign_child", 0, "$self",
                                                        "Adopt `value` as the child under `key`."),
};

}  // namespace

std::span<const PyMethodDef> adopt_methods() noexcept { return kMethods; }

// Returns the adopted child or null with the error set; nothing here stores it under `key`.
PyObject* assign_child(PyObject* d, PyObject* key, PyObject* value, PyObject* seen,
                       const adopt::Place& place) noexcept {
  Side side;
  if (read_side(d, side) < 0) return nullptr;
  Ref parent = Ref::steal(topo_parent_for_children(d));
  if (!parent) return nullptr;
  Ref schema, policy;
  if (lenient_schema(side.spec.get(), schema) < 0) return nullptr;
  // The policy is chosen from the field for `key` in the spec's schema and the dict's own assign
  // setting.
  if (adopt::field_assign(schema.get(), key, side.own_assign.get(), policy) < 0) return nullptr;
  // The adopter gets raw pointers, so `side`, `parent` and `policy` must outlive the call below.
  // The `false` is the skip-parent-link slot, which the pass-through construct fills from its
  // settings.
  adopt::Adopter a{side.tree, side.path.get(), d, parent.get(), seen, false, policy.get(), &place};
  return adopt::assign_child_impl(key, Ref::borrow(value), a);
}

}  // namespace vn::symbolic::sym_dict
