// Record field descriptors: their closures, read and write rules, and the
// baking of per-class facts.
#include "slots.hpp"

#include <cstring>
#include <new>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../ref.hpp"
#include "../../set_once.hpp"
#include "../../symbolic/markers.hpp"
#include "inferential.hpp"
#include "layout.hpp"
#include "messages.hpp"

namespace vn::kernel::record::slots {

namespace {

SetOnceValue<InferentialRefusal> g_inferential_refusal;

PyObject* type_name(PyObject* inst) noexcept { return PyType_GetName(Py_TYPE(inst)); }

// The view cell's dict lookup: lookup errors are swallowed, a view that is
// not a dict finds nothing. 1 with `out`, 0, or -1 (an error that must not
// be swallowed).
int view_lookup(PyObject* inst, PyObject* name, Ref& out) noexcept {
  Ref view = Ref::borrow(layout::cell_at(inst, layout::region_start() + layout::kCell * node_state::kView));
  if (!view || !PyDict_Check(view.get())) return 0;
  PyObject* v = nullptr;
  int r = PyDict_GetItemRef(view.get(), name, &v);
  if (r < 0) return swallow_error() ? 0 : -1;
  out = Ref::steal(v);
  return r;
}

// The value stored for the field: the view's when it has one, else the
// cell's. Null with the error set for an unset cell that may not be read.
PyObject* stored_value(PyObject* inst, const FieldMeta& meta) {
  if (meta.mode == kWithView) {
    Ref hit;
    int r = view_lookup(inst, meta.name, hit);
    if (r < 0) return nullptr;
    if (r > 0) return hit.release();
  }
  if (PyObject* v = layout::cell_at(inst, meta.offset)) return Py_NewRef(v);
  if (meta.non_symbolic.load(std::memory_order_relaxed)) return missing_attribute_error(inst, meta.name);
  if (meta.mode == kNoReserved) Py_RETURN_NONE;
  Ref name = Ref::steal(type_name(inst));
  if (name) PyErr_Format(PyExc_ValueError, msg::kShouldCallSuperInit, name.get());
  return nullptr;
}

PyObject* infer(PyObject* value) noexcept { return call_method(value, Name::infer); }

// An inferential value of a field of a topology-enabled class: resolved
// against the instance's `_sym_attributes` entry when there is one.
PyObject* resolve_in_tree(PyObject* inst, const FieldMeta& meta, Ref value) {
  Ref attrs;
  int has = has_attr(inst, Name::_sym_attributes, &attrs);
  if (has < 0) return nullptr;
  if (has > 0) {
    if (!PyDict_Check(attrs.get())) return raise_cast_error(attrs.get(), "dict");
    PyObject* hit = nullptr;
    if (PyDict_GetItemRef(attrs.get(), meta.name, &hit) < 0) return nullptr;
    if (hit) value = Ref::steal(hit);
  }
  return infer(value.get());
}

PyObject* resolve_without_tree(PyObject* inst, const FieldMeta& meta, Ref value) {
  int needs = symbolic::markers::inferential_needs_topo(value.get());
  if (needs < 0) return nullptr;
  if (!needs) return infer(value.get());
  InferentialRefusal refuse = g_inferential_refusal.get();
  return refuse ? refuse(inst, meta.name) : internal_error(msg::kObjectLayerMissing);
}

PyObject* field_getter_fn(PyObject* inst, void* closure) {
  const auto& meta = *static_cast<const FieldMeta*>(closure);
  return guarded<PyObject*>(nullptr, vn::msg::kPanicInProperty, [&] { return field_get_body(inst, meta); });
}

// "property {repr(name)} of '{class name}' object has no deleter"; an
// unreadable class name shows empty, a failing repr as "?".
int no_deleter(PyObject* inst, PyObject* name) noexcept {
  Ref cls = Ref::steal(type_name(inst));
  if (!cls && !swallow_error()) return -1;
  if (!cls) cls = Ref::steal(PyUnicode_FromString(""));
  Ref shown = Ref::steal(PyObject_Repr(name));
  if (!shown && !swallow_error()) return -1;
  if (!shown) shown = Ref::steal(PyUnicode_FromString("?"));
  if (cls && shown) PyErr_Format(PyExc_AttributeError, msg::kNoDeleter, shown.get(), cls.get());
  return -1;
}

int slot_setter_fn(PyObject* inst, PyObject* value, void* closure) {
  const auto& meta = *static_cast<const FieldMeta*>(closure);
  PyObject*& cell = layout::cell_at(inst, meta.offset);
  if (value) {
    PyObject* old = cell;
    cell = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
  }
  if (!meta.non_symbolic.load(std::memory_order_relaxed)) return no_deleter(inst, meta.name);
  if (!cell) return missing_attribute_error(inst, meta.name), -1;
  Py_CLEAR(cell);
  return 0;
}

PyObject* weaklist_getter_fn(PyObject* inst, void*) {
  Py_ssize_t at = Py_TYPE(inst)->tp_weaklistoffset;
  PyObject* head = at > 0 ? layout::cell_at(inst, at) : nullptr;
  return Py_NewRef(head ? head : Py_None);
}

// The name of a table entry: the field name's UTF-8 text, kept for the process.
const char* entry_name(PyObject* name) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &n);
  if (!text) return nullptr;
  char* kept = new char[static_cast<size_t>(n) + 1];
  std::memcpy(kept, text, static_cast<size_t>(n) + 1);
  return kept;
}

PyGetSetDef* build_table(PyObject* const* names, const Py_ssize_t* offsets, Py_ssize_t n, Mode mode,
                         bool enable_topo, bool weakref) {
  auto* table = new PyGetSetDef[static_cast<size_t>(n) + 2]();
  PyGetSetDef* entry = table;
  for (Py_ssize_t i = 0; i < n; ++i, ++entry) {
    const char* text = entry_name(names[i]);
    if (!text) return nullptr;  // the partial table stays allocated, as the type's would
    auto* meta = new FieldMeta{offsets[i], names[i], mode, enable_topo};
    *entry = {text, field_getter_fn, slot_setter_fn, nullptr, meta};
  }
  if (weakref) *entry = {"__weakref__", weaklist_getter_fn, nullptr, nullptr, nullptr};
  return table;
}

// Each own field entry of `type`'s descriptor table.
template <class Fn>
void for_each_own_field(PyTypeObject* type, Fn&& fn) {
  for (PyGetSetDef* e = type->tp_getset; e && e->name; ++e) {
    if (e->get == field_getter_fn && e->closure) fn(*static_cast<FieldMeta*>(e->closure));
  }
}

}  // namespace

PyGetSetDef* make_table(PyObject* const* names, const Py_ssize_t* offsets, Py_ssize_t n, Mode mode,
                        bool enable_topo, bool weakref) noexcept {
  return guarded<PyGetSetDef*>(nullptr, [&] { return build_table(names, offsets, n, mode, enable_topo, weakref); });
}

PyObject* field_get_body(PyObject* inst, const FieldMeta& meta) {
  Ref value = Ref::steal(stored_value(inst, meta));
  if (!value) return nullptr;
  if (meta.non_symbolic.load(std::memory_order_relaxed) || !is_inferential_by_mro(value.get())) {
    return value.release();
  }
  if (meta.enable_topo.load(std::memory_order_relaxed)) return resolve_in_tree(inst, meta, std::move(value));
  return resolve_without_tree(inst, meta, std::move(value));
}

const FieldMeta* meta_for(PyObject* descr, PyObject* inst) noexcept {
  if (!descr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type)) return nullptr;
  auto* d = reinterpret_cast<PyGetSetDescrObject*>(descr);
  if (d->d_getset->get != field_getter_fn || !d->d_getset->closure) return nullptr;
  if (!PyObject_TypeCheck(inst, PyDescr_TYPE(descr))) return nullptr;
  return static_cast<const FieldMeta*>(d->d_getset->closure);
}

PyObject* missing_attribute_error(PyObject* inst, PyObject* name) noexcept {
  Ref cls = Ref::steal(type_name(inst));
  Ref text = Ref::steal(PyObject_Str(name));
  if (cls && text) PyErr_Format(PyExc_AttributeError, msg::kNoAttribute, cls.get(), text.get());
  return nullptr;
}

void offer_inferential_refusal(InferentialRefusal fn) noexcept {
  if (fn) g_inferential_refusal.offer(fn);
}

void set_enable_topo(PyTypeObject* type, bool enable_topo) noexcept {
  for_each_own_field(type, [&](FieldMeta& m) { m.enable_topo.store(enable_topo, std::memory_order_relaxed); });
}

int set_non_symbolic(PyTypeObject* type, PyObject* names) noexcept {
  int rc = 0;
  for_each_own_field(type, [&](FieldMeta& m) {
    if (rc < 0) return;
    int found = PySequence_Contains(names, m.name);
    if (found < 0) rc = -1;
    if (found > 0) m.non_symbolic.store(true, std::memory_order_relaxed);
  });
  return rc;
}

}  // namespace vn::kernel::record::slots
