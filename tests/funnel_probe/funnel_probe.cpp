// Test-only module `_vorn_funnel_probe`: the field classification, the funnel
// and the spec probes, driven over the module's own classes. It links its
// own copy of the core, whose class registry is filled at import with the
// classes of `vorn_core._native` (same layout, same code), so the probes
// read real specs and fields natively. Its typing bridge is installed by the
// tests through its own `_install_typing_bridge`; errors it raises itself
// (the internal error, its KeyPath) are its copy's classes.
#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "errors.hpp"
#include "hold.hpp"
#include "nomem.hpp"
#include "ref.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge.hpp"
#include "typing/field/meta.hpp"
#include "typing/funnel/funnel.hpp"
#include "typing/value_spec/leaf_probes.hpp"
#include "typing/value_spec/spec_probes.hpp"
#include "typing/value_spec/base.hpp"

namespace vn::funnel_probe {
// Both follow the exec convention: 0 on success, -1 with the exception set. exec_funnel_probe
// passes a failure on, so the import fails.
int register_schema_native(PyObject* module) noexcept;  // schema_native.cpp
int register_fast_paths(PyObject* module) noexcept;     // fast_paths.cpp
}

#include "../common/fail_alloc.hpp"

namespace {

using namespace vn;
namespace field = vn::typing::field;
namespace funnel = vn::typing::funnel;
namespace vs = vn::typing::value_spec;

// Compared by identity in field_meta and while_held_exclusive. It is filled on the first exec and
// then kept for the life of the process.
PyObject* g_field_type = nullptr;   // vorn_core._native.Field (strong)
PyTypeObject* g_handle_type = nullptr;

// ---------------------------------------------------------------------------
// MetaHandle: keeps one classification record alive.

struct MetaHandle {
  PyObject_HEAD
  field::FieldMetaPtr meta;
};

// tp_free only returns raw memory, so the shared_ptr has to be destroyed by hand first; without
// that the record's share would never be given up. The record itself goes when the last share
// does.
void handle_dealloc(PyObject* self) {
  PyTypeObject* t = Py_TYPE(self);
  reinterpret_cast<MetaHandle*>(self)->meta.~shared_ptr();
  t->tp_free(self);
  // Instances of a heap type own a reference to their type, taken by tp_alloc. It is dropped last
  // and through t, because self is already gone after tp_free.
  Py_DECREF(t);
}

// Takes over one share of the record. A null meta is handed on as a null result with no exception
// set here, so the classifier's own exception is what the caller sees.
PyObject* wrap_meta(field::FieldMetaPtr meta) {
  if (!meta) return nullptr;
  PyObject* self = g_handle_type->tp_alloc(g_handle_type, 0);
  if (!self) return nullptr;
  // tp_alloc returns zeroed memory and runs no C++ constructor, so the shared_ptr is constructed
  // in place; assigning to it would treat raw bytes as a live object. The matching destructor call
  // is in handle_dealloc.
  new (&reinterpret_cast<MetaHandle*>(self)->meta) field::FieldMetaPtr(std::move(meta));
  return self;
}

// The reference is good only while self keeps its share of the record.
const field::FieldMeta& meta_of(PyObject* self) { return *reinterpret_cast<MetaHandle*>(self)->meta; }

// PyList_Append takes its own references, so v keeps the ones it has. If PyList_New fails and v is
// empty, the loop never tests out, but release() then returns null with the exception still set.
PyObject* list_of(const std::vector<Ref>& v) {
  Ref out = Ref::steal(PyList_New(0));
  for (const Ref& r : v)
    if (!out || PyList_Append(out.get(), r.get()) < 0) return nullptr;
  return out.release();
}

PyObject* checked_list(const field::FieldMeta& m) {
  Ref out = Ref::steal(PyList_New(0));
  for (const auto& p : m.checked) {
    // A failed list gives a null pair without calling PyTuple_Pack, so the one test below covers a
    // failure of the list as well as of the pair.
    Ref pair = Ref::steal(out ? PyTuple_Pack(2, p.first.get(), p.second.get()) : nullptr);
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

// Steals v. PyDict_SetItemString adds a reference of its own, so the Ref here drops the caller's.
// A null v means its builder failed and becomes -1, which lets calls be chained with the builder
// as the argument. Borrowed objects must go through Py_NewRef first.
int set_item(PyObject* d, const char* k, PyObject* v) {
  Ref value = Ref::steal(v);
  return value ? PyDict_SetItemString(d, k, value.get()) : -1;
}

// Every member of the record, under its own name.
PyObject* handle_facts(PyObject* self, PyObject*) {
  const field::FieldMeta& m = meta_of(self);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const struct { const char* name; bool value; } flags[] = {
      {"validation", m.validation},   {"accept_any", m.accept_any},
      {"widen_to_float", m.widen_to_float}, {"wrap", m.wrap},
      {"custom_apply", m.custom_apply}, {"default_missing", m.default_missing},
      {"has_default", m.has_default}, {"frozen", m.frozen},
      {"scalar_elements", m.scalar_elements},
  };
  // The first failure stops the chain, so no later builder runs with an exception pending, and the
  // half-filled dict is freed by d.
  if (set_item(d.get(), "exact", list_of(m.exact)) < 0 ||
      set_item(d.get(), "checked", checked_list(m)) < 0 ||
      set_item(d.get(), "subclass", list_of(m.subclass)) < 0 ||
      set_item(d.get(), "key", Py_NewRef(m.key.get())) < 0 ||
      set_item(d.get(), "value_spec", Py_NewRef(m.value_spec.get())) < 0 ||
      set_item(d.get(), "symbolic", vs::tri_to_py(m.symbolic)) < 0)
    return nullptr;
  for (const auto& f : flags)
    if (set_item(d.get(), f.name, PyBool_FromLong(f.value)) < 0) return nullptr;
  return d.release();
}

PyObject* handle_record_id(PyObject* self, PyObject*) {
  // The address identifies the record, not the handle: two handles sharing one record give the
  // same number, which shows whether a classification was reused. Numbers are comparable only
  // while both handles live, since a freed address can be used again.
  return PyLong_FromVoidPtr(const_cast<field::FieldMeta*>(&meta_of(self)));
}

// (tag, value): the input for Verbatim, the carried value, or None.
PyObject* accept_tuple(const funnel::Accept& a, PyObject* input) {
  // The Verbatim tag wins even if a value is carried. For input 5 a Verbatim result gives (tag,
  // 5); another tag gives its value, or None when it has none. The pointer is borrowed, and the
  // "O" format adds the reference the tuple needs.
  PyObject* v = a.tag == funnel::Accept::Tag::Verbatim ? input : a.value ? a.value.get() : Py_None;
  return Py_BuildValue("(sO)", funnel::accept_tag_text(a.tag), v);
}

// leaf(value) -> (tag, value or None)
PyObject* handle_leaf(PyObject* self, PyObject* value) {
  funnel::Accept a;
  if (funnel::funnel_leaf(value, meta_of(self), a) < 0) return nullptr;
  return accept_tuple(a, value);
}

// accept(value, key, root_path=None, allow_partial=False, omit_paths=False, path_is_child=False)
PyObject* handle_accept(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"value", "key", "root_path", "allow_partial", "omit_paths",
                             "path_is_child", nullptr};
  PyObject *value, *key, *root = Py_None;
  int partial = 0, omit = 0, is_child = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Oppp", const_cast<char**>(kw), &value, &key,
                                   &root, &partial, &omit, &is_child))
    return nullptr;
  funnel::FunnelContext ctx;
  // An omitted root_path reaches the funnel as None, not as a null pointer.
  ctx.root_path = root;
  ctx.allow_partial = partial;
  ctx.omit_paths = omit;
  ctx.path_is_child = is_child;
  funnel::Accept a;
  if (funnel::funnel_accept(value, meta_of(self), key, ctx, a) < 0) return nullptr;
  return accept_tuple(a, value);
}

// "accept" is cast by way of void (*)() because it takes three arguments while PyCFunction
// declares two. METH_KEYWORDS is what makes CPython call it with all three, so flag and signature
// must change together.
PyMethodDef kHandleMethods[] = {
    {"facts", handle_facts, METH_NOARGS, nullptr},
    {"record_id", handle_record_id, METH_NOARGS, nullptr},
    {"leaf", handle_leaf, METH_O, nullptr},
    {"accept", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_accept)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, kHandleMethods},
    {0, nullptr},
};

// The basic size covers the shared_ptr member as well as the object header. Py_TPFLAGS_HAVE_GC is
// not set, so instances are not tracked and handle_dealloc has nothing to untrack.
PyType_Spec kHandleSpec = {"_vorn_funnel_probe.MetaHandle", sizeof(MetaHandle), 0,
                           Py_TPFLAGS_DEFAULT, kHandleSlots};

// ---------------------------------------------------------------------------
// Module functions

PyObject* field_meta(PyObject*, PyObject* f) {
  // An identity test, not isinstance: an instance of a Field subclass is refused, and so is one of
  // this copy's own Field class.
  if (reinterpret_cast<PyObject*>(Py_TYPE(f)) != g_field_type)
    return PyErr_Format(PyExc_TypeError, "field_meta needs a native Field");
  return wrap_meta(field::field_meta(f));
}

PyObject* build_field_meta(PyObject*, PyObject* args) {
  PyObject *text, *f, *spec;
  if (!PyArg_ParseTuple(args, "OOO", &text, &f, &spec)) return nullptr;
  return wrap_meta(field::build_field_meta(text, f, spec));
}

PyObject* candidate_specs(PyObject*, PyObject* spec) {
  std::vector<Ref> out;
  if (field::candidate_specs(spec, out) < 0) return nullptr;
  return list_of(out);
}

// Turns a probe's status and out-parameter into a Python result. Only the sign of r counts: -1
// passes on the exception, while 0 and 1 are treated alike and out decides. An empty out becomes
// None; a filled one gives its reference to the caller.
PyObject* from_ref(int r, Ref& out) {
  if (r < 0) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}

PyObject* is_scalar_value(PyObject*, PyObject* v) { return PyBool_FromLong(vs::is_scalar_value(v)); }

PyObject* spec_exact_leaf_type(PyObject*, PyObject* s) {
  Ref out;
  // out is passed by reference and read inside from_ref, after the probe has filled it, so the
  // order in which the two arguments are evaluated does not matter.
  return from_ref(vs::spec_exact_leaf_type(s, out), out);
}

PyObject* checked_leaf_type(PyObject*, PyObject* s) {
  Ref out;
  return from_ref(vs::checked_leaf_type(s, out), out);
}

PyObject* is_object_candidate(PyObject*, PyObject* s) {
  Ref out;
  return from_ref(vs::is_object_candidate(s, out), out);
}

// For probes that answer -1, 0 or 1. The sign is tested first because PyBool_FromLong(-1) would
// give True and leave an exception pending.
PyObject* truth(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }
PyObject* is_container_candidate(PyObject*, PyObject* s) { return truth(vs::is_container_candidate(s)); }
PyObject* proven_scalar_leaf(PyObject*, PyObject* s) { return truth(vs::proven_scalar_leaf(s)); }
PyObject* is_scalar_identity_transform(PyObject*, PyObject* s) {
  return truth(vs::is_scalar_identity_transform(s));
}

// container_fill_info(spec) -> ("none" | "tuple" | "list_or_dict", flag)
PyObject* container_fill_info(PyObject*, PyObject* s) {
  vs::FillInfo info;
  if (vs::container_fill_info(s, info) < 0) return nullptr;
  // A kind other than Tuple and ListOrDict reads as "none". The scalar_elements flag is reported
  // in that case too.
  const char* kind = info.kind == vs::FillKind::Tuple        ? "tuple"
                     : info.kind == vs::FillKind::ListOrDict ? "list_or_dict"
                                                                 : "none";
  return Py_BuildValue("(sO)", kind, info.scalar_elements ? Py_True : Py_False);
}

PyObject* object_accept(PyObject*, PyObject* args) {
  PyObject *cls, *value;
  int partial;
  if (!PyArg_ParseTuple(args, "OOp", &cls, &value, &partial)) return nullptr;
  Ref out;
  return from_ref(vs::object_accept(cls, value, partial, out), out);
}

// check_path(key, root_path, omit_paths, path_is_child)
PyObject* check_path(PyObject*, PyObject* args) {
  PyObject *key, *root;
  int omit, is_child;
  if (!PyArg_ParseTuple(args, "OOpp", &key, &root, &omit, &is_child)) return nullptr;
  funnel::FunnelContext ctx;
  ctx.root_path = root;
  ctx.omit_paths = omit;
  ctx.path_is_child = is_child;
  return funnel::check_path(key, ctx);
}

// while_held_exclusive(obj, fn): fn() while a native spec or Field is held
// exclusively, as by one of its own mutations.
PyObject* while_held_exclusive(PyObject*, PyObject* args) {
  PyObject *obj, *fn;
  if (!PyArg_ParseTuple(args, "OO", &obj, &fn)) return nullptr;
  // Points into obj itself, which the argument tuple keeps alive for the whole call.
  HoldCounter* counter = nullptr;
  if (vs::is_native_spec(obj)) counter = &vs::as_spec(obj)->hold;
  else if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == g_field_type) counter = &field::as_field(obj)->hold;
  else return PyErr_Format(PyExc_TypeError, "needs a native spec or Field");
  // If the hold is refused, h tests false and fn is never called. Otherwise it stays in force
  // until h goes out of scope, after fn has returned or raised, so anything fn does with obj meets
  // the exclusive hold.
  ExclusiveHold h(*counter, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return PyObject_CallNoArgs(fn);
}

using test_alloc::fail_native_alloc;
using test_alloc::native_alloc_fails;

PyObject* internal_error_type(PyObject*, PyObject*) { return Py_XNewRef(vn::internal_error_type()); }
PyObject* keypath_class(PyObject*, PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(topology::KeyPath::type()));
}

PyMethodDef kFunctions[] = {
    {"field_meta", field_meta, METH_O, nullptr},
    {"build_field_meta", build_field_meta, METH_VARARGS, nullptr},
    {"candidate_specs", candidate_specs, METH_O, nullptr},
    {"is_scalar_value", is_scalar_value, METH_O, nullptr},
    {"spec_exact_leaf_type", spec_exact_leaf_type, METH_O, nullptr},
    {"checked_leaf_type", checked_leaf_type, METH_O, nullptr},
    {"is_object_candidate", is_object_candidate, METH_O, nullptr},
    {"is_container_candidate", is_container_candidate, METH_O, nullptr},
    {"proven_scalar_leaf", proven_scalar_leaf, METH_O, nullptr},
    {"container_fill_info", container_fill_info, METH_O, nullptr},
    {"is_scalar_identity_transform", is_scalar_identity_transform, METH_O, nullptr},
    {"object_accept", object_accept, METH_VARARGS, nullptr},
    {"check_path", check_path, METH_VARARGS, nullptr},
    {"while_held_exclusive", while_held_exclusive, METH_VARARGS, nullptr},
    {"fail_native_alloc", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fail_native_alloc)),
     METH_FASTCALL, nullptr},
    {"native_alloc_fails", native_alloc_fails, METH_NOARGS, nullptr},
    {"internal_error_type", internal_error_type, METH_NOARGS, nullptr},
    {"keypath_class", keypath_class, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The registry of this copy takes the module's own classes, in registry order.
constexpr const char* kSpecClassNames[] = {
    "SpecBase", "Bool", "Str", "Int", "Float", "Enum", "Any", "List",
    "Tuple", "Union", "Object", "Type", "Dict", "Callable", "Functor",
};
// Table positions are cast to SpecClassId, so the two must agree entry by entry. This checks only
// the length: swapping two names still compiles and would register each class under the other's
// id.
static_assert(std::size(kSpecClassNames) == static_cast<size_t>(vs::SpecClassId::Count));

// Returns 0, or -1 with the exception set. Classes offered before a failure stay offered.
int adopt_native_classes() {
  Ref native = Ref::steal(PyImport_ImportModule("vorn_core._native"));
  if (!native) return -1;
  for (size_t i = 0; i < std::size(kSpecClassNames); ++i) {
    Ref cls = Ref::steal(PyObject_GetAttrString(native.get(), kSpecClassNames[i]));
    if (!cls) return -1;
    // Must come before the cast below, which would otherwise read an arbitrary object as a type.
    if (!PyType_Check(cls.get())) {
      PyErr_Format(PyExc_TypeError, "%s is not a class", kSpecClassNames[i]);
      return -1;
    }
    // The index is the id: "SpecBase" goes in as 0, "List" as 7, "Functor" as 14.
    vs::offer_spec_class(static_cast<vs::SpecClassId>(i), reinterpret_cast<PyTypeObject*>(cls.get()));
  }
  // Exec can run again for a new module object. The guard keeps the first Field reference, which
  // would otherwise be overwritten and leaked.
  if (!g_field_type) {
    g_field_type = PyObject_GetAttrString(native.get(), "Field");
    if (!g_field_type) return -1;
  }
  return 0;
}

// The probe functions are added last, so field_meta and the others become reachable only once the
// classes are adopted and both type globals are set. Each failure returns -1 at once, with the
// exception of the step that failed.
int exec_funnel_probe(PyObject* m) {
  if (typing::register_installers(m) < 0 || adopt_native_classes() < 0) return -1;
  if (!g_handle_type) {
    g_handle_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(m, &kHandleSpec, nullptr));
    if (!g_handle_type) return -1;
  }
  if (funnel_probe::register_schema_native(m) < 0 || funnel_probe::register_fast_paths(m) < 0) return -1;
  return PyModule_AddFunctions(m, kFunctions);
}

// Multiple interpreters are ruled out because g_field_type and g_handle_type are plain globals,
// shared by the whole process.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_funnel_probe)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_vorn_funnel_probe", "", 0, nullptr, kSlots,
                    nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs exec_funnel_probe from the slots.
PyMODINIT_FUNC PyInit__vorn_funnel_probe() { return PyModuleDef_Init(&kDef); }
