// What runs once an object's fields are stored: adopting or unstamping the
// symbolic children of the new inline field dict, the construct hooks and
// the abstractness test behind them; and the native partiality probe.
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

#include "../../typing/bridge.hpp"
#include "ctor_meta.hpp"

namespace vn::symbolic::object::construct_hooks {

using typing::Tri;

// Adopts the symbolic children of `fields` (the object's inline field dict)
// in two passes: paths, then parents. `compiled_order` tells that the fast
// fill of `meta`'s compiled fields stored them, and `fixed_builtins` which of
// them (bit j for field j) it stored as fixed builtin values. `clones`
// (may be null) holds the clones the construct made of given values before
// their fields ran: such a value is adopted with no policy. 0, or -1.
int adopt_children_inline(PyObject* self, PyObject* fields, const CtorMeta& meta, bool compiled_order,
                          uint64_t fixed_builtins = 0, const std::vector<Ref>* clones = nullptr) noexcept;
// Whether some value of `kwargs`, or of the `n` values, may be a node; runs
// no Python code. An instance of a static class (the interpreter's, an
// extension's) is no node.
bool any_node(PyObject* kwargs) noexcept;
bool any_node(const Ref* values, size_t n) noexcept;
// Adoption's refusals and clones for the keyword values of a construct of
// `self` under `path`, before any field runs on them: a node that another
// tree holds or one that would make a cycle is refused, or cloned as its
// field's policy says (a node given for two fields is met by the adoption,
// as before). When a clone is made, `out` gets a copy of `kwargs` holding
// it, and `clones` lists it. `root_owner`: `self` is a root whose parent is
// not read. 0, or -1.
int vet_keywords(PyObject* self, PyObject* path, PyObject* kwargs, bool root_owner, Ref& out,
                 std::vector<Ref>& clones) noexcept;
// Clears the phantom paths of the symbolic members of `fields`. 0, or -1.
int unstamp_flat_members_inline(PyObject* self, PyObject* fields) noexcept;

struct HookFlags {
  bool post_init;       // the class overrides on_sym_post_init
  bool bound;           // the class overrides on_sym_bound
  bool ready;           // the class's on_sym_ready is no no-op
  bool validate;        // on_sym_validate overridden, not a clone construct
  bool all_scalar;      // every stored value is a proven scalar
};
// Runs the construct hooks in their order. 0, or -1.
int run_construct_hooks(PyObject* self, const HookFlags& flags) noexcept;

// Whether `value` is pure-symbolic, natively where it can tell.
Tri puresymbolic_scan(PyObject* value) noexcept;
// The partiality probe: whether a SymObject holds a missing value.
Tri sym_partial_native(PyObject* obj) noexcept;

}  // namespace vn::symbolic::object::construct_hooks
