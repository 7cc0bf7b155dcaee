// Native type slots, their installers and probes, and the generic
// attribute functions.
#include "tp_slots.hpp"

#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../set_once.hpp"
#include "record/inferential.hpp"
#include "record/messages.hpp"
#include "record/slots.hpp"
#include "record/type_registry.hpp"

namespace vn::kernel::tp_slots {

namespace {

SetOnceValue<const ObjectSlots*> g_object_slots;

// --- bodies ------------------------------------------------------------------

// The symbolic fallback of a failed generic read: 1 when the class reads
// through `sym_inferred` for this name, 0 when the AttributeError stands,
// -1 with another error set.
int reads_symbolically(PyObject* self, PyObject* name) noexcept {
  Ref options = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), Name::dunder_sym_options));
  if (!options) return -1;
  int on = attr_truth(options.get(), Name::attr_read);
  if (on <= 0) return on;
  Ref has = Ref::steal(call_method(self, Name::sym_hasattr, name));
  return has ? PyObject_IsTrue(has.get()) : -1;
}

PyObject* record_body(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) return object_getattro_body(self, name);
  Ref descr = Ref::steal(_PyType_LookupRef(Py_TYPE(self), name));
  if (const record::slots::FieldMeta* meta = record::slots::meta_for(descr.get(), self)) {
    return record::slots::field_get_body(self, *meta);
  }
  return object_getattro_body(self, name);
}

// --- slot functions -----------------------------------------------------------

constexpr getattrofunc kObjectRead = getattro_trampoline<object_getattro_body>;
constexpr getattrofunc kRecordRead = getattro_trampoline<record_body>;

// The object layer's slot function named by `member`, or null before the
// object's registration offered its slots.
template <class T>
T object_slot(T ObjectSlots::*member) noexcept {
  const ObjectSlots* slots = g_object_slots.get();
  return slots ? slots->*member : nullptr;
}

// --- installers and probes --------------------------------------------------

struct ClsArgs {
  PyObject* cls;
};
constexpr Arg<ClsArgs> kClsArgs[] = {{{"cls", true}, &ClsArgs::cls}};

PyTypeObject* class_arg(PyObject* cls) noexcept {
  if (!PyType_Check(cls)) return raise_arg_cast_error("cls", cls, "type"), nullptr;
  return reinterpret_cast<PyTypeObject*>(cls);
}

PyTypeObject* refuse(const char* fmt, PyTypeObject* t) noexcept {
  PyErr_Format(PyExc_TypeError, fmt, t->tp_name);
  return nullptr;
}

// A class that may receive an object slot: a heap type under SymObject.
PyTypeObject* object_class_arg(PyObject* cls) noexcept {
  PyTypeObject* t = class_arg(cls);
  if (!t) return nullptr;
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return refuse(msg::kNotHeapType, t);
  auto is_object_class = object_slot(&ObjectSlots::is_sym_object_class);
  return is_object_class && is_object_class(t) ? t : refuse(msg::kNotSymObjectClass, t);
}

// A class that may receive a record slot: a heap type with the record layout.
PyTypeObject* record_class_arg(PyObject* cls) noexcept {
  PyTypeObject* t = class_arg(cls);
  if (!t) return nullptr;
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return refuse(msg::kNotHeapType, t);
  return record::info_of(t) ? t : refuse(msg::kNotRecordClass, t);
}

// The slot functions the installers put in: the kernel's own, or those the
// object layer offered (null before the offer).
initproc object_init() noexcept { return object_slot(&ObjectSlots::object_init); }
initproc record_init() noexcept { return object_slot(&ObjectSlots::record_init); }
getattrofunc object_read() noexcept { return kObjectRead; }
getattrofunc object_read_fast() noexcept { return object_slot(&ObjectSlots::object_read_fast); }
getattrofunc record_read() noexcept { return kRecordRead; }

template <PyTypeObject* (*Check)(PyObject*) noexcept, initproc (*Init)() noexcept>
PyObject* install_init(PyObject*, ClsArgs& a) {
  PyTypeObject* t = Check(a.cls);
  if (!t) return nullptr;
  initproc init = Init();
  if (!init) return internal_error(msg::kObjectLayerMissing);
  t->tp_init = init;
  Py_RETURN_NONE;
}

template <PyTypeObject* (*Check)(PyObject*) noexcept, getattrofunc (*Read)() noexcept>
PyObject* install_read(PyObject*, ClsArgs& a) {
  PyTypeObject* t = Check(a.cls);
  if (!t) return nullptr;
  getattrofunc read = Read();
  if (!read) return internal_error(msg::kObjectLayerMissing);
  t->tp_getattro = read;
  Py_RETURN_NONE;
}

template <bool (*Test)(PyTypeObject*)>
PyObject* probe(PyObject*, ClsArgs& a) {
  PyTypeObject* t = class_arg(a.cls);
  return t ? PyBool_FromLong(Test(t)) : nullptr;
}

bool getattro_is_fast(PyTypeObject* t) {
  getattrofunc fast = object_read_fast();
  return fast && t->tp_getattro == fast;
}
bool getattro_is_native(PyTypeObject* t) { return t->tp_getattro == kObjectRead || getattro_is_fast(t); }
bool has_tp_init(PyTypeObject* t) { return t->tp_init != nullptr; }

PyObject* type_layout(PyObject*, ClsArgs& a) {
  PyTypeObject* t = class_arg(a.cls);
  if (!t) return nullptr;
  Ref name = Ref::steal(PyUnicode_DecodeUTF8(t->tp_name, static_cast<Py_ssize_t>(strlen(t->tp_name)), "replace"));
  if (!name) return nullptr;
  return Py_BuildValue("(nnO)", t->tp_basicsize, t->tp_dictoffset, name.get());
}

// --- generic attribute functions --------------------------------------------

struct ValueArgs {
  PyObject* value;
};
struct GetArgs {
  PyObject* obj;
  PyObject* name;
};
struct SetArgs {
  PyObject* obj;
  PyObject* name;
  PyObject* value;
};
constexpr Arg<ValueArgs> kValueArgs[] = {{{"value", true}, &ValueArgs::value}};
constexpr Arg<GetArgs> kGetArgs[] = {{{"obj", true}, &GetArgs::obj}, {{"name", true}, &GetArgs::name}};
constexpr Arg<SetArgs> kSetArgs[] = {
    {{"obj", true}, &SetArgs::obj}, {{"name", true}, &SetArgs::name}, {{"value", true}, &SetArgs::value}};

PyObject* is_inferential(PyObject*, ValueArgs& a) { return PyBool_FromLong(record::is_inferential_by_mro(a.value)); }

// Type objects keep their own attribute protocol, as the interpreter's
// wrappers of the generic operations insist.
bool refuse_type(PyObject* obj, const char* text) noexcept {
  if (!PyType_Check(obj)) return false;
  PyErr_SetString(PyExc_TypeError, text);
  return true;
}

PyObject* generic_getattr(PyObject*, GetArgs& a) {
  if (refuse_type(a.obj, msg::kGetattrOnType)) return nullptr;
  return PyObject_GenericGetAttr(a.obj, a.name);
}

PyObject* generic_setattr(PyObject*, SetArgs& a) {
  if (refuse_type(a.obj, msg::kSetattrOnType) || PyObject_GenericSetAttr(a.obj, a.name, a.value) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* generic_delattr(PyObject*, GetArgs& a) {
  if (refuse_type(a.obj, msg::kDelattrOnType) || PyObject_GenericSetAttr(a.obj, a.name, nullptr) < 0) return nullptr;
  Py_RETURN_NONE;
}

#define VN_CLS_ENTRY(id, fname) constexpr Entry<ClsArgs> id{fname, kClsArgs, 1};
VN_CLS_ENTRY(kLayout, "_kernel_probe_type_layout")
VN_CLS_ENTRY(kRoundtrip, "_kernel_roundtrip_tp_init")
VN_CLS_ENTRY(kInstallInit, "_install_native_tp_init")
VN_CLS_ENTRY(kInstallRecordInit, "_install_native_record_tp_init")
VN_CLS_ENTRY(kInstallRead, "_install_native_tp_getattro")
VN_CLS_ENTRY(kInstallReadFast, "_install_native_tp_getattro_fast")
VN_CLS_ENTRY(kInstallRecordRead, "_install_native_record_tp_getattro")
VN_CLS_ENTRY(kIsNative, "_kernel_tp_getattro_is_native")
VN_CLS_ENTRY(kIsFast, "_kernel_tp_getattro_is_fast")
#undef VN_CLS_ENTRY
constexpr Entry<ValueArgs> kIsInferential{"_kernel_is_inferential", kValueArgs, 1};
constexpr Entry<GetArgs> kGenericGet{"_kernel_generic_getattr", kGetArgs, 2};
constexpr Entry<SetArgs> kGenericSet{"_kernel_generic_setattr", kSetArgs, 3};
constexpr Entry<GetArgs> kGenericDel{"_kernel_generic_delattr", kGetArgs, 2};

template <const Entry<ClsArgs>& E, auto Impl>
PyMethodDef cls_def(const char* summary) noexcept {
  return method_def<ClsArgs, E, Impl>(E.sig.fname, 0, "$module, /", summary);
}

}  // namespace

void offer_object_slots(const ObjectSlots* slots) noexcept {
  if (slots) g_object_slots.offer(slots);
}

PyObject* object_getattro_body(PyObject* self, PyObject* name) {
  PyObject* r = PyObject_GenericGetAttr(self, name);
  if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
  PyObject* missing = PyErr_GetRaisedException();
  int symbolic = reads_symbolically(self, name);
  if (symbolic <= 0) {
    if (symbolic == 0) PyErr_SetRaisedException(missing);
    else Py_DECREF(missing);
    return nullptr;
  }
  Py_DECREF(missing);
  return call_method(self, Name::sym_inferred, name);
}

PyMethodDef probe_type_layout_def() noexcept {
  return cls_def<kLayout, type_layout>("(tp_basicsize, tp_dictoffset, tp_name) of a class.");
}
PyMethodDef roundtrip_tp_init_def() noexcept {
  return cls_def<kRoundtrip, probe<has_tp_init>>("Whether the class has an initialiser slot.");
}
PyMethodDef install_tp_init_def() noexcept {
  return cls_def<kInstallInit, install_init<object_class_arg, object_init>>(
      "Install the native object initialiser into a SymObject subclass.");
}
PyMethodDef install_record_tp_init_def() noexcept {
  return cls_def<kInstallRecordInit, install_init<record_class_arg, record_init>>(
      "Install the native record initialiser into a record class.");
}
PyMethodDef install_tp_getattro_def() noexcept {
  return cls_def<kInstallRead, install_read<object_class_arg, object_read>>(
      "Install the generic native attribute read into a SymObject subclass.");
}
PyMethodDef install_tp_getattro_fast_def() noexcept {
  return cls_def<kInstallReadFast, install_read<object_class_arg, object_read_fast>>(
      "Install the fast native attribute read into a SymObject subclass.");
}
PyMethodDef install_record_tp_getattro_def() noexcept {
  return cls_def<kInstallRecordRead, install_read<record_class_arg, record_read>>(
      "Install the native record attribute read into a record class.");
}
PyMethodDef tp_getattro_is_native_def() noexcept {
  return cls_def<kIsNative, probe<getattro_is_native>>("Whether a native object read slot is installed.");
}
PyMethodDef tp_getattro_is_fast_def() noexcept {
  return cls_def<kIsFast, probe<getattro_is_fast>>("Whether the fast native object read slot is installed.");
}
PyMethodDef is_inferential_def() noexcept {
  return method_def<ValueArgs, kIsInferential, is_inferential>(
      "_kernel_is_inferential", 0, "$module, /", "Whether the value's type defines `infer` along its MRO.");
}
PyMethodDef generic_getattr_def() noexcept {
  return method_def<GetArgs, kGenericGet, generic_getattr>("_kernel_generic_getattr", 0, "$module, /",
                                                           "The interpreter's generic attribute read.");
}
PyMethodDef generic_setattr_def() noexcept {
  return method_def<SetArgs, kGenericSet, generic_setattr>("_kernel_generic_setattr", 0, "$module, /",
                                                           "The interpreter's generic attribute store.");
}
PyMethodDef generic_delattr_def() noexcept {
  return method_def<GetArgs, kGenericDel, generic_delattr>("_kernel_generic_delattr", 0, "$module, /",
                                                           "The interpreter's generic attribute delete.");
}

}  // namespace vn::kernel::tp_slots
