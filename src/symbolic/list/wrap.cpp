// SymList nodes made other than by __init__: the wrap node built over an
// already validated plain list, `copy`, and the `+` and `*` operators with
// their in-place forms.
#include <optional>
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../container_class.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "places.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

using Wrap = WrapNodeState<SymListState, state, hold_of>;

// Adopts every non-primitive element of a fresh node; a clone replaces the element.
int adopt_elements(PyObject* node) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(node);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = Ref::steal(PyList_GetItemRef(node, i));
    if (!element) return -1;
    if (markers::is_primitive_type(element.get())) continue;
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    Ref kept = Ref::steal(key ? assign_child(node, key.get(), element.get(), nullptr, adopt::Place{}) : nullptr);
    if (!kept) return -1;
    if (kept.get() == element.get()) continue;
    PyObject* clone = kept.get();
    if (PyList_SetItem(node, i, kept.release()) < 0) return -1;
    list_places::replaced(node, element.get(), clone);
  }
  return 0;
}

// --- copy and the operators ---

// A new list of the list's own class over its raw elements, with its bound
// spec, adopting them under the "adopt" policy (held children are cloned).
PyObject* copy_of(PyObject* l) noexcept {
  if (check_storage(l) < 0) return nullptr;
  Ref spec;
  if (read_spec(l, spec) < 0) return nullptr;
  Ref items = Ref::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
  Ref args = Ref::steal(items ? PyTuple_Pack(1, items.get()) : nullptr);
  Ref kwargs = Ref::steal(args ? Py_BuildValue("{sOss}", "value_spec", spec ? spec.get() : Py_None, "assign",
                                               "adopt")
                               : nullptr);
  if (!kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(l)), args.get(), kwargs.get());
}

// `self.extend(other)` by name, its result dropped. 0, or -1.
int extend_by_name(PyObject* self, PyObject* other) noexcept {
  PyObject* name = interned(Name::extend);
  if (!name) return -1;
  Ref r = Ref::steal(PyObject_CallMethodOneArg(self, name, other));
  return r ? 0 : -1;
}

// The repeat count of `*`, read as the base list reads its own: 1 with
// `out` set, 0 when `n` is no index (the other operand may serve), -1 with
// the error of its `__index__` or the OverflowError of a count that no
// index holds.
int repeat_count(PyObject* n, long long& out) noexcept {
  if (!PyIndex_Check(n)) return 0;
  Py_ssize_t count = PyNumber_AsSsize_t(n, PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) return -1;
  out = count;
  return 1;
}

PyObject* not_implemented() noexcept { return Py_NewRef(Py_NotImplemented); }

PyObject* add(PyObject* a, PyObject* b) {
  if (!check(a)) return not_implemented();
  Ref c = Ref::steal(copy_of(a));
  if (!c) return nullptr;
  // The sum is built here: when the extend fails it goes, and the nodes it
  // took go back.
  adopt::GiveBack give_back(c.get(), adopt::kListStorage, adopt::Keeping::None, true);
  if (extend_by_name(c.get(), b) < 0 || give_back.commit() < 0 || give_back.end_ok() < 0) return nullptr;
  return c.release();
}

// Whether `size` elements repeated `count` times are more than one list can
// hold (the bound at which the base list's own repeat fails at once).
bool repeat_overflows(Py_ssize_t size, long long count) noexcept {
  constexpr Py_ssize_t kMaxItems = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*));
  return size > 0 && count > 0 && count > kMaxItems / size;
}

// Whether `size` elements repeated `count` times (a count the list can hold)
// are refused before anything is built, as the base list refuses its own
// repeat: more than `l`'s maximum size (ValueError), or more than memory
// can hold (MemoryError, the storage the result needs asked for and given
// back). 1 refused with the error set, 0 not, -1 on an error.
[[gnu::cold]] int repeat_refused(PyObject* l, Py_ssize_t size, long long count) noexcept {
  long long total = static_cast<long long>(size) * count;
  std::optional<int64_t> max;
  if (max_size_val(l, max) < 0) return -1;
  if (max && total > *max) return PyErr_Format(PyExc_ValueError, msg::kListRepeatMaxSize, total, *max), 1;
  void* storage = PyMem_Malloc(static_cast<size_t>(total) * sizeof(PyObject*));
  if (!storage) return PyErr_NoMemory(), 1;
  PyMem_Free(storage);
  return 0;
}

// `r.extend(l)` by name `count` times. Pending signals are handled between
// the calls, so a long repeat can be interrupted.
int extend_repeatedly(PyObject* r, PyObject* l, long long count) noexcept {
  for (long long k = 0; k < count; ++k) {
    if ((k > 0 && PyErr_CheckSignals() < 0) || extend_by_name(r, l) < 0) return -1;
  }
  return 0;
}

PyObject* multiply(PyObject* a, PyObject* b) {
  PyObject* l = check(a) ? a : b;
  long long count = 0;
  int ok = repeat_count(l == a ? b : a, count);
  if (ok <= 0) return ok < 0 ? nullptr : not_implemented();
  // Decided before any call: a repeat too large for a list fails at once, and
  // an empty list adds nothing, so it is not extended at all.
  Py_ssize_t size = PyList_GET_SIZE(l);
  if (repeat_overflows(size, count)) return PyErr_NoMemory();
  if (size > 0 && count > 1 && repeat_refused(l, size, count) != 0) return nullptr;
  Ref r = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(l))));
  if (!r || (size > 0 && extend_repeatedly(r.get(), l, count) < 0)) return nullptr;
  Ref spec;
  if (read_spec(l, spec) < 0) return nullptr;
  if (spec) {
    Ref bound = Ref::steal(PyObject_CallMethod(r.get(), "use_value_spec", "O", spec.get()));
    if (!bound) return nullptr;
  }
  return r.release();
}

// `l += other`: the gated, validated `extend`; the same list.
PyObject* inplace_add(PyObject* self, PyObject* other) {
  if (extend_by_name(self, other) < 0) return nullptr;
  return Py_NewRef(self);
}

// Empties the list through its gates and limits, one update per element. 0, or -1.
int clear_notified(PyObject* l) noexcept {
  int sealed = treats_as_sealed(l);
  if (sealed != 0) return sealed < 0 ? -1 : refuse_write(msg::kListClearSealed);
  std::optional<int64_t> min;
  if (min_size_val(l, min) < 0) return -1;
  if (min && *min > 0) return PyErr_Format(PyExc_ValueError, msg::kListClearMinSize, *min), -1;
  // The updates name the elements' paths below the list's: a list whose
  // path names none refuses before it empties.
  if (PyList_GET_SIZE(l) > 0 && names_children_of(hold_of(l), state(l)) < 0) return -1;
  const ContainerBridge* br = container_bridge();
  Ref old = Ref::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
  Ref field, updates = Ref::steal(PyList_New(0));
  if (!br || !old || !updates || element_of(l, field) < 0 || PyList_SetSlice(l, 0, PY_SSIZE_T_MAX, nullptr) < 0) {
    return -1;
  }
  list_places::forget(l);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old.get()); ++i) {
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    Ref update = Ref::steal(
        key ? element_update(l, key.get(), field.get(), PyList_GET_ITEM(old.get(), i), br->missing_value()) : nullptr);
    if (!update || PyList_Append(updates.get(), update.get()) < 0) return -1;
  }
  return notify(l, updates.get());
}

// `l *= n`: the list extended by n - 1 more copies of its elements through
// `extend` (held children are cloned), or emptied for n <= 0; the same list.
PyObject* inplace_multiply(PyObject* self, PyObject* n) {
  long long count = 0;
  int ok = repeat_count(n, count);
  if (ok <= 0) return ok < 0 ? nullptr : not_implemented();
  if (check_storage(self) < 0) return nullptr;
  if (count <= 0) return clear_notified(self) < 0 ? nullptr : Py_NewRef(self);
  Py_ssize_t size = PyList_GET_SIZE(self);
  if (repeat_overflows(size, count)) return PyErr_NoMemory();
  if (size > 0 && count > 1 && repeat_refused(self, size, count) != 0) return nullptr;
  Ref items = Ref::steal(PyList_GetSlice(self, 0, PyList_GET_SIZE(self)));
  Ref more = Ref::steal(items ? PySequence_Repeat(items.get(), static_cast<Py_ssize_t>(count - 1)) : nullptr);
  if (!more || extend_by_name(self, more.get()) < 0) return nullptr;
  return Py_NewRef(self);
}

constexpr Entry<NoArgs> kCopy{"SymList.copy"};

PyObject* copy_entry(PyObject* self, NoArgs&) { return copy_of(self); }

PyMethodDef kMethods[] = {
    method_def<NoArgs, kCopy, copy_entry>("copy", 0, "$self",
                                          "A shallow copy of the list's own class, with its value spec; held "
                                          "symbolic children are cloned."),
};

// --- the wrap node ---

// Whether the metaclass of `t` finds `name` on `t` as `type` itself does:
// no attribute hook of its own and no attribute of that name of its own.
bool plain_type_lookup(PyTypeObject* t, PyObject* name) noexcept {
  PyTypeObject* meta = Py_TYPE(t);
  if (meta == &PyType_Type) return true;
  if (meta->tp_getattro != PyType_Type.tp_getattro) return false;
  Ref own = Ref::steal(_PyType_LookupRef(&PyType_Type, name));
  Ref found = Ref::steal(_PyType_LookupRef(meta, name));
  return own && found.get() == own.get();
}

// `cls.__new__(cls)`. Where that finds the SymList class's own `__new__`,
// the constructor wrapper of a native type whose constructor `cls` keeps,
// the wrapper's call is made directly: that type's constructor with no
// arguments. Any other class is called by name.
PyObject* new_node(PyObject* cls) noexcept {
  PyObject* name = interned(Name::dunder_new);
  if (!name) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  if (PyType_Check(cls) && plain_type_lookup(t, name)) {
    Ref own = Ref::steal(_PyType_LookupRef(type(), name));
    Ref found = Ref::steal(_PyType_LookupRef(t, name));
    PyObject* owner = own && PyCFunction_Check(own.get()) ? PyCFunction_GET_SELF(own.get()) : nullptr;
    if (found.get() == own.get() && owner && PyType_Check(owner)) {
      auto* native = reinterpret_cast<PyTypeObject*>(owner);
      if (native->tp_new && t->tp_new == native->tp_new && PyType_IsSubtype(t, native)) {
        Ref no_args = Ref::steal(PyTuple_New(0));
        return no_args ? native->tp_new(t, no_args.get(), nullptr) : nullptr;
      }
    }
  }
  return call_method(cls, Name::dunder_new, cls);
}

}  // namespace

std::span<const PyMethodDef> wrap_methods() noexcept { return kMethods; }

PyObject* nb_add(PyObject* a, PyObject* b) { return add(a, b); }
PyObject* nb_multiply(PyObject* a, PyObject* b) { return multiply(a, b); }
PyObject* nb_inplace_add(PyObject* self, PyObject* other) { return inplace_add(self, other); }
PyObject* nb_inplace_multiply(PyObject* self, PyObject* n) { return inplace_multiply(self, n); }

PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial, PyObject* path,
                          PyObject* parent) noexcept {
  Ref node = Ref::steal(new_node(cls));
  if (!node) return nullptr;
  if (!check(node.get())) return raise_cast_error(node.get(), "SymList");
  if (Wrap::reset(cls, node.get(), value_spec, allow_partial, path) < 0) return nullptr;
  adopt::GiveBack give_back(node.get(), adopt::kListStorage, adopt::Keeping::None, true);
  if (PyList_SetSlice(node.get(), 0, 0, items) < 0 || adopt_elements(node.get()) < 0 ||
      Wrap::set_parent(node.get(), parent) < 0 || give_back.commit() < 0 || give_back.end_ok() < 0)
    return nullptr;
  return node.release();
}

}  // namespace vn::symbolic::sym_list
