// The write-back of an applied value. A container's apply (a schema over a
// symbolic dict, a List spec over a symbolic list) runs each value through
// its field and writes a changed result back through the container's own
// item write. That write would formalize the result, and so run the same
// field a second time. The apply writes through `set_item` or `call_setter`
// instead, which mark the write on the calling thread while it runs, with
// how the value was made: the formalization of exactly that value, for that
// key of that container, claims the mark, and `take` tells it, in one
// place, what its own write still owes.
//
// A value that the container's own field made never meets that field's
// user code again. That holds when:
// - the field the own write runs is the very field that made the value;
// - the value spec that ran is that field's current value spec;
// - the item write that ran is the container class's own, not one that a
//   subclass overrides in Python.
// Any other write-back runs the own field as a direct write does. For one
// that holds, the other inputs of the own write tell whether it owes more:
// - the field ran under the partial flag the own write gives it;
// - it ran with the transform the own write hands it: none without Wrap;
//   under Wrap, what the host's `symbolic_transform_fn` makes for the
//   container's own flag (one of the module's own, handed to the running
//   apply by an `OwnTransform` made for that flag, counts as such);
// - the own write hands its field what the road handed it: the value
//   itself, or a primitive, but not a plain container its wrapping would
//   have made a node of first.
// With all equal the value is stored as made: adopted, and wrapped only
// where the own write wraps what its field made (a primitive's field that
// made a container; a value handed as it is stays as its field made it);
// gates, field update and notification are the write's own. A road that
// ran the value spec alone leaves the field's validator owed. Otherwise the
// own write completes it: its wrapping, then its field under the
// container's flag with its own transform, every user transform and field
// validator off (made_check.hpp), so nested plain containers become what
// the own write makes of them and nothing of the user's runs twice. A
// primitive's own write hands its field no transform: a transform the road
// ran (other than one the host marks as leaving scalars as they are) is not
// undone, its result meets the field's checks with user code off.
// The formalization describes its own write (`OwnRun`) from the context it
// builds for the container and key, and runs its field with that very
// record. Any other write on this thread or another formalizes as always.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "ref.hpp"

namespace vn::write_back {

// How many writes are marked on all threads: while there are none, `claim`
// answers without reading the thread's mark.
inline std::atomic<int> g_marked{0};

// How a write-back's value was made (borrowed; the road keeps them alive
// for the write).
struct Made {
  PyObject* field = nullptr;      // the field named; null: none, never taken
  PyObject* spec = nullptr;       // the value spec that ran
  PyObject* transform = nullptr;  // the child transform that ran; null: none
  PyObject* given = nullptr;      // the value it was handed; null: a default the road filled in
  bool allow_partial = false;     // the partial flag it ran under
  bool spec_alone = false;        // only the value spec ran, not the field's apply
};

// `container[key] = value` through the item protocol, marked as `made` (an
// exact dict is written directly). 0, or -1.
int set_item(PyObject* container, PyObject* key, PyObject* value, const Made& made) noexcept;

// `setter(index, value)`, the bound core write of `container` (its
// `_set_item_without_permission_check`), marked as `made`. 0, or -1.
int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value,
                const Made& made) noexcept;

// What the container's own write hands its field for the value being
// formalized. The formalization builds it from the context of that
// container and key and runs its own field with it.
struct OwnRun {
  bool allow_partial = false;       // the partial flag the field runs under
  bool wrap = false;                // Wrap: the field gets the host's symbolic transform,
  bool node_allow_partial = false;  // made for this flag (the container's own); else none
  bool scalar = false;              // the primitive road, which hands none (`wrap` is false)
  bool rewrapped = false;           // the wrapping made another value of the claimed one
};

// A marked write-back of the very value being formalized, found on the
// calling thread and used up.
struct Claim {
  const Made* made = nullptr;  // null: none
  PyObject* value = nullptr;   // the value written back (borrowed)
  bool own_writer = false;     // the item write it spans is the container class's own
  explicit operator bool() const noexcept { return made != nullptr; }
};

Claim claim_marked(PyObject* container, PyObject* key, PyObject* value) noexcept;

// The calling thread's mark on formalizing `value` under `key` (a dict key,
// matched by identity, or an int list position) for `container`: a
// matching mark is used up, whatever the formalization then makes of it.
// No Python code runs and no error is set.
inline Claim claim(PyObject* container, PyObject* key, PyObject* value) noexcept {
  return g_marked.load(std::memory_order_relaxed) != 0 ? claim_marked(container, key, value) : Claim{};
}

// What the formalization of a claimed value does.
enum class Taken : uint8_t {
  No,                     // not made by the own field: run it as a direct write does
  AsMade,                 // store the value as the field made it
  ValidatorOwed,          // the same, after the field's validator, which the road did not run
  Complete,               // the own write completes it with user code off
  CompleteValidatorOwed,  // the same, then the field's validator
  Failed,                 // an error is set
};

// What the own write, running `field` with `own`, still owes the claimed
// value: every condition of the claim is checked here. Only where the
// transform the road ran is none of the module's own does it call the
// host's `symbolic_transform_fn` (through the offered maker) for the one
// the own write hands; that transform is left in `own_transform` for the
// completion (empty: not made). A failure gives Failed.
Taken take(const Claim& claimed, PyObject* field, const OwnRun& own, Ref& own_transform) noexcept;

// The partial flag under which the own write runs the field of the value
// being formalized, `own.allow_partial` holding the effective flag (a flag
// scope, when forced, else the container's own flag). A value that the own
// field made under the container's own flag runs under that flag: an apply
// that met the container as another's value stored its flag there and
// applied under it whatever the scope says, as the plain apply does, so the
// own write neither refuses what that apply accepted nor completes it
// under the other flag. The container's own binding applies under the
// effective flag: what it made runs under that one.
void run_flag(const Claim& claimed, PyObject* field, OwnRun& own) noexcept;

// Whether the own write hands the claimed value's field what the road
// handed it as it is (a node, or any other value that is neither a
// primitive nor a plain container): that write wraps nothing after its
// field, so a value taken as made is stored as the field made it.
bool hands_as_is(const Claim& claimed) noexcept;

// Whether the outcome stores the value as made, completes the own write, or
// owes the field's validator.
inline bool as_made(Taken t) noexcept { return t == Taken::AsMade || t == Taken::ValidatorOwed; }
inline bool completes(Taken t) noexcept { return t == Taken::Complete || t == Taken::CompleteValidatorOwed; }
inline bool validator_owed(Taken t) noexcept {
  return t == Taken::ValidatorOwed || t == Taken::CompleteValidatorOwed;
}

// For its lifetime on the calling thread: `transform`, made by the bridge's
// `symbolic_transform_fn` for the partial flag `allow_partial` and handed by
// a module road (a binding, a construct, a write) to the apply that this
// scope spans, is the module's own (null or None: nothing to record).
// Scopes nest; the caller keeps the transform alive.
class OwnTransform {
 public:
  OwnTransform(PyObject* transform, bool allow_partial) noexcept;
  ~OwnTransform();
  OwnTransform(const OwnTransform&) = delete;
  OwnTransform& operator=(const OwnTransform&) = delete;

  // Whether a live scope of the calling thread records `transform`, made
  // for `allow_partial`.
  static bool recorded(PyObject* transform, bool allow_partial) noexcept;

 private:
  PyObject* transform_;
  bool allow_partial_;
  const OwnTransform* outer_;
};

// For its lifetime on the calling thread: `node`'s own binding
// (`use_value_spec`, which the dict and list constructs with a value spec
// and `__init__` again run too) applies a spec to it. That binding stores
// the partial flag it is given and applies the spec under the effective
// flag (a flag scope, when forced, else that flag); the container keeps the
// node whatever the spec's apply returns. So the node's hook, called by that
// apply, keeps the flag the binding stored, and a change it made of the
// binding is checked on the node. Met as another's value (a parent's field,
// another spec applied over it, a direct `custom_apply` call), the hook
// stores the apply's flag, and a node that the spec's own transform replaced
// is not what the apply's caller keeps: what the hook changed of its binding
// goes back unchecked. Scopes nest; the caller keeps the node alive.
class OwnBinding {
 public:
  explicit OwnBinding(PyObject* node) noexcept;
  ~OwnBinding();
  OwnBinding(const OwnBinding&) = delete;
  OwnBinding& operator=(const OwnBinding&) = delete;

  // Whether a live scope of the calling thread binds `node`.
  static bool running(PyObject* node) noexcept;

 private:
  PyObject* node_;
  const OwnBinding* outer_;
};

// What the checks compare with, offered by the layers that own them when
// they register, before any write is marked:
// - a native field's current value spec, for an identity test only
//   (borrowed, never dereferenced), or null for any other object;
using FieldSpecFn = PyObject* (*)(PyObject* field) noexcept;
void offer_field_spec(FieldSpecFn fn) noexcept;
// - the symbolic dict's item assignment slot;
void offer_dict_write(objobjargproc fn) noexcept;
// - the C function behind the symbolic list's core write method;
void offer_list_write(PyCFunction fn) noexcept;
// - the formalization's primitive test (its primitive road's values);
using PrimitiveFn = bool (*)(PyObject* value) noexcept;
void offer_primitive_test(PrimitiveFn fn) noexcept;
// - the host's symbolic transform for a partial flag: a new reference (None
//   when the host makes none), or null with the error set.
using TransformFn = PyObject* (*)(bool allow_partial) noexcept;
void offer_transform_maker(TransformFn fn) noexcept;

}  // namespace vn::write_back
