// The places a sharing symbolic list holds its elements at: the counts of
// each list, kept in one table by the list's address under one lock, made
// by a read of the storage and kept up by the list's writes.
#include "places.hpp"

#include <memory>
#include <new>

#include "../../address_table.hpp"
#include "../markers.hpp"

namespace vn::symbolic::list_places {

namespace {

// How many places of one list hold each element that is not a primitive,
// for the storage of `length` elements.
struct Places {
  AddressTable<Py_ssize_t> counts;
  Py_ssize_t length = 0;
};

PyMutex g_lock{};
AddressTable<std::unique_ptr<Places>> g_lists;  // by the list's address

struct Locked {
  Locked() noexcept { PyMutex_Lock(&g_lock); }
  ~Locked() { PyMutex_Unlock(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Adds `delta` places of `value`: false when the counts cannot say it (the
// table could not grow, or a place taken out was never counted).
bool count(Places& p, PyObject* value, Py_ssize_t delta) noexcept {
  if (markers::is_primitive_type(value)) return true;
  Py_ssize_t* c = delta > 0 ? p.counts.find_or_add(value) : p.counts.find(value);
  if (!c) return false;
  if ((*c += delta) == 0) p.counts.erase(value);
  return true;
}

// The counts of `l` taken to its storage after a change of `grown` places,
// or null: none, or ones that do not stand for the storage (its length is
// not theirs changed by `grown`), which are dropped.
Places* kept_up(PyObject* l, Py_ssize_t grown) noexcept {
  std::unique_ptr<Places>* found = g_lists.find(l);
  if (!found) return nullptr;
  Places* p = found->get();
  if (p->length + grown != PyList_GET_SIZE(l)) {
    g_lists.erase(l);
    return nullptr;
  }
  p->length += grown;
  return p;
}

// The counts of `l` read from its storage and kept for it; null when they
// could not be made (nothing is kept then).
Places* read_counts(PyObject* l) noexcept {
  g_lists.erase(l);
  std::unique_ptr<Places> made(new (std::nothrow) Places);
  if (!made) return nullptr;
  made->length = PyList_GET_SIZE(l);
  for (Py_ssize_t i = 0; i < made->length; ++i) {
    if (!count(*made, PyList_GET_ITEM(l, i), 1)) return nullptr;
  }
  std::unique_ptr<Places>* slot = g_lists.find_or_add(l);
  if (!slot) return nullptr;
  *slot = std::move(made);
  return slot->get();
}

}  // namespace

int holds(PyObject* l, PyObject* value) noexcept {
  if (!sym_list::check(l) || !detail::may_have(l)) return -1;
  int found = -1;
  // The list's own lock first: the table's lock is never held while
  // waiting for another, and the storage is read with both held.
  Py_BEGIN_CRITICAL_SECTION(l);
  Locked locked;
  Places* p = kept_up(l, 0);
  if (p || (p = read_counts(l))) found = p->counts.find(value) != nullptr;
  Py_END_CRITICAL_SECTION();
  return found;
}

namespace detail {

void replaced(PyObject* l, PyObject* old, PyObject* now) noexcept {
  Locked locked;
  Places* p = kept_up(l, 0);
  if (p && !(count(*p, old, -1) && count(*p, now, 1))) g_lists.erase(l);
}

void inserted(PyObject* l, PyObject* const* values, Py_ssize_t n) noexcept {
  Locked locked;
  Places* p = kept_up(l, n);
  for (Py_ssize_t i = 0; p && i < n; ++i) {
    if (!count(*p, values[i], 1)) {
      g_lists.erase(l);
      p = nullptr;
    }
  }
}

void removed(PyObject* l, PyObject* old) noexcept {
  Locked locked;
  Places* p = kept_up(l, -1);
  if (p && !count(*p, old, -1)) g_lists.erase(l);
}

void forget(PyObject* l) noexcept {
  Locked locked;
  g_lists.erase(l);
}

void appended(PyObject* l, Py_ssize_t from) noexcept {
  Locked locked;
  std::unique_ptr<Places>* found = g_lists.find(l);
  if (!found || (*found)->length == PyList_GET_SIZE(l)) return;
  Places* p = (*found)->length == from ? kept_up(l, PyList_GET_SIZE(l) - from) : nullptr;
  for (Py_ssize_t i = from; p && i < PyList_GET_SIZE(l); ++i) {
    if (!count(*p, PyList_GET_ITEM(l, i), 1)) p = nullptr;
  }
  if (!p) g_lists.erase(l);
}

}  // namespace detail

}  // namespace vn::symbolic::list_places
