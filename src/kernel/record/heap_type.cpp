// Record heap types: built on the type factory's run-time classes, with the
// field descriptors, the type attributes and the kernel's native record.
#include "heap_type.hpp"

#include <climits>
#include <cstring>
#include <vector>

#include "../../args.hpp"
#include "../../debug_quote.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../ref.hpp"
#include "../../runtime_class.hpp"
#include "layout.hpp"
#include "messages.hpp"
#include "slots.hpp"
#include "type_registry.hpp"

namespace vn::kernel::record::heap_type {

namespace {

// Creates record types and sets per-class flags on them. The module functions check and convert
// their arguments, make_from works out where the new cells start, and make runs build behind an
// exception guard. build checks the names, computes one byte offset per field, has slots make the
// descriptor table, creates the class and last registers its layout through remember. A subtype
// reads the registered layout of its base, so the base must be made first. The two setter
// functions change flags in descriptors that already exist.
constexpr const char* kModulePrefix = "vorn_core._native.";

// The given name when it has a dot, else the module's dotted name.
PyObject* type_name(PyObject* name) noexcept {
  Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1);
  // PyUnicode_FindChar gives -1 for no dot and -2 for an error, so the two must be told apart
  // before the prefix is added.
  if (dot == -2) return nullptr;
  if (dot >= 0) return Py_NewRef(name);
  return PyUnicode_FromFormat("%s%U", kModulePrefix, name);
}

// Returns -1 so that callers can return the call itself. When quoting the name fails, exc is not
// raised and the error from the quoting stays.
int raise_quoted(PyObject* exc, const char* fmt, PyObject* name) noexcept {
  Ref shown = Ref::steal(debug_quoted(name));
  if (shown) PyErr_Format(exc, fmt, PyUnicode_AsUTF8(shown.get()));
  return -1;
}

// A field with one of these names would clash with the descriptors Python uses for weak references
// and the instance dict.
int check_reserved_names(PyObject* field_names) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(field_names); ++i) {
    PyObject* n = PyList_GET_ITEM(field_names, i);
    if (PyUnicode_EqualToUTF8(n, "__weakref__") || PyUnicode_EqualToUTF8(n, "__dict__")) {
      return raise_quoted(PyExc_ValueError, msg::kReservedFieldName, n);
    }
  }
  return 0;
}

int check_c_text(PyObject* text) noexcept {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) return -1;
  // The names go on as C strings, which end at the first nul. "a\0b" has length 3 but strlen 1, so
  // it would be cut to "a".
  if (std::strlen(s) != static_cast<size_t>(n)) {
    PyErr_SetString(PyExc_ValueError, msg::kInteriorNul);
    return -1;
  }
  return 0;
}

int check_c_texts(PyObject* field_names, PyObject* tp_name) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(field_names); ++i) {
    if (check_c_text(PyList_GET_ITEM(field_names, i)) < 0) return -1;
  }
  return check_c_text(tp_name);
}

// The private layout of the new type: the base's fields, then its own. A
// repeated name is refused.
PyObject* offsets_of(PyObject* field_names, const std::vector<Py_ssize_t>& offsets,
                     const RecordInfo* base) noexcept {
  // Starting from a copy leaves the base's own layout unchanged and makes inherited names count as
  // taken.
  Ref dict = Ref::steal(base ? PyDict_Copy(base->offsets) : PyDict_New());
  if (!dict) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(field_names); ++i) {
    PyObject* n = PyList_GET_ITEM(field_names, i);
    // Each name is added before the next is tested, so ["a", "a"] fails on the second one. A
    // result of -1 is a lookup error and passes through as it is.
    int has = PyDict_Contains(dict.get(), n);
    if (has != 0) return has < 0 ? nullptr : (raise_quoted(PyExc_ValueError, msg::kDuplicateField, n), nullptr);
    Ref at = Ref::steal(PyLong_FromSsize_t(offsets[static_cast<size_t>(i)]));
    if (!at || PyDict_SetItem(dict.get(), n, at.get()) < 0) return nullptr;
  }
  return dict.release();
}

// total counts the reserved cells of the whole chain, region those of the root. A root with 0 and
// a subtype adding 9 gives total 9 and region 0, hence kNoView.
slots::Mode mode_of(Py_ssize_t total, Py_ssize_t region) noexcept {
  // The view cell is role 6 of the root region: only a root region of a
  // production record has one.
  if (total == 0) return slots::kNoReserved;
  return region >= layout::kTopologyReserved ? slots::kWithView : slots::kNoView;
}

int set_type_attrs(PyObject* type, Py_ssize_t total, PyObject* offsets) noexcept {
  Ref reserved = Ref::steal(PyLong_FromSsize_t(total));
  // Python code gets its own copy, so changing the attribute's dict cannot alter the layout kept
  // for the kernel.
  Ref shown = Ref::steal(PyDict_Copy(offsets));
  if (!reserved || !shown) return -1;
  if (PyObject_SetAttr(type, interned(Name::dunder_slot_reserved), reserved.get()) < 0) return -1;
  return PyObject_SetAttr(type, interned(Name::dunder_slot_field_offsets), shown.get());
}

PyObject* build(PyObject* name, PyObject* field_names, const Layout& lay, PyTypeObject* base, bool enable_topo) {
  Ref tp_name = Ref::steal(type_name(name));
  if (!tp_name || check_reserved_names(field_names) < 0 || check_c_texts(field_names, tp_name.get()) < 0) {
    return nullptr;
  }
  // Without registered info the base would count as having no reserved cells and no fields, so
  // callers must pass a registered record type.
  const RecordInfo* base_info = base ? own_info(base) : nullptr;
  Py_ssize_t total = (base_info ? base_info->total_reserved : 0) + lay.reserved;
  // The region size is inherited from the root unchanged; reserved cells added by a subtype only
  // raise total.
  Py_ssize_t region = base_info ? base_info->region_reserved : lay.reserved;
  // Only a root with the full reserved region owns the weak-reference list head; subtypes inherit
  // it and must not add a second.
  bool weakref = !base && lay.reserved >= layout::kTopologyReserved;
  std::vector<Py_ssize_t> offsets;
  // Fields follow the type's new reserved cells. With start 16, 8-byte cells, 9 reserved and 2
  // fields, the offsets are 16 + 8 * 9 = 88 and then 96.
  for (Py_ssize_t i = 0; i < lay.fields; ++i) offsets.push_back(lay.start + layout::kCell * (lay.reserved + i));
  Ref private_offsets = Ref::steal(offsets_of(field_names, offsets, base_info));
  if (!private_offsets) return nullptr;
  // The descriptors store the name pointers without taking references, so the names must outlive
  // the table.
  PyGetSetDef* table = slots::make_table(&PyList_GET_ITEM(field_names, 0), offsets.data(), lay.fields,
                                         mode_of(total, region), enable_topo, weakref);
  if (!table) return nullptr;
  PyType_Slot extra[] = {{Py_tp_getset, table}, {0, nullptr}};
  RuntimeClassDesc desc{PyUnicode_AsUTF8(tp_name.get())};
  desc.base = base;
  desc.cells = lay.reserved + lay.fields;
  // The list head is the last of the nine reserved cells, at index 8; -1 means that this type adds
  // none.
  desc.weaklist_cell = weakref ? layout::kWeaklistCell : -1;
  desc.slots = extra;
  Ref type = Ref::steal(make_runtime_class(desc));
  if (!type || set_type_attrs(type.get(), total, private_offsets.get()) < 0) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  // The info takes over the reference to the private offsets. The basic size is read from the
  // finished type, since a subtype's cells start there.
  RecordInfo info{region, total, tp->tp_basicsize, private_offsets.release()};
  // The extra reference to the list goes with the registration and keeps the names used by the
  // descriptors alive.
  if (!remember(tp, info, Py_NewRef(field_names))) return nullptr;
  return type.release();
}

// --- module functions -----------------------------------------------------

// A list of names: any sequence of strs but a str; a new list of exact,
// interned strs, or nullptr with TypeError naming the argument.
PyObject* names_arg(const char* arg, PyObject* obj) noexcept {
  // A str is itself a sequence, so "ab" would otherwise pass as the two fields "a" and "b".
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, msg::kNamesNotStr, arg);
    return nullptr;
  }
  // The new list belongs to this function, so its items can be replaced in place without touching
  // the caller's sequence.
  Ref list = Ref::steal(PySequence_List(obj));
  if (!list) return prefix_pending_type_error(arg), nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(item)) return raise_arg_cast_error(arg, item, "str");
    // A str subclass instance becomes an exact str here; an exact str comes back as the same
    // object with a new reference.
    PyObject* exact = PyUnicode_FromObject(item);
    if (!exact) return nullptr;
    PyUnicode_InternInPlace(&exact);
    PyList_SET_ITEM(list.get(), i, exact);
    // PyList_SET_ITEM does not release the item it overwrites, so the old reference is dropped by
    // hand.
    Py_DECREF(item);
  }
  return list.release();
}

struct MakeArgs {
  PyObject* base;  // absent for a root
  PyObject* name;
  PyObject* field_names;
  PyObject* reserved_count;
  PyObject* enable_topo;
};

PyObject* make_from(PyTypeObject* base, MakeArgs& a) {
  if (!PyUnicode_Check(a.name)) return raise_arg_cast_error("name", a.name, "str");
  Ref names = Ref::steal(names_arg("field_names", a.field_names));
  Py_ssize_t reserved = 0;
  bool topo = true;
  // The null test on names comes first, so no further argument is converted while an error is
  // already set.
  if (!names || !non_negative_arg("reserved_count", a.reserved_count, reserved) ||
      !opt_bool_arg("enable_topo", a.enable_topo, &topo)) {
    return nullptr;
  }
  // A subtype's cells begin where the base instance ends, a root's right after the object header.
  Py_ssize_t start = base ? base->tp_basicsize : layout::region_start();
  Py_ssize_t fields = PyList_GET_SIZE(names.get());
  // Dividing first avoids overflow in the size sum. With start 16, 8-byte cells and 2 fields,
  // reserved may be at most 268435453 - 2 = 268435451, which keeps the instance size within an
  // int.
  if (reserved > (INT_MAX - start) / layout::kCell - fields) {
    PyErr_SetString(PyExc_OverflowError, msg::kTooManyCells);
    return nullptr;
  }
  return make(a.name, names.get(), Layout{start, reserved, fields}, base, topo);
}

constexpr Arg<MakeArgs> kMakeArgs[] = {{{"name", true}, &MakeArgs::name},
                                       {{"field_names", true}, &MakeArgs::field_names},
                                       {{"reserved_count", true}, &MakeArgs::reserved_count},
                                       {{"enable_topo", false, "True"}, &MakeArgs::enable_topo}};
constexpr Arg<MakeArgs> kSubArgs[] = {{{"base", true}, &MakeArgs::base},
                                      {{"name", true}, &MakeArgs::name},
                                      {{"field_names", true}, &MakeArgs::field_names},
                                      {{"reserved_count", true}, &MakeArgs::reserved_count},
                                      {{"enable_topo", false, "True"}, &MakeArgs::enable_topo}};
// The last number must match the length of the argument table: four here, five with the base.
constexpr Entry<MakeArgs> kMake{"_kernel_make_record", kMakeArgs, 4};
constexpr Entry<MakeArgs> kMakeSub{"_kernel_make_record_subtype", kSubArgs, 5};

PyObject* py_make(PyObject*, MakeArgs& a) { return make_from(nullptr, a); }

PyObject* py_make_sub(PyObject*, MakeArgs& a) {
  if (!PyType_Check(a.base)) return raise_arg_cast_error("base", a.base, "type");
  auto* base = reinterpret_cast<PyTypeObject*>(a.base);
  // The check has to precede make_from, because build relies on the base's registered layout.
  if (!own_info(base)) {
    Ref shown = Ref::steal(PyType_GetName(base));
    if (shown) PyErr_Format(PyExc_TypeError, msg::kBaseNotRecord, shown.get());
    return nullptr;
  }
  return make_from(base, a);
}

struct TopoArgs {
  PyObject* record_type;
  PyObject* enable_topo;
};
struct KindsArgs {
  PyObject* record_type;
  PyObject* non_symbolic_names;
};
constexpr Arg<TopoArgs> kTopoArgs[] = {{{"record_type", true}, &TopoArgs::record_type},
                                       {{"enable_topo", true}, &TopoArgs::enable_topo}};
constexpr Arg<KindsArgs> kKindsArgs[] = {{{"record_type", true}, &KindsArgs::record_type},
                                         {{"non_symbolic_names", true}, &KindsArgs::non_symbolic_names}};
constexpr Entry<TopoArgs> kSetTopo{"_kernel_set_record_enable_topo", kTopoArgs, 2};
constexpr Entry<KindsArgs> kSetKinds{"_kernel_set_record_field_kinds", kKindsArgs, 2};

PyObject* py_set_topo(PyObject*, TopoArgs& a) {
  if (!PyType_Check(a.record_type)) return raise_arg_cast_error("record_type", a.record_type, "type");
  int topo = strict_bool_arg("enable_topo", a.enable_topo);
  if (topo < 0) return nullptr;
  // Only the type's own field descriptors are changed; a type that has none is left as it is and
  // the call still returns None.
  slots::set_enable_topo(reinterpret_cast<PyTypeObject*>(a.record_type), topo);
  Py_RETURN_NONE;
}

// Marks are only ever added. A later call with fewer names does not clear earlier ones, and a name
// that matches no own field is ignored.
PyObject* py_set_kinds(PyObject*, KindsArgs& a) {
  if (!PyType_Check(a.record_type)) return raise_arg_cast_error("record_type", a.record_type, "type");
  Ref names = Ref::steal(names_arg("non_symbolic_names", a.non_symbolic_names));
  if (!names || slots::set_non_symbolic(reinterpret_cast<PyTypeObject*>(a.record_type), names.get()) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* py_record_layout(PyObject*, PyObject*) {
  return Py_BuildValue("(nn)", layout::region_start(), layout::kCell);
}

PyObject* py_topology_reserved(PyObject*, PyObject*) { return PyLong_FromSsize_t(layout::kTopologyReserved); }

}  // namespace

PyObject* make(PyObject* name, PyObject* field_names, const Layout& layout, PyTypeObject* base,
               bool enable_topo) noexcept {
  // make is noexcept, yet the offsets vector in build can throw when memory runs out; the guard's
  // failure result is nullptr.
  return guarded<PyObject*>(nullptr, [&] { return build(name, field_names, layout, base, enable_topo); });
}

PyMethodDef make_record_def() noexcept {
  return method_def<MakeArgs, kMake, py_make>("_kernel_make_record", 0, "$module, /",
                                              "Make a root record type over object.");
}
PyMethodDef make_record_subtype_def() noexcept {
  return method_def<MakeArgs, kMakeSub, py_make_sub>("_kernel_make_record_subtype", 0, "$module, /",
                                                     "Make a record type laid out after a record base.");
}
PyMethodDef set_enable_topo_def() noexcept {
  return method_def<TopoArgs, kSetTopo, py_set_topo>(
      "_kernel_set_record_enable_topo", 0, "$module, /",
      "Bake the class's topo mode into the record type's own field descriptors.");
}
PyMethodDef set_field_kinds_def() noexcept {
  return method_def<KindsArgs, kSetKinds, py_set_kinds>(
      "_kernel_set_record_field_kinds", 0, "$module, /",
      "Mark the record type's own fields named here as non-symbolic.");
}
PyMethodDef record_layout_def() noexcept {
  // The text up to the "--" line is in the form from which CPython takes a builtin's text
  // signature; the rest becomes the docstring.
  return noargs_def<py_record_layout>("_kernel_record_layout",
                                      "_kernel_record_layout($module, /)\n--\n\nThe object instance size and the "
                                      "pointer size.");
}
PyMethodDef topology_reserved_def() noexcept {
  return noargs_def<py_topology_reserved>("_kernel_topology_reserved",
                                          "_kernel_topology_reserved($module, /)\n--\n\nThe reserved cell count "
                                          "of a production record.");
}

}  // namespace vn::kernel::record::heap_type
