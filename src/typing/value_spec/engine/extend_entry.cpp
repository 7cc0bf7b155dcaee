// SpecBase.extend(base): the checks every kind shares, in their fixed
// order, then the per-kind narrowing (extend_kind). Both specs are read
// through their Python attributes, so a base need not be native.
#include "../../../args.hpp"
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../ops_messages.hpp"
#include "../spec_ops.hpp"
#include "helpers.hpp"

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

// One walk over `base.candidates` (read again by each walk): calls
// visit(candidate) until it returns 1 (found) or -1 (error); 0 at the end.
template <class Visit>
int each_candidate(PyObject* base, Visit&& visit) noexcept {
  Ref candidates = Ref::steal(get_attr(base, Name::candidates));
  Ref it = Ref::steal(candidates ? PyObject_GetIter(candidates.get()) : nullptr);
  if (!it) return -1;
  while (Ref c = Ref::steal(PyIter_Next(it.get()))) {
    int r = visit(c.get());
    if (r != 0) return r;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The candidate of the native Union `base` that accepts all the receiver
// accepts (`c.is_compatible(self)`), in get_candidate's order with the
// question turned round: a candidate of the receiver's exact class first,
// then nested Unions (searched the same way) and any other candidate, in
// list order. `out` stays empty when none does. Nothing is held while a
// candidate answers, and the candidate list may change meanwhile.
int accepting_candidate(PyObject* self, PyObject* base, Ref& out) noexcept {
  auto take = [&](PyObject* c) noexcept {
    int ok = spec_is_compatible(c, self);
    if (ok > 0) out = Ref::borrow(c);
    return ok;
  };
  int r = each_candidate(base, [&](PyObject* c) noexcept { return Py_TYPE(c) == Py_TYPE(self) ? take(c) : 0; });
  if (r != 0) return r < 0 ? -1 : 0;
  r = each_candidate(base, [&](PyObject* c) noexcept {
    int nested = instance_of(c, SpecClassId::Union);
    if (nested <= 0) return nested < 0 ? -1 : take(c);
    if (Py_EnterRecursiveCall(" while searching a Union's candidates")) return -1;
    int found = accepting_candidate(self, c, out);
    Py_LeaveRecursiveCall();
    return found < 0 ? -1 : (out ? 1 : 0);
  });
  return r < 0 ? -1 : 0;
}

// Before the kind's own extension: a Union base gives way to its candidate
// for the receiver. get_candidate answers first (a candidate the receiver
// accepts); only when it finds none does a candidate that accepts the
// receiver stand in, so a receiver may narrow one candidate of the Union.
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
  if (candidate.get() != Py_None) return candidate.release();
  candidate = Ref();
  int native = instance_of(base, SpecClassId::Union);
  if (native < 0 || (native && accepting_candidate(self, base, candidate) < 0)) return nullptr;
  return candidate ? candidate.release() : refuse(msg::kExtendNoUnionCandidate, self, base);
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
