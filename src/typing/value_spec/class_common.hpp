// The frame shared by the native value-spec classes: the receiver's hold,
// the common constructor arguments, wrapping a built engine in an instance,
// and the copy family (`__copy__`, `__deepcopy__`, `skip_user_transform`).
// Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <optional>

#include "../../entry.hpp"
#include "../../hold.hpp"
#include "base.hpp"

namespace vn::typing::value_spec {

// The hold counter of a spec object (the receiver of every entry).
HoldCounter& spec_hold(PyObject* self) noexcept;

// Hold policies of the entries: getters and plain methods report a conflict
// on their receiver as RuntimeError, comparisons as the internal error,
// mutators with the long mutation message.
using ReadHold = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, spec_hold>;
using InternalReadHold = HoldOn<HoldMode::Shared, HoldPolicy::Internal, spec_hold>;
using MutateHold = HoldOn<HoldMode::Exclusive, HoldPolicy::Mutation, spec_hold>;

// The class objects that other classes derive from.
PyTypeObject* spec_base_type() noexcept;  // spec_base.cpp
PyTypeObject* callable_type() noexcept;   // callable.cpp

// The common constructor arguments as bound (borrowed; null when absent).
struct CommonIn {
  PyObject* default_value = nullptr;
  PyObject* default_factory = nullptr;
  PyObject* transform = nullptr;
  PyObject* is_noneable = nullptr;
  PyObject* frozen = nullptr;
  PyObject* strict = nullptr;
};
// Converts them in the constructors' order: the default (the bridge's
// missing value when absent), the factory and transform (None is absent),
// then the flags. `noneable` is the value of an absent is_noneable.
std::optional<SpecCommon> convert_common(const CommonIn& in, bool noneable = false) noexcept;
// A tri-state argument: absent or None is Unset, else a strict bool.
bool tri_arg(const char* name, PyObject* value, TriState* out) noexcept;

// A new instance of `type` holding the engine; nullptr when `e` is empty
// (its error is pending) or on allocation failure.
PyObject* wrap_engine(PyTypeObject* type, std::optional<SpecEngine> e) noexcept;
PyObject* wrap_engine(SpecClassId id, std::optional<SpecEngine> e) noexcept;

// Sets `__serialization_key__`.
int set_serialization_key(PyTypeObject* type, const char* key) noexcept;

// The copy family, each making an instance of exactly the class `id`
// (engine/call_clone.cpp).
PyObject* copy_spec(SpecClassId id, PyObject* self) noexcept;
PyObject* deepcopy_spec(SpecClassId id, PyObject* self, PyObject* memo) noexcept;
PyObject* skip_transform_spec(SpecClassId id, PyObject* self) noexcept;

struct MemoArgs {
  PyObject* memo;
};
inline constexpr Arg<MemoArgs> kMemoArgs[] = {{{"memo", true}, &MemoArgs::memo}};
inline constexpr Entry<MemoArgs> kDeepcopyEntry{"__deepcopy__", kMemoArgs, 1};

template <SpecClassId Id>
PyObject* copy_impl(PyObject* self, NoArgs&) {
  return copy_spec(Id, self);
}
template <SpecClassId Id>
PyObject* deepcopy_impl(PyObject* self, MemoArgs& a) {
  return deepcopy_spec(Id, self, a.memo);
}
template <SpecClassId Id>
PyObject* skip_transform_get(PyObject* self, void*) {
  return skip_transform_spec(Id, self);
}

inline constexpr Entry<NoArgs> kCopyEntry{"__copy__"};

// The method rows and the property row of the copy family.
template <SpecClassId Id>
PyMethodDef copy_row() noexcept {
  return method_def<NoArgs, kCopyEntry, copy_impl<Id>>("__copy__", 0, "$self",
                                                        "A new spec sharing this spec's state.");
}
template <SpecClassId Id>
PyMethodDef deepcopy_row() noexcept {
  return method_def<MemoArgs, kDeepcopyEntry, deepcopy_impl<Id>>(
      "__deepcopy__", 0, "$self", "A deep copy under the deepcopy memo protocol.");
}
template <SpecClassId Id>
constexpr PyGetSetDef skip_transform_row() noexcept {
  return {"skip_user_transform", skip_transform_get<Id>, nullptr,
          "This spec without its user transform (the spec itself when it has none).", nullptr};
}

}  // namespace vn::typing::value_spec
