// SymList item and slice assignment, item deletion, sort and reverse. A
// slice assignment formalizes each new value once, under the index it is
// written to, before anything is stored, and reports its changes together.
#include <optional>
#include <utility>
#include <vector>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../adopt.hpp"
#include "../bridge.hpp"
#include "../give_back.hpp"
#include "places.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

// The sealed gate, then the accessor gate: 0, or -1 with the refusal.
int gates(PyObject* l, const char* sealed_text, bool sealed_on_path, const char* accessor_text) noexcept {
  int sealed = treats_as_sealed(l);
  if (sealed != 0) {
    if (sealed < 0) return -1;
    return sealed_on_path ? refuse_write_on_path(l, sealed_text) : refuse_write(sealed_text);
  }
  int writable = writable_via_accessors(l);
  if (writable <= 0) return writable < 0 ? -1 : refuse_write_on_path(l, accessor_text);
  return 0;
}

// The int `key` as a 64-bit index inside [-length, length): 0, or -1.
int item_index(PyObject* l, PyObject* key, const char* type_text, const char* range_text, long long& out) noexcept {
  if (!PyLong_Check(key)) return PyErr_Format(PyExc_TypeError, type_text, key), -1;
  out = PyLong_AsLongLong(key);
  if (out == -1 && PyErr_Occurred()) return -1;
  Py_ssize_t n = PyList_GET_SIZE(l);
  if (out < -static_cast<long long>(n) || out >= n) return PyErr_Format(PyExc_IndexError, range_text, n, out), -1;
  return 0;
}

// One position a slice assignment writes: the value (raw, then formal), and
// whether it goes in before the position instead of over it.
struct Slot {
  Py_ssize_t index;
  bool insert;
  Ref value;
  WriteBasis basis;  // what the value was formalized under
};

Py_ssize_t clamp_bound(Py_ssize_t v, Py_ssize_t n) noexcept {
  v = v < -n ? -n : (v > n ? n : v);
  return v < 0 ? v + n : v;
}

// A simple slice (step 1): the covered positions are written in order; more
// values than positions are inserted behind them, fewer leave the rest of
// the covered positions holding the missing value.
int plan_simple(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t n, PyObject* values, std::vector<Slot>& out) {
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Py_ssize_t p = clamp_bound(start, n), q = clamp_bound(stop, n);
  Py_ssize_t size = q - p, m = PySequence_Fast_GET_SIZE(values);
  Py_ssize_t covered = size > 0 ? size : 0;
  out.reserve(static_cast<size_t>(m > size ? m : size));
  for (Py_ssize_t k = 0; k < m; ++k) {
    out.push_back({p + k, k >= covered, Ref::borrow(PySequence_Fast_GET_ITEM(values, k)), {}});
  }
  for (Py_ssize_t k = m; k < size; ++k) out.push_back({p + k, false, Ref::borrow(br->missing_value()), {}});
  return 0;
}

// Any other step writes the positions the plain list writes, one value each.
int plan_extended(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, Py_ssize_t n, PyObject* values,
                  std::vector<Slot>& out) {
  Py_ssize_t size = PySlice_AdjustIndices(n, &start, &stop, step);
  Py_ssize_t m = PySequence_Fast_GET_SIZE(values);
  if (size != m) return PyErr_Format(PyExc_ValueError, msg::kListExtendedSliceSize, m, size), -1;
  out.reserve(static_cast<size_t>(m));
  for (Py_ssize_t k = 0; k < m; ++k) {
    out.push_back({start + k * step, false, Ref::borrow(PySequence_Fast_GET_ITEM(values, k)), {}});
  }
  return 0;
}

// An insertion marker among the values is inserted, as the core write does.
int unwrap_marker(Slot& s) noexcept {
  int marker = is_insertion(s.value.get());
  if (marker <= 0) return marker;
  Ref inner = Ref::steal(get_attr(s.value.get(), Name::value));
  if (!inner) return -1;
  s.value = std::move(inner);
  s.insert = true;
  return 0;
}

Py_ssize_t insertions(const std::vector<Slot>& slots) noexcept {
  Py_ssize_t count = 0;
  for (const Slot& s : slots) count += s.insert;
  return count;
}

// Holds the maximum size against the `grown` elements the slots add (more
// values than the slice covers among them when `beyond`): they are refused
// as `extend` refuses them (the resulting length and the maximum), a
// marker's insertion alone as `append` refuses one. 0, or -1.
int hold_max(PyObject* l, Py_ssize_t grown, bool beyond) noexcept {
  if (grown == 0) return 0;
  std::optional<int64_t> max;
  if (max_size_val(l, max) < 0) return -1;
  long long total = static_cast<long long>(PyList_GET_SIZE(l)) + grown;
  if (!max || total <= *max) return 0;
  if (beyond) return PyErr_Format(PyExc_ValueError, msg::kListExtendMaxSize, total, *max), -1;
  return PyErr_Format(PyExc_ValueError, msg::kListMaxSize, *max), -1;
}

// Unwraps the insertion markers among the values, then holds the maximum
// size before anything is formalized or stored. 0, or -1.
int unwrap_and_hold_max(PyObject* l, std::vector<Slot>& slots) {
  Py_ssize_t beyond = insertions(slots);
  for (Slot& s : slots) {
    if (unwrap_marker(s) < 0) return -1;
  }
  return hold_max(l, insertions(slots), beyond > 0);
}

// The maximum size held again for the slots from `first` on, when code the
// assignment ran changed the list's length since it was held: each slot
// that inserts, or writes at or past the end now, grows it; they are
// refused as `extend` refuses them. 0, or -1.
[[gnu::cold]] int hold_max_again(PyObject* l, const std::vector<Slot>& slots, size_t first) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(l), grown = 0;
  for (size_t k = first; k < slots.size(); ++k) grown += slots[k].insert || slots[k].index >= n;
  return hold_max(l, grown, true);
}

// Formalizes every slot's value under its index. A slot over a covered
// position replaces the element there; an inserted one replaces nothing.
// `spec` gets the binding the field comes from, for the caller to hold
// until the last store. 0, or -1 (the assignment's give-back takes back
// what was adopted).
int formalize_all(PyObject* l, std::vector<Slot>& slots, Ref& spec) {
  Ref field;
  if (element_of(l, field, &spec) < 0) return -1;
  for (Slot& s : slots) {
    Ref key = Ref::steal(PyLong_FromSsize_t(s.index));
    if (!key) return -1;
    bool over = !s.insert && s.index < PyList_GET_SIZE(l);
    adopt::Place place = over ? adopt::Place{adopt::holds_at_index, l} : adopt::Place{};
    // A value kept as it is meets no flag.
    s.basis = WriteBasis{spec.get(), false};
    Ref f = Ref::steal(formalize_as(l, field.get(), key.get(), s.value.get(), nullptr, place, nullptr, &s.basis));
    if (!f) return -1;
    s.value = std::move(f);
  }
  return 0;
}

// Stores one formal value: over the element at its index, or inserted
// before it, or appended when the list has become shorter meanwhile. 0
// with `update` set (empty when nothing changed), or -1.
int store_slot(PyObject* l, const Slot& s, PyObject* field, Ref& update) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  PyObject* f = s.value.get();
  Py_ssize_t n = PyList_GET_SIZE(l);
  Ref old = Ref::borrow(br->missing_value());
  if (s.index >= n) {
    int missing = s.insert ? 0 : is_missing_value(f);
    if (missing != 0 || PyList_Append(l, f) < 0) return missing > 0 ? 0 : -1;
    list_places::inserted(l, &f, 1);
    adopt::note_stored(l, f, adopt::StoredAt{nullptr, n});
  } else if (s.insert) {
    if (PyList_Insert(l, s.index, f) < 0) return -1;
    list_places::inserted(l, &f, 1);
    adopt::note_stored(l, f, adopt::StoredAt{nullptr, s.index});
  } else {
    old = Ref::steal(PyList_GetItemRef(l, s.index));
    if (!old) return -1;
    if (old.get() == f) return 0;
    if (PyList_SetItem(l, s.index, Py_NewRef(f)) < 0) return -1;
    list_places::replaced(l, old.get(), f);
    adopt::note_stored(l, f, adopt::StoredAt{nullptr, s.index});
    if (detach_element(l, s.index, old.get(), f) < 0) return -1;
  }
  Ref key = Ref::steal(PyLong_FromSsize_t(s.index));
  update = Ref::steal(key ? element_update(l, key.get(), field, old.get(), f) : nullptr);
  return update ? 0 : -1;
}

// Whether the slot writes over the element it holds already, the very
// value. Runs no Python code.
bool holds_already(PyObject* l, const Slot& s) noexcept {
  return !s.insert && s.index < PyList_GET_SIZE(l) && PyList_GET_ITEM(l, s.index) == s.value.get();
}

// The end of the run of slots from `first` that insert at consecutive
// indices, the first before an element the list holds: each of them then
// goes in before an element too, so the run goes in as one block.
size_t run_end(const std::vector<Slot>& slots, size_t first, Py_ssize_t n) noexcept {
  size_t end = first;
  if (!slots[first].insert || slots[first].index >= n) return end;
  while (end < slots.size() && slots[end].insert &&
         slots[end].index == slots[first].index + static_cast<Py_ssize_t>(end - first)) {
    ++end;
  }
  return end;
}

// After the failure pending, takes the values of the run's slots [from, end)
// out of the list again, where the run put them, so that the list keeps
// what a store of one value at a time would have kept. Values that code
// the run ran moved meanwhile stay as stored. Always -1.
int take_back(PyObject* l, const std::vector<Slot>& slots, size_t from, size_t end) noexcept {
  if (from == end) return -1;
  Ref failure = Ref::steal(PyErr_GetRaisedException());
  Py_ssize_t a = slots[from].index, b = a + static_cast<Py_ssize_t>(end - from);
  bool there = b <= PyList_GET_SIZE(l);
  for (size_t k = from; there && k < end; ++k) there = PyList_GET_ITEM(l, slots[k].index) == slots[k].value.get();
  if (there && PyList_SetSlice(l, a, b, nullptr) == 0) {
    list_places::forget(l);
  } else {
    if (there && !swallow_error()) return -1;  // the later error stands
    for (size_t k = from; k < end; ++k) {
      adopt::note_stored(l, slots[k].value.get(), adopt::StoredAt{nullptr, slots[k].index});
    }
  }
  PyErr_SetRaisedException(failure.release());
  return -1;
}

// Stores the run of insertions `slots[first, end)` as one block, then
// settles each value in order as `store_slot` would have after storing it:
// the binding it was formalized under checked (before the first one is
// stored, and for each later one after the update before it was made),
// the value noted as stored, its update added to `updates`. The code that
// makes an update finds the whole run stored. 0, or -1.
int store_run(PyObject* l, PyObject* spec, const std::vector<Slot>& slots, size_t first, size_t end, PyObject* field,
              PyObject* updates) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br || still_takes(l, spec, slots[first].basis) < 0) return -1;
  Py_ssize_t count = static_cast<Py_ssize_t>(end - first);
  Ref block = Ref::steal(PyList_New(count));
  if (!block) return -1;
  for (Py_ssize_t k = 0; k < count; ++k) PyList_SET_ITEM(block.get(), k, slots[first + k].value.new_ref());
  Py_ssize_t at = slots[first].index;
  if (PyList_SetSlice(l, at, at, block.get()) < 0) return -1;
  list_places::inserted(l, PySequence_Fast_ITEMS(block.get()), count);
  for (size_t k = first; k < end; ++k) {
    const Slot& s = slots[k];
    if (k > first && still_takes(l, spec, s.basis) < 0) return take_back(l, slots, k, end);
    adopt::note_stored(l, s.value.get(), adopt::StoredAt{nullptr, s.index});
    Ref key = Ref::steal(PyLong_FromSsize_t(s.index));
    Ref update = Ref::steal(key ? element_update(l, key.get(), field, br->missing_value(), s.value.get()) : nullptr);
    if (!update || PyList_Append(updates, update.get()) < 0) return take_back(l, slots, k + 1, end);
  }
  return 0;
}

// Stores every formal slot: 0 with `updates` set, or -1. A run of
// insertions goes in as one block, so that inserting K values before the
// end of a list of N costs K + N, as for a plain list.
// `held`: the list's length when its maximum size was held; the limit holds
// again at a store after code changed it.
int store_all(PyObject* l, PyObject* spec, const std::vector<Slot>& slots, Py_ssize_t held, Ref& updates) noexcept {
  // The element field is read after formalization, which may rebind the list.
  Ref field;
  updates = Ref::steal(PyList_New(0));
  if (!updates || element_of(l, field) < 0) return -1;
  for (size_t k = 0; k < slots.size(); held = PyList_GET_SIZE(l)) {
    if (PyList_GET_SIZE(l) != held && hold_max_again(l, slots, k) < 0) return -1;
    size_t end = run_end(slots, k, PyList_GET_SIZE(l));
    if (end > k + 1) {
      if (store_run(l, spec, slots, k, end, field.get(), updates.get()) < 0) return -1;
      k = end;
      continue;
    }
    Ref update;
    // Writing back the element a place holds changes nothing, whatever the
    // list's path names (a path that names no child refuses a change only).
    if (!holds_already(l, slots[k]) &&
        (still_takes(l, spec, slots[k].basis) < 0 || store_slot(l, slots[k], field.get(), update) < 0))
      return -1;
    if (update && PyList_Append(updates.get(), update.get()) < 0) return -1;
    ++k;
  }
  return 0;
}

// Formalizes and stores the slots. What the list stores when the
// assignment fails stays; what it took and does not store is given back,
// the values made going first, so that they hold nothing it judges.
int formalize_and_store(PyObject* l, std::vector<Slot>& slots, Ref& updates) {
  adopt::GiveBack give_back(l, adopt::kListStorage, adopt::Keeping::Stored);
  Ref spec;
  Py_ssize_t held = PyList_GET_SIZE(l);
  if (formalize_all(l, slots, spec) < 0 || give_back.commit() < 0 ||
      store_all(l, spec.get(), slots, held, updates) < 0) {
    slots.clear();
    return -1;
  }
  return give_back.end_ok();
}

// The values of a slice assignment as a list or a tuple to read at once: a
// plain list or tuple as it is (the plan holds each value before any code
// runs), anything else read into a new list as the plain list reads it.
PyObject* slice_values(PyObject* values) noexcept {
  if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) return Py_NewRef(values);
  return PySequence_List(values);
}

int assign_slice(PyObject* l, PyObject* key, PyObject* values) {
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
  Py_ssize_t n = PyList_GET_SIZE(l);
  Ref items = Ref::steal(slice_values(values));
  if (!items) return -1;
  std::vector<Slot> slots;
  int planned = step == 1 ? plan_simple(start, stop, n, items.get(), slots)
                          : plan_extended(start, stop, step, n, items.get(), slots);
  if (planned < 0 || unwrap_and_hold_max(l, slots) < 0) return -1;
  Ref updates;
  if (formalize_and_store(l, slots, updates) < 0) return -1;
  return notify(l, updates.get());
}

int assign(PyObject* l, PyObject* key, PyObject* value) {
  if (gates(l, msg::kListSetSealed, true, msg::kListSetAccessor) < 0) return -1;
  if (PySlice_Check(key)) return assign_slice(l, key, value);
  long long i;
  if (item_index(l, key, msg::kListAssignIndexType, msg::kListAssignIndexRange, i) < 0) return -1;
  return write_and_notify(l, i, value);
}

int delete_item(PyObject* l, PyObject* key) noexcept {
  if (gates(l, msg::kListDeleteSealed, false, msg::kListDeleteAccessor) < 0) return -1;
  long long i;
  if (item_index(l, key, msg::kListIndexType, msg::kListDeleteIndexRange, i) < 0) return -1;
  return delete_and_notify(l, i);
}

// --- sort and reverse ---

struct SortArgs {
  PyObject* key;
  PyObject* reverse;
};
constexpr Arg<SortArgs> kSortArgs[] = {{{"key", false, "None"}, &SortArgs::key},
                                       {{"reverse", false, "False"}, &SortArgs::reverse}};
constexpr Entry<SortArgs> kSort{"SymList.sort", kSortArgs, 0};
constexpr Entry<NoArgs> kReverse{"SymList.reverse"};

PyObject* sort(PyObject* self, SortArgs& a) {
  bool reverse = false;
  if (!opt_bool_arg("reverse", a.reverse, &reverse)) return nullptr;
  if (check_storage(self) < 0) return nullptr;
  int sealed = treats_as_sealed(self);
  if (sealed != 0) return sealed < 0 ? nullptr : (refuse_write(msg::kListSortSealed), nullptr);
  Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyList_Type), "sort"));
  Ref args = Ref::steal(PyTuple_Pack(1, self));
  Ref kwargs = Ref::steal(Py_BuildValue("{sOsO}", "key", a.key ? a.key : Py_None, "reverse",
                                        reverse ? Py_True : Py_False));
  if (!method || !args || !kwargs) return nullptr;
  return PyObject_Call(method.get(), args.get(), kwargs.get());
}

PyObject* reverse(PyObject* self, NoArgs&) {
  if (check_storage(self) < 0) return nullptr;
  int sealed = treats_as_sealed(self);
  if (sealed != 0) return sealed < 0 ? nullptr : (refuse_write(msg::kListReverseSealed), nullptr);
  if (PyList_Reverse(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    method_def<SortArgs, kSort, sort>("sort", 0, "$self", "Sort the elements in place; unreported, not re-pathed."),
    method_def<NoArgs, kReverse, reverse>("reverse", 0, "$self",
                                          "Reverse the elements in place; unreported, not re-pathed."),
};

}  // namespace

std::span<const PyMethodDef> assign_methods() noexcept { return kMethods; }

int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (check_storage(self) < 0) return -1;
  if (!value) return delete_item(self, key);
  adopt::HandedIn handed_in(value);
  return assign(self, key, value);
}

}  // namespace vn::symbolic::sym_list
