// Test-only classes of the probe module that exercise the shared class and
// entry machinery before the real classes that rely on it exist: a
// subclassable collected class with an owned member, a constructor, a held
// method and a class method.
#include <Python.h>

#include "entry.hpp"
#include "hold.hpp"
#include "ref.hpp"
#include "types.hpp"

namespace vn::probe {

namespace {

struct Box {
  PyObject_HEAD
  Ref value;
  Ref tag;
  HoldCounter hold;
};

Box* as_box(PyObject* o) { return reinterpret_cast<Box*>(o); }
HoldCounter& box_hold(PyObject* o) { return as_box(o)->hold; }

struct CtorArgs {
  PyObject* value;
  PyObject* tag;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"value", true}, &CtorArgs::value},
                                       {{"tag", false, "None", true}, &CtorArgs::tag}};
constexpr Entry<CtorArgs> kCtor{"Box.__new__", kCtorArgs, 1};

PyObject* construct(PyTypeObject* type, CtorArgs& a);

// Calls `fn(self)` while the receiver is held: shared or exclusive.
struct CallArgs {
  PyObject* fn;
};
constexpr Arg<CallArgs> kCallArgs[] = {{{"fn", true}, &CallArgs::fn}};
constexpr Entry<CallArgs> kReadWith{"Box.read_with", kCallArgs, 1};
constexpr Entry<CallArgs> kWriteWith{"Box.write_with", kCallArgs, 1};

PyObject* call_with_self(PyObject* self, CallArgs& a) { return PyObject_CallOneArg(a.fn, self); }

// Box.make(value): a new Box of the class it is called on.
struct MakeArgs {
  PyObject* value;
};
constexpr Arg<MakeArgs> kMakeArgs[] = {{{"value", true}, &MakeArgs::value}};
constexpr Entry<MakeArgs> kMake{"Box.make", kMakeArgs, 1};

PyObject* make(PyObject* cls, MakeArgs& a) {
  CtorArgs c{a.value, nullptr};
  return construct(reinterpret_cast<PyTypeObject*>(cls), c);
}

using Shared = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, box_hold>;
using Exclusive = HoldOn<HoldMode::Exclusive, HoldPolicy::Mutation, box_hold>;

PyMethodDef kMethods[] = {
    method_def<CallArgs, kReadWith, call_with_self, Shared>("read_with", 0, "$self",
                                                             "Call fn(self) under a shared hold."),
    method_def<CallArgs, kWriteWith, call_with_self, Exclusive>(
        "write_with", 0, "$self", "Call fn(self) under an exclusive hold."),
    method_def<MakeArgs, kMake, make>("make", METH_CLASS, "$type", "A new box of this class."),
    {nullptr, nullptr, 0, nullptr},
};

using Ctor = Constructor<CtorArgs, kCtor, construct>;

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

const OwnedRef kOwned[] = {{VN_OWNED(Box, value), "value", "The boxed value."},
                           {VN_OWNED(Box, tag), "tag", nullptr}};

const ClassDef kBoxClass{
    .name = "_vorn_probe.Box",
    .doc = "Box(value, *, tag=None)\n--\n\nA subclassable test box.",
    .basicsize = sizeof(Box),
    .subclassable = true,
    .gc = true,
    .owned = kOwned,
    .slots = kSlots,
};

using BoxClass = NativeClass<kBoxClass>;

PyObject* construct(PyTypeObject* type, CtorArgs& a) {
  PyObject* o = BoxClass::alloc(type);
  if (!o) return nullptr;
  as_box(o)->value = Ref::borrow(a.value);
  as_box(o)->tag = Ref::borrow(a.tag);
  return o;
}

// A class that may not be subclassed.
const ClassDef kSealedClass{
    .name = "_vorn_probe.Sealed",
    .doc = "A final test class.",
    .basicsize = sizeof(PyObject),
};

}  // namespace

int register_probe_classes(PyObject* module) noexcept {
  if (BoxClass::add_to(module) < 0) return -1;
  return NativeClass<kSealedClass>::add_to(module);
}

}  // namespace vn::probe
