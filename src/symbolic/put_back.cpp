// The way back of a container that a write took out of its place.
#include "put_back.hpp"

#include "../errors.hpp"
#include "../ref.hpp"
#include "../topology/keypath.hpp"
#include "adopt.hpp"
#include "markers.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic::adopt {

namespace {

// One place of a symbolic dict (`key`, borrowed) or list (`position`).
struct Spot {
  PyObject* holder;
  PyObject* key;
  Py_ssize_t position;
};

// What stands at `at`: 1 with it in `out`, 0 when nothing does (a key the
// dict lacks, a position past the list's end), or -1.
int read_at(const Spot& at, Ref& out) noexcept {
  if (!PyList_Check(at.holder)) {
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(at.holder, at.key, &found);
    out = Ref::steal(found);
    return r;
  }
  if (at.position < 0 || at.position >= PyList_GET_SIZE(at.holder)) return 0;
  out = Ref::steal(PyList_GetItemRef(at.holder, at.position));
  return out ? 1 : -1;
}

// Stores `value` at `at` over `now`, what stands there (null: nothing);
// a null `value` takes the entry out (a list's later entries move up one
// place). 0, or -1.
int store_at(const Spot& at, PyObject* value, PyObject* now) noexcept {
  if (!PyList_Check(at.holder)) {
    if (value) return PyDict_SetItem(at.holder, at.key, value);
    PyObject* gone = nullptr;
    int r = PyDict_Pop(at.holder, at.key, &gone);
    Py_XDECREF(gone);
    return r < 0 ? -1 : 0;
  }
  if (at.position >= PyList_GET_SIZE(at.holder)) return -1;
  if (!value) return PyList_SetSlice(at.holder, at.position, at.position + 1, nullptr);
  if (PyList_SetItem(at.holder, at.position, Py_NewRef(value)) < 0) return -1;
  list_stored_over(at.holder, now, value);
  return 0;
}

// A put-back that failed half-way (the error is pending): `now` stands at
// `at` again where `old` stands there now. The error stays the one
// reported, unless the store raises one that may not be swallowed.
void store_back(const Spot& at, PyObject* old, PyObject* now) noexcept {
  PyObject* failure = PyErr_GetRaisedException();
  Ref there;
  int found = read_at(at, there);
  if (found > 0 && there.get() == old && store_at(at, now, old) == 0) {
    PyErr_SetRaisedException(failure);
    return;
  }
  if (!PyErr_Occurred() || swallow_error()) {
    PyErr_SetRaisedException(failure);
    return;
  }
  Py_XDECREF(failure);
}

// The key path of the place `at` (`key_out` gets its key) below `holder`'s own path.
PyObject* path_at(const Spot& at, Ref& holder_path, Ref& key_out) noexcept {
  TreePlace place;
  if (read_place(at.holder, place) < 0) return nullptr;
  holder_path = place.path ? std::move(place.path) : Ref::borrow(Py_None);
  key_out = at.key ? Ref::borrow(at.key) : Ref::steal(PyLong_FromSsize_t(at.position));
  if (!key_out) return nullptr;
  return topology::child_key_path(key_out.get(), holder_path.get() == Py_None ? nullptr : holder_path.get());
}

// Where `stored` stands in list `l`, looked for outwards from `position`
// at most `steps` steps each way (all of them: the whole list), or -1.
Py_ssize_t near(PyObject* l, PyObject* stored, Py_ssize_t position, Py_ssize_t steps) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(l);
  for (Py_ssize_t d = 0; d <= steps && (position + d < n || position - d >= 0); ++d) {
    if (position + d >= 0 && position + d < n && PyList_GET_ITEM(l, position + d) == stored) return position + d;
    if (d && position - d >= 0 && position - d < n && PyList_GET_ITEM(l, position - d) == stored) return position - d;
  }
  return -1;
}

}  // namespace

bool ListPlaces::index(PyObject* l) noexcept {
  list_ = Ref::borrow(l);
  length_ = PyList_GET_SIZE(l);
  at_.clear();
  for (Py_ssize_t i = 0; i < length_; ++i) {
    PyObject* v = PyList_GET_ITEM(l, i);
    if (at_.find(v) == AddressIndex::kNone && !at_.set(v, static_cast<size_t>(i))) {
      PyErr_Clear();
      at_.clear();
      list_.reset();
      return false;
    }
  }
  return true;
}

Py_ssize_t ListPlaces::find(PyObject* l, PyObject* stored, Py_ssize_t position) noexcept {
  Py_ssize_t at = near(l, stored, position, kNear);
  bool read_all = position - kNear <= 0 && position + kNear >= PyList_GET_SIZE(l) - 1;
  if (at >= 0 || read_all) return at;
  bool fresh = false;
  if (list_.get() != l || length_ != PyList_GET_SIZE(l)) {
    if (!index(l)) return near(l, stored, position, PY_SSIZE_T_MAX);
    fresh = true;
  }
  for (;;) {
    size_t i = at_.find(stored);
    if (i != AddressIndex::kNone && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(l) &&
        PyList_GET_ITEM(l, static_cast<Py_ssize_t>(i)) == stored)
      return static_cast<Py_ssize_t>(i);
    // Absent from an index of the list as long as it is now: it left.
    if (fresh || i == AddressIndex::kNone) return -1;
    if (!index(l)) return near(l, stored, position, PY_SSIZE_T_MAX);
    fresh = true;
  }
}

int put_back_replaced(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position, PyObject* unparented,
                      PyObject* under, Ref& left, ListPlaces& places) noexcept {
  if (PyList_Check(holder) && key) {
    position = places.find(holder, key, position);
    if (position < 0) return 0;
  }
  Spot at{holder, PyList_Check(holder) ? nullptr : key, position};
  Ref now, holder_path, place_key;
  int there = read_at(at, now);
  if (there < 0) return -1;
  if (!there && PyList_Check(holder)) return 0;
  Ref path = Ref::steal(path_at(at, holder_path, place_key));
  TreePlace before;
  if (!path || read_place(old, before) < 0) return -1;
  if (unparented) path = Ref::borrow(unparented);
  // Its parent there: the holder, or none for a value held by reference.
  PyObject* parent = unparented ? nullptr : holder;
  if (!unparented) under = nullptr;
  if (now.get() == old) {
    // Stored there again already (a put-back of the entry): its parent and path follow.
    if (before.parent.get() == holder || unparented) return 0;
    return move_to(old, parent, path.get(), before, under) < 0 ? -1 : 1;
  }
  if (store_at(at, old, now.get()) < 0) return -1;
  if (move_to(old, parent, path.get(), before, under) < 0) return store_back(at, old, now.get()), -1;
  if (!now || markers::is_primitive_type(now.get())) return left = std::move(now), 1;
  const SymNode* node = native_node(holder);
  Vacated vacated{holder, place_key.get(), holder_path.get(), holder, PyList_Check(holder) ? position : -1,
                  !node || node->shares()};
  if (detach_old_child(now.get(), vacated) == 0) return left = std::move(now), 1;
  put_back_place(old, before);
  store_back(at, old, now.get());
  return -1;
}

int take_out_replacing(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position) noexcept {
  Spot at{holder, PyList_Check(holder) ? nullptr : key, position};
  Ref now;
  int there = read_at(at, now);
  if (there <= 0 || now.get() == old) return there < 0 ? -1 : 0;
  if (store_at(at, nullptr, now.get()) < 0) return -1;
  if (markers::is_primitive_type(now.get())) return 1;
  TreePlace place;
  if (read_place(holder, place) < 0) return -1;
  Ref place_key = at.key ? Ref::borrow(at.key) : Ref::steal(PyLong_FromSsize_t(position));
  const SymNode* node = native_node(holder);
  if (place_key && detach_old_child(now.get(), Vacated{holder, place_key.get(), borrowed_or_none(place.path), holder,
                                                       PyList_Check(holder) ? position : -1, !node || node->shares()}) == 0)
    return 1;
  PyObject* failure = PyErr_GetRaisedException();
  int back = PyList_Check(holder) ? PyList_Insert(holder, position, now.get()) : PyDict_SetItem(holder, key, now.get());
  if (back < 0 && swallow_error()) back = 0;
  if (back == 0) PyErr_SetRaisedException(failure); else Py_XDECREF(failure);
  return -1;
}

}  // namespace vn::symbolic::adopt
