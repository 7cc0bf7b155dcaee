// Property setters of the native symbolic nodes' state: a reference that
// takes any value (None empties it) and a flag that takes a bool (or a
// NumPy bool scalar). `Place(self)` finds the stored field; each setter
// runs under the property's write hold (entry.hpp, property_set).
//
// And the Python properties over a symbolic container's native state, made
// for one container kind: the state struct `S`, and where an instance keeps it
// and its hold. A getter takes a shared hold, a setter an exclusive one (a
// conflict is the receiver's RuntimeError); the gated getters take the
// internal error instead and run the topology gate under their hold.
#pragma once
#include <Python.h>

#include <utility>

#include "../args.hpp"
#include "../entry.hpp"
#include "../ref.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic {

template <Ref& (*Place)(PyObject*) noexcept>
struct SetAnyRef {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    out = Ref::borrow(v == Py_None ? nullptr : v);
    return true;
  }
  static void store(PyObject* self, Ref& v) noexcept { std::swap(Place(self), v); }
  static int after(PyObject*) noexcept { return 0; }
};

template <bool& (*Place)(PyObject*) noexcept>
struct SetBoolFlag {
  using Value = bool;
  static bool prepare(PyObject* v, bool& out) noexcept {
    int b = strict_bool_arg("v", v);
    out = b > 0;
    return b >= 0;
  }
  static void store(PyObject* self, bool& v) noexcept { Place(self) = v; }
  static int after(PyObject*) noexcept { return 0; }
};

template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*)>
struct NodeProps {
  using Reader = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, HoldOf>;
  using Writer = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, HoldOf>;
  using InternalReader = HoldOn<HoldMode::Shared, HoldPolicy::Internal, HoldOf>;
  using RefAt = Ref& (*)(S&);
  using FlagAt = bool& (*)(S&);

  // The fields every container's state has.
  static Ref& parent_at(S& s) { return s.node.topo_parent; }
  static Ref& path_at(S& s) { return s.node.topo_path; }
  static Ref& origin_at(S& s) { return s.node.sym_origin; }
  static Ref& spec_at(S& s) { return s.value_spec; }
  static Ref& callback_at(S& s) { return s.onchange_callback; }
  static bool& sealed_at(S& s) { return s.node.sealed; }
  static bool& partial_at(S& s) { return s.node.allow_partial; }
  static bool& writable_at(S& s) { return s.node.accessor_writable; }
  static bool& wrap_at(S& s) { return s.wrap; }
  static bool& topo_at(S& s) { return s.enable_topo; }

  template <RefAt At>
  static PyObject* get_ref(PyObject* self) noexcept {
    PyObject* v = At(StateOf(self)).get();
    return Py_NewRef(v ? v : Py_None);
  }

  template <FlagAt At>
  static PyObject* get_flag(PyObject* self) noexcept {
    return PyBool_FromLong(At(StateOf(self)));
  }

  // `topo_path` / `topo_parent`: the topology gate first, under the read's hold.
  template <RefAt At, FlagAt Topo, const char* Prop>
  static PyObject* get_gated(PyObject* self) noexcept {
    if (require_topo(self, Topo(StateOf(self)), Prop) < 0) return nullptr;
    return get_ref<At>(self);
  }

  // Where a property's field lives, for the shared setters.
  template <RefAt At>
  static Ref& ref_place(PyObject* self) noexcept {
    return At(StateOf(self));
  }
  template <FlagAt At>
  static bool& flag_place(PyObject* self) noexcept {
    return At(StateOf(self));
  }

  template <RefAt At>
  static constexpr PyGetSetDef ref_prop(const char* name, const char* doc) noexcept {
    return property_def<get_ref<At>, Reader, SetAnyRef<ref_place<At>>, Writer>(name, doc);
  }
  template <RefAt At>
  static constexpr PyGetSetDef ref_getter(const char* name, const char* doc) noexcept {
    return property_def<get_ref<At>, Reader>(name, doc);
  }
  template <FlagAt At>
  static constexpr PyGetSetDef flag_prop(const char* name, const char* doc) noexcept {
    return property_def<get_flag<At>, Reader, SetBoolFlag<flag_place<At>>, Writer>(name, doc);
  }
  template <FlagAt At>
  static constexpr PyGetSetDef flag_getter(const char* name, const char* doc) noexcept {
    return property_def<get_flag<At>, Reader>(name, doc);
  }
  template <RefAt At, FlagAt Topo, const char* Prop>
  static constexpr PyGetSetDef gated_getter(const char* doc) noexcept {
    return property_def<get_gated<At, Topo, Prop>, InternalReader>(Prop, doc);
  }
};

inline constexpr char kTopoPathProp[] = "topo_path";
inline constexpr char kTopoParentProp[] = "topo_parent";

}  // namespace vn::symbolic
