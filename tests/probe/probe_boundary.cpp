// Test-only class `Thrower`: one entry of each kind that meets the
// interpreter (method rows, a hand-written method row, a property getter and
// setter, a hand-written getter, the constructor, type slots), each throwing
// the C++ exception its instance names, so a test sees what the boundary
// makes of it. Its tables come in parts: rows shared with another class,
// its own rows, and a table among its slots.
#include <Python.h>

#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include "entry.hpp"
#include "hold.hpp"
#include "nomem.hpp"
#include "ref.hpp"
#include "types.hpp"

namespace vn::probe {

namespace {

struct Thrower {
  PyObject_HEAD
  Ref kind;
  HoldCounter hold;
};

Thrower* as_thrower(PyObject* o) { return reinterpret_cast<Thrower*>(o); }
HoldCounter& thrower_hold(PyObject* o) { return as_thrower(o)->hold; }

// Throws what `kind` names: "runtime", "logic", "bad_alloc", "length",
// "panic", "int"; returns for anything else.
void throw_kind(PyObject* kind) {
  const char* k = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
  if (!k) {
    PyErr_Clear();
    return;
  }
  if (!std::strcmp(k, "runtime")) throw std::runtime_error("probe");
  if (!std::strcmp(k, "logic")) throw std::logic_error("probe");
  if (!std::strcmp(k, "bad_alloc")) throw std::bad_alloc();
  if (!std::strcmp(k, "length")) throw std::length_error("probe");
  if (!std::strcmp(k, "panic")) throw Panic{};
  if (!std::strcmp(k, "int")) throw 42;
}

PyObject* throw_own(PyObject* self) {
  throw_kind(as_thrower(self)->kind.get());
  Py_RETURN_NONE;
}

// --- method rows ---

constexpr Entry<NoArgs> kCall{"Thrower.call"};
PyObject* call(PyObject* self, NoArgs&) { return throw_own(self); }
PyObject* call_noargs(PyObject* self, PyObject*) { return throw_own(self); }

using Shared = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, thrower_hold>;
using Exclusive = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, thrower_hold>;

// Rows another class could share, and the class's own (closed by a
// nameless row, which ends the part).
const PyMethodDef kSharedRows[] = {
    method_def<NoArgs, kCall, call, Exclusive>("call", 0, "$self", "Throw the instance's kind under a write hold."),
};
const PyMethodDef kOwnRows[] = {
    noargs_def<call_noargs>("call_noargs", "Throw the instance's kind."),
    {nullptr, nullptr, 0, nullptr},
    {"after_the_end", call_noargs, METH_NOARGS, nullptr},
};
std::span<const PyMethodDef> shared_rows() noexcept { return kSharedRows; }
std::span<const PyMethodDef> own_rows() noexcept { return kOwnRows; }

// Idle: whether nobody holds the instance.
PyObject* idle(PyObject* self, PyObject*) { return PyBool_FromLong(thrower_hold(self).is_free()); }

PyMethodDef kSlotRows[] = {
    noargs_def<idle>("idle", "Whether nobody holds the instance."),
    {nullptr, nullptr, 0, nullptr},
};

// --- properties ---

PyObject* get_value(PyObject* self) { return throw_own(self); }

// Storing a kind throws it under the write hold; anything else is kept.
struct ThrowOnStore {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    out = Ref::borrow(v);
    return true;
  }
  static void store(PyObject* self, Ref& v) {
    throw_kind(v.get());
    std::swap(as_thrower(self)->kind, v);
  }
  static int after(PyObject*) noexcept { return 0; }
};

PyObject* get_raw(PyObject* self, void*) { return throw_own(self); }

const PyGetSetDef kProperties[] = {
    property_def<get_value, Shared, ThrowOnStore, Exclusive>("value", "Throw the kind; a stored kind is thrown."),
    getter_def<get_raw>("raw", "Throw the kind (a hand-written getter)."),
};
std::span<const PyGetSetDef> properties() noexcept { return kProperties; }

// --- constructor and slots ---

struct CtorArgs {
  PyObject* kind;
  PyObject* throw_now;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"kind", true}, &CtorArgs::kind},
                                       {{"throw_now", false, "False"}, &CtorArgs::throw_now}};
constexpr Entry<CtorArgs> kCtor{"Thrower", kCtorArgs, 2};

PyObject* construct(PyTypeObject* type, CtorArgs& a);
using Ctor = Constructor<CtorArgs, kCtor, construct>;

PyObject* repr(PyObject* self) { return throw_own(self); }
Py_ssize_t length(PyObject* self) {
  throw_kind(as_thrower(self)->kind.get());
  return 0;
}
PyObject* subscript(PyObject* self, PyObject* key) {
  throw_kind(key);
  return Py_NewRef(self);
}

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    slot_def<Py_tp_repr, repr>(),
    slot_def<Py_mp_length, length>(),
    slot_def<Py_mp_subscript, subscript>(),
    {Py_tp_methods, kSlotRows},
    {0, nullptr},
};

constexpr MethodRows kMethodParts[] = {shared_rows, own_rows};
constexpr PropertyRows kPropertyParts[] = {properties};
const OwnedRef kOwned[] = {{VN_OWNED(Thrower, kind), "kind", "The kind the entries throw."}};

const ClassDef kThrowerClass{
    .name = "_vorn_probe.Thrower",
    .doc = "Thrower(kind, throw_now=False)\n--\n\nEntries that throw the C++ exception `kind` names.",
    .basicsize = sizeof(Thrower),
    .subclassable = true,
    .owned = kOwned,
    .slots = kSlots,
    .methods = kMethodParts,
    .properties = kPropertyParts,
};

using ThrowerClass = NativeClass<kThrowerClass, &Thrower::hold>;

PyObject* construct(PyTypeObject* type, CtorArgs& a) {
  if (a.throw_now && PyObject_IsTrue(a.throw_now)) throw_kind(a.kind);
  PyObject* o = ThrowerClass::alloc(type);
  if (o) as_thrower(o)->kind = Ref::borrow(a.kind);
  return o;
}

}  // namespace

int register_probe_boundary(PyObject* module) noexcept { return ThrowerClass::add_to(module); }

}  // namespace vn::probe
