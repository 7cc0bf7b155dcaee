// SpecBase.extend(base): the checks every kind shares, in their fixed
// order, then the per-kind narrowing (extend_kind). Both specs are read
// through their Python attributes, so a base need not be native.
#include "../../../args.hpp"
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../ops_messages.hpp"
#include "../spec_ops.hpp"

namespace vn::typing::value_spec {

namespace {

int attr_bool(PyObject* o, Name name) noexcept {
  Ref v = Ref::steal(get_attr(o, name));
  return v ? strict_bool(v.get()) : -1;
}

int instance_of(PyObject* o, SpecClassId id) noexcept {
  PyTypeObject* t = spec_class(id);
  return t ? PyObject_IsInstance(o, reinterpret_cast<PyObject*>(t)) : 0;
}

// TypeError `fmt` with repr(spec), repr(base) and optionally a third object's repr.
PyObject* refuse(const char* fmt, PyObject* spec, PyObject* base, PyObject* third = nullptr) noexcept {
  Ref a = Ref::steal(PyObject_Repr(spec));
  Ref b = Ref::steal(a ? PyObject_Repr(base) : nullptr);
  Ref c = Ref::steal(b && third ? PyObject_Repr(third) : nullptr);
  if (!b || (third && !c)) return nullptr;
  PyErr_Format(PyExc_TypeError, fmt, a.get(), b.get(), c.get());
  return nullptr;
}

// First case of extension: an Object spec over a Callable spec that accepts it. 1: done.
int object_over_callable(PyObject* self, PyObject* base) noexcept {
  int r = instance_of(self, SpecClassId::Object);
  if (r == 1) r = instance_of(base, SpecClassId::Callable);
  if (r != 1) return r;
  Ref ok = Ref::steal(call_method(base, Name::is_compatible, self));
  return ok ? strict_bool(ok.get()) : -1;
}

// Steps 2 to 4. Returns the result to hand back early (a new frozen Enum),
// nullptr with no error to go on, nullptr with an error to fail.
PyObject* frozen_rules(PyObject* self, PyObject* base) noexcept {
  int frozen = attr_bool(self, Name::frozen);
  Ref value = Ref::steal(frozen < 0 ? nullptr : get_attr(self, Name::default_));
  int base_frozen = value ? attr_bool(base, Name::frozen) : -1;
  if (base_frozen < 0) return nullptr;
  if (base_frozen) {
    Ref theirs = Ref::steal(frozen ? get_attr(base, Name::default_) : nullptr);
    if (frozen && !theirs) return nullptr;
    int differs = frozen ? PyObject_RichCompareBool(value.get(), theirs.get(), Py_NE) : 1;
    if (differs < 0) return nullptr;
    if (differs) return refuse(msg::kExtendFrozenBase, self, base);
  }
  int over_enum = frozen ? instance_of(base, SpecClassId::Enum) : 0;
  if (over_enum <= 0) return nullptr;
  Ref values = Ref::steal(get_attr(base, Name::values));
  int in = values ? PySequence_Contains(values.get(), value.get()) : -1;
  if (in < 0) return nullptr;
  if (!in) return refuse(msg::kExtendFrozenValue, self, base, value.get());
  Ref made = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(spec_class(SpecClassId::Enum)), values.get()));
  Ref frozen_made = Ref::steal(made ? call_method(made.get(), Name::freeze, value.get()) : nullptr);
  return frozen_made ? made.release() : nullptr;
}

// Steps 5 and 6: the transform and the strict bit the receiver leaves open.
int inherit(PyObject* self, PyObject* base) noexcept {
  Ref mine = Ref::steal(get_attr(self, Name::transform));
  Ref theirs = Ref::steal(mine ? get_attr(base, Name::transform) : nullptr);
  if (!theirs) return -1;
  if (mine.get() == Py_None && theirs.get() != Py_None && with_base_transform(self, theirs.get()) < 0) return -1;
  Ref my_strict = Ref::steal(get_attr(self, Name::_strict));
  Ref their_strict = Ref::steal(my_strict ? get_attr(base, Name::_strict) : nullptr);
  if (!their_strict) return -1;
  if (my_strict.get() != Py_None || their_strict.get() == Py_None) return 0;
  int b = strict_bool(their_strict.get());
  return b < 0 ? -1 : with_base_strict(self, b != 0);
}

// Before the kind's own extension: a Union base gives way to its candidate for the receiver.
PyObject* settle_base(PyObject* self, PyObject* base) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  PyObject* union_cls = br->union_cls();
  if (!PyType_Check(union_cls)) return raise_cast_error(union_cls, "type");
  int mine = PyObject_IsInstance(self, union_cls);
  int theirs = mine == 0 ? PyObject_IsInstance(base, union_cls) : 0;
  if (mine < 0 || theirs < 0) return nullptr;
  if (!theirs) return Py_NewRef(base);
  Ref candidate = Ref::steal(call_method(base, Name::get_candidate, self));
  if (!candidate) return nullptr;
  if (candidate.get() == Py_None) return refuse(msg::kExtendNoUnionCandidate, self, base);
  return candidate.release();
}

// Steps 10 and 11 against the settled base; 0 or -1.
int type_and_noneability(PyObject* self, PyObject* base) noexcept {
  int same = PyObject_IsInstance(self, reinterpret_cast<PyObject*>(Py_TYPE(base)));
  if (same == 0) same = instance_of(self, SpecClassId::Enum);
  if (same < 0) return -1;
  if (!same) return refuse(msg::kExtendIncompatibleType, self, base), -1;
  int base_noneable = attr_bool(base, Name::is_noneable);
  if (base_noneable != 0) return base_noneable < 0 ? -1 : 0;
  int noneable = attr_bool(self, Name::is_noneable);
  if (noneable < 0) return -1;
  return noneable ? (refuse(msg::kExtendNoneNotAllowed, self, base), -1) : 0;
}

}  // namespace

PyObject* spec_extend(PyObject* self, PyObject* base) noexcept {
  int done = object_over_callable(self, base);
  if (done != 0) return done < 0 ? nullptr : Py_NewRef(self);
  if (PyObject* early = frozen_rules(self, base)) return early;
  if (PyErr_Occurred() || inherit(self, base) < 0) return nullptr;
  int any_base = instance_of(base, SpecClassId::Any);
  if (any_base != 0) return any_base < 0 ? nullptr : Py_NewRef(self);
  Ref settled = Ref::steal(settle_base(self, base));
  if (!settled || type_and_noneability(self, settled.get()) < 0 || extend_kind(self, settled.get()) < 0)
    return nullptr;
  return Py_NewRef(self);
}

}  // namespace vn::typing::value_spec
