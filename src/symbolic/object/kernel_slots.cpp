// The slot functions the kernel installs into SymObject subclasses and
// record classes: the initialisers and the fast field read, each body of
// slot_bodies.hpp inside the kernel's trampoline. The kernel sits below the
// object layer and reaches them through the cells offered here.
#include "../../kernel/record/slots.hpp"
#include "../../kernel/tp_slots.hpp"
#include "mod.hpp"
#include "slot_bodies.hpp"

namespace vn::symbolic::object {

namespace {

namespace tp = kernel::tp_slots;

PyObject* fast_body(PyObject* self, PyObject* name) {
  // The installer puts this slot only on SymObject subclasses, and every
  // class that inherits it is one: an instance reached through its own
  // type's slot needs no instance test.
  bool own_slot = Py_TYPE(self)->tp_getattro == tp::getattro_trampoline<fast_body>;
  Ref value;
  switch (own_slot ? fast_field_read(self, name, value) : fast_field_read_checked(self, name, value)) {
    case FastRead::Found: return value.release();
    case FastRead::Error: return nullptr;
    case FastRead::Conflict: throw Panic{};
    case FastRead::NotStored: break;
  }
  return tp::object_getattro_body(self, name);
}

constexpr tp::ObjectSlots kSlots{
    is_sym_object_class,
    tp::init_trampoline<object_init_body>,
    tp::init_trampoline<record_init_body>,
    tp::getattro_trampoline<fast_body>,
};

}  // namespace

void offer_kernel_slots() noexcept {
  tp::offer_object_slots(&kSlots);
  kernel::record::slots::offer_inferential_refusal(record_inferential_sym_false_err);
}

}  // namespace vn::symbolic::object
