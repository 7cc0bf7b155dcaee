// The slot functions the kernel installs into SymObject subclasses and
// record classes: the initialisers and the fast field read, each body of
// slot_bodies.hpp inside the kernel's trampoline (the fast read serves a
// primitive value before it). The kernel sits below the object layer and
// reaches them through the cells offered here.
#include "../../kernel/record/slots.hpp"
#include "../../kernel/tp_slots.hpp"
#include "../markers.hpp"
#include "mod.hpp"
#include "slot_bodies.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object {

namespace {

namespace tp = kernel::tp_slots;

PyObject* fast_read(PyObject* self, PyObject* name) noexcept;

PyObject* found_or_fallback(PyObject* self, PyObject* name, FastRead result, Ref& value) {
  switch (result) {
    case FastRead::Found: return value.release();
    case FastRead::Error: return nullptr;
    case FastRead::Conflict: throw Panic{};
    case FastRead::NotStored: break;
  }
  return tp::object_getattro_body(self, name);
}

// The whole fast read: the installer puts the slot only on SymObject
// subclasses, and every class that inherits it is one, so an instance
// reached through its own type's slot needs no instance test.
PyObject* fast_body(PyObject* self, PyObject* name) {
  bool own_slot = Py_TYPE(self)->tp_getattro == fast_read;
  Ref value;
  FastRead result = own_slot ? fast_field_read(self, name, value) : fast_field_read_checked(self, name, value);
  return found_or_fallback(self, name, result, value);
}

// The fast read after the slot's own lookup (out of the slot's line, as is
// the whole read below): `fields` is the field dict the slot held across
// the lookup, released once the value is resolved, as the whole read does.
[[gnu::noinline]] PyObject* after_lookup(PyObject* self, PyObject* name, PyObject* fields, int r, PyObject* v) noexcept {
  Ref held = Ref::steal(fields);
  return guarded<PyObject*>(nullptr, vn::msg::kPanicInSlot, [&] {
    Ref value;
    FastRead result = fast_field_result(self, name, r, v, value);
    held.reset();
    return found_or_fallback(self, name, result, value);
  });
}

[[gnu::noinline]] PyObject* general_read(PyObject* self, PyObject* name) noexcept {
  return tp::getattro_trampoline<fast_body>(self, name);
}

// The slot. A read of a primitive field value runs here without a call of
// its own beyond the dict lookup: the hold test, the lookup with the dict
// held, the primitive test. Anything else goes on in the bodies above, in
// the kernel's boundary, with the same checks in the same order.
PyObject* fast_read(PyObject* self, PyObject* name) noexcept {
  SymObjectObject* o = sym_object::as_object(self);
  PyObject* fields = nullptr;
  if (Py_TYPE(self)->tp_getattro != fast_read || o->hold.is_exclusive() || !(fields = o->fields.get())) {
    return general_read(self, name);
  }
  Py_INCREF(fields);
  PyObject* v = nullptr;
  int r = PyDict_GetItemRef(fields, name, &v);
  if (r > 0 && markers::is_primitive_type(v)) {
    Py_DECREF(fields);
    return v;
  }
  return after_lookup(self, name, fields, r, v);
}

constexpr tp::ObjectSlots kSlots{
    is_sym_object_class,
    tp::init_trampoline<object_init_body>,
    tp::init_trampoline<record_init_body>,
    fast_read,
};

}  // namespace

void offer_kernel_slots() noexcept {
  tp::offer_object_slots(&kSlots);
  kernel::record::slots::offer_inferential_refusal(record_inferential_sym_false_err);
}

}  // namespace vn::symbolic::object
