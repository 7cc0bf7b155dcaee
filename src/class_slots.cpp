// The slot list of a factory class: the own slots, the joined method and
// property tables, the factory's slots.
#include "class_slots.hpp"

#include <algorithm>

#include "nomem.hpp"
#include "types.hpp"

namespace vn::detail {

namespace {

const char* row_name(const PyMethodDef& r) noexcept { return r.ml_name; }
const char* row_name(const PyGetSetDef& r) noexcept { return r.name; }

// The named rows at the head of `rows`.
template <class Row>
std::span<const Row> named(std::span<const Row> rows) noexcept {
  size_t n = 0;
  while (n < rows.size() && row_name(rows[n])) ++n;
  return rows.first(n);
}

// The named rows of a table that ends with a nameless row (none for null).
template <class Row>
std::span<const Row> table_rows(const Row* table) noexcept {
  size_t n = 0;
  while (table && row_name(table[n])) ++n;
  return {table, n};
}

// The rows of `own` then of each part, with a closing nameless row; null
// when there are no parts (the own table serves as it is).
template <class Row, class Part>
std::unique_ptr<Row[]> joined(const Row* own, std::span<const Part> parts, size_t extra) {
  if (parts.empty() && extra == 0) return nullptr;
  size_t n = table_rows(own).size() + extra;
  for (Part part : parts) n += named(part()).size();
  std::unique_ptr<Row[]> table(new Row[n + 1]());
  Row* out = std::ranges::copy(table_rows(own), table.get()).out;
  for (Part part : parts) out = std::ranges::copy(named(part()), out).out;
  return table;
}

}  // namespace

ClassSlots::ClassSlots(const PyType_Slot* own, const FactorySlots& f) {
  const PyMethodDef* own_methods = nullptr;
  const PyGetSetDef* own_getset = nullptr;
  for (const PyType_Slot* s = own; s && s->slot; ++s) {
    if (s->slot == Py_tp_methods) {
      own_methods = static_cast<const PyMethodDef*>(s->pfunc);
    } else if (s->slot == Py_tp_getset) {
      own_getset = static_cast<const PyGetSetDef*>(s->pfunc);
    } else {
      slots_.push_back(*s);
    }
  }
  size_t shown = std::ranges::count_if(f.owned, [](const OwnedRef& m) { return m.property != nullptr; });
  methods_ = joined(own_methods, f.methods, 0);
  getset_ = joined(own_getset, f.properties, shown);
  if (shown) {
    PyGetSetDef* out = getset_.get() + table_rows(getset_.get()).size();
    for (const OwnedRef& m : f.owned) {
      if (m.property) *out++ = PyGetSetDef{m.property, f.owned_getter, nullptr, m.doc, const_cast<OwnedRef*>(&m)};
    }
  }
  const PyMethodDef* methods = methods_ ? methods_.get() : own_methods;
  const PyGetSetDef* getset = getset_ ? getset_.get() : own_getset;
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(f.dealloc)});
  if (f.traverse) slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(f.traverse)});
  if (f.clear) slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(f.clear)});
  if (f.doc) slots_.push_back({Py_tp_doc, const_cast<char*>(f.doc)});
  if (f.token) slots_.push_back({Py_tp_token, f.token});
  if (f.members && f.members[0].name) slots_.push_back({Py_tp_members, f.members});
  if (methods) slots_.push_back({Py_tp_methods, const_cast<PyMethodDef*>(methods)});
  if (getset) slots_.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(getset)});
  slots_.push_back({0, nullptr});
}

std::optional<ClassSlots> ClassSlots::assemble(const PyType_Slot* own, const FactorySlots& factory) noexcept {
  return guarded(std::optional<ClassSlots>(), [&] { return std::optional<ClassSlots>(ClassSlots(own, factory)); });
}

}  // namespace vn::detail
