// Field.extend: lays a field over the field of the same key in a base
// class, in place; and field equality.
#include <utility>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../root.hpp"
#include "internal.hpp"

namespace vn::typing::field {

namespace {

using namespace detail;

// key_spec.extend(base key_spec); the result is dropped.
int extend_key(PyObject* field, PyObject* base) noexcept {
  // Both key specs are fetched as new references before the call, so no hold is kept while
  // `extend` runs. The base's is not read when the field's own read fails, and the single null
  // test below covers both reads.
  Ref mine = Ref::steal(key_spec_of(field));
  Ref theirs = Ref::steal(mine ? key_spec_of(base) : nullptr);
  if (!theirs) return -1;
  Ref r = Ref::steal(call_method(mine.get(), Name::extend, theirs.get()));
  return r ? 0 : -1;
}

// The field's own value spec narrowed by the base's. A spec the field does
// not own yet is deep-copied first, so that no other holder sees the change.
int extend_value(PyObject* field, PyObject* base) noexcept {
  // Ownership must be settled before the spec is read: `mine.extend(...)` may change the spec in
  // place, and the read has to return the field's own copy rather than the shared object it
  // replaced.
  if (!as_field(field)->owns_value_spec.load() && own_value_spec(field) < 0) return -1;
  Ref mine = Ref::steal(value_spec_of(field));
  Ref theirs = Ref::steal(mine ? value_spec_of(base) : nullptr);
  if (!theirs) return -1;
  Ref result = Ref::steal(call_method(mine.get(), Name::extend, theirs.get()));
  if (!result) return -1;
  // `extend` may return another object than the one it was called on. Only the same object is
  // known to be the field's own copy; with any other result the flag is cleared, so a later extend
  // makes a deep copy first.
  bool still_owned = result.get() == mine.get();
  {
    // The hold covers just the swap, not the Python calls above. After it `result` carries the old
    // spec, which is released at the end of the function, when the hold is already gone.
    ExclusiveHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return -1;
    std::swap(state_of(field).value_spec, result);
  }
  as_field(field)->owns_value_spec.store(still_owned);
  return 0;
}

// An empty description takes the base's, even when that is None.
int extend_description(PyObject* field, PyObject* base) noexcept {
  int truth;
  {
    SharedHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return -1;
    truth = PyObject_IsTrue(state_of(field).description.get());
  }
  // Three outcomes meet here: 1 keeps the field's own description, -1 passes the error on, and 0
  // (None or an empty string, for example) goes on to take the base's.
  if (truth != 0) return truth < 0 ? -1 : 0;
  Ref theirs;
  {
    SharedHold h(hold_of(base), HoldPolicy::Internal);
    if (!h) return -1;
    theirs = Ref::borrow(state_of(base).description.get());
  }
  // `theirs` is declared before this hold and so destroyed after it: the description swapped out
  // is released once the field is free again.
  ExclusiveHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return -1;
  std::swap(state_of(field).description, theirs);
  return 0;
}

// copy.copy(base.metadata) updated with the field's own, when the base's is truthy.
int extend_metadata(PyObject* field, PyObject* base) noexcept {
  Ref mine, theirs;
  {
    SharedHold h(hold_of(base), HoldPolicy::Internal);
    if (!h) return -1;
    theirs = Ref::borrow(state_of(base).metadata.get());
  }
  // Empty or None metadata on the base gives 0, which is returned as success, and the field keeps
  // its own dict object untouched.
  int truth = PyObject_IsTrue(theirs.get());
  if (truth <= 0) return truth;
  {
    SharedHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return -1;
    mine = Ref::borrow(state_of(field).metadata.get());
  }
  Ref copy_mod = Ref::steal(PyImport_ImportModule("copy"));
  // The copy keeps the base's dict unchanged, and updating it with the field's entries lets those
  // win. With {"a": 1, "b": 2} on the base and {"b": 3} on the field, the result is {"a": 1, "b":
  // 3}.
  Ref merged = Ref::steal(copy_mod ? call_method(copy_mod.get(), Name::copy, theirs.get()) : nullptr);
  if (!merged) return -1;
  Ref r = Ref::steal(call_method(merged.get(), Name::update, mine.get()));
  if (!r) return -1;
  ExclusiveHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return -1;
  std::swap(state_of(field).metadata, merged);
  return 0;
}

// Only a False is inherited, and only by a flag still unset. A base's True leaves an unset flag
// unset, and an explicit True on the field stands against a base's False.
void inherit_false(OptBool& mine, OptBool base) noexcept {
  if (base == OptBool::False && mine == OptBool::Unset) mine = OptBool::False;
}

// Flags, validator and alias: the base's read in one go, then written in one go.
int extend_flags(PyObject* field, PyObject* base) noexcept {
  // A snapshot with its own references: the base's hold is over before the field's exclusive one
  // is taken, and the swaps below change `b`, not the base.
  FieldState b;
  if (!read_state(base, b)) return -1;
  Ref old_validator, old_alias;
  ExclusiveHold h(hold_of(field), HoldPolicy::Internal);
  if (!h) return -1;
  FieldState& s = state_of(field);
  inherit_false(s.enable_repr, b.enable_repr);
  inherit_false(s.enable_compare, b.enable_compare);
  inherit_false(s.enable_hash, b.enable_hash);
  inherit_false(s.enable_clone, b.enable_clone);
  inherit_false(s.enable_validation, b.enable_validation);
  // This flag is a plain bool with no unset state, so a base's false wins even over a true given
  // explicitly to the field.
  if (!b.enable_init) s.enable_init = false;
  if (s.validator.get() == Py_None) std::swap(s.validator, b.validator);
  if (s.alias.get() == Py_None) std::swap(s.alias, b.alias);
  return 0;
}

// Python == and truthiness.
int objects_eq(PyObject* a, PyObject* b) noexcept {
  // Unlike PyObject_RichCompareBool, this has no identity shortcut: an object that is not equal to
  // itself, such as a NaN, compares unequal here too.
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Returns 1, 0 or -1 and stops at the first difference or error. The origin and the assign text
// take no part, so fields declared by different classes can be equal.
int states_eq(const FieldState& a, const FieldState& b) noexcept {
  Ref FieldState::*const objects[] = {&FieldState::key_spec, &FieldState::value_spec,
                                       &FieldState::description, &FieldState::metadata};
  for (auto m : objects) {
    int eq = objects_eq((a.*m).get(), (b.*m).get());
    if (eq <= 0) return eq;
  }
  if (a.enable_repr != b.enable_repr || a.enable_compare != b.enable_compare ||
      a.enable_hash != b.enable_hash || a.enable_init != b.enable_init ||
      a.enable_clone != b.enable_clone || a.enable_validation != b.enable_validation) {
    return 0;
  }
  int eq = callable_eq(a.validator.get(), b.validator.get());
  if (eq <= 0) return eq;
  return objects_eq(a.alias.get(), b.alias.get());
}

}  // namespace

// Changes `field` in place and returns a new reference to that same object, not to a copy.
PyObject* extend(PyObject* field, PyObject* base_field) noexcept {
  if (!is_field(base_field)) return raise_cast_error(base_field, "Field");
  if (extend_key(field, base_field) < 0 || extend_value(field, base_field) < 0 ||
      extend_description(field, base_field) < 0 || extend_metadata(field, base_field) < 0 ||
      extend_flags(field, base_field) < 0) {
    return nullptr;
  }
  // The cached classification was derived from the value spec that has just been narrowed;
  // dropping it makes the next `field_meta` call build a new one.
  invalidate_meta(field);
  return Py_NewRef(field);
}

// Both fields are held shared for the whole comparison.
int equals(PyObject* field, PyObject* other) noexcept {
  // A field equals itself without a look at its members or any hold.
  if (field == other) return 1;
  if (!is_field(other)) return 0;
  SharedHold ha(hold_of(field), HoldPolicy::Internal);
  if (!ha) return -1;
  SharedHold hb(hold_of(other), HoldPolicy::Internal);
  if (!hb) return -1;
  return states_eq(state_of(field), state_of(other));
}

namespace detail {

PyObject* extend_entry(PyObject* self, ValueArg& a) { return extend(self, a.value); }

// Ordering operators get NotImplemented, which leaves Python to raise TypeError. A non-field
// operand is answered as unequal by `equals`, so its own reflected `__eq__` is not consulted.
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int eq = equals(self, other);
  if (eq < 0) return nullptr;
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

}  // namespace detail

}  // namespace vn::typing::field
