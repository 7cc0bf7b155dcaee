// Native type slots for the host's classes: the initialiser and attribute
// read slots, the trampolines they run their bodies in, and the module
// functions that install and test them.
#pragma once
#include <Python.h>

#include "../hot.hpp"
#include "../messages.hpp"
#include "../nomem.hpp"
#include "../ref.hpp"
#include "messages.hpp"

namespace vn::kernel::tp_slots {

// An initialiser body: the instance, the argument tuple and the keyword
// dict (each may be null); 0, or -1 with the error set. It may throw (a
// body that cannot go on throws Panic).
using InitBody = int (*)(PyObject* self, PyObject* args, PyObject* kwargs);
// A read body: a new reference, or nullptr with the error set. It may throw.
using ReadBody = PyObject* (*)(PyObject* self, PyObject* name);

// The frame of an initialiser slot: the instance and the arguments are
// held for the call; a panic becomes RuntimeError "panic in native slot".
template <InitBody Body>
VN_HOT int init_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref held_self = Ref::borrow(self), held_args = Ref::borrow(args), held_kwargs = Ref::borrow(kwargs);
  return guarded(-1, vn::msg::kPanicInSlot, [&] { return Body(self, args, kwargs) < 0 ? -1 : 0; });
}

// The frame of a read slot: instance and name are borrowed from the
// interpreter for the call.
template <ReadBody Body>
PyObject* getattro_trampoline(PyObject* self, PyObject* name) {
  return guarded<PyObject*>(nullptr, vn::msg::kPanicInSlot, [&] { return Body(self, name); });
}

// The slot functions of the object layer, which sits above the kernel: the
// SymObject class test, the initialisers of a SymObject subclass and of a
// record class, and the fast read of a SymObject subclass. The object's
// registration offers them once; the installers read them.
struct ObjectSlots {
  bool (*is_sym_object_class)(PyTypeObject* type) noexcept;
  initproc object_init;
  initproc record_init;
  getattrofunc object_read_fast;
};
// `slots` must outlive the process; the first offer stays.
void offer_object_slots(const ObjectSlots* slots) noexcept;

// The generic read with the symbolic fallback (`__sym_options__.attr_read`,
// `sym_hasattr`, `sym_inferred`), the fallback of the other read bodies.
PyObject* object_getattro_body(PyObject* self, PyObject* name);

// The module functions, in registration order: `_kernel_probe_type_layout`,
// `_kernel_roundtrip_tp_init`, the five installers, the two getattro tests,
// then `_kernel_is_inferential` and the three generic attribute functions.
PyMethodDef probe_type_layout_def() noexcept;
PyMethodDef roundtrip_tp_init_def() noexcept;
PyMethodDef install_tp_init_def() noexcept;
PyMethodDef install_record_tp_init_def() noexcept;
PyMethodDef install_tp_getattro_def() noexcept;
PyMethodDef install_tp_getattro_fast_def() noexcept;
PyMethodDef install_record_tp_getattro_def() noexcept;
PyMethodDef tp_getattro_is_native_def() noexcept;
PyMethodDef tp_getattro_is_fast_def() noexcept;
PyMethodDef is_inferential_def() noexcept;
PyMethodDef generic_getattr_def() noexcept;
PyMethodDef generic_setattr_def() noexcept;
PyMethodDef generic_delattr_def() noexcept;

}  // namespace vn::kernel::tp_slots
