// SymList reads: indexing, slicing and iteration resolve inferential
// elements; the symbolic accessors give the raw stored elements and call
// no Python code. Every snapshot is a new plain list, its length read once.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../markers.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

// What each position gives to a snapshot: its element after read_index, the stored element, the
// position alone, or a pair of position and stored element. Only the first kind goes through
// `infer`.
enum class Snap { Resolved, Raw, Keys, Items };

// A plain list over the positions 0 .. n-1 taken when it starts.
PyObject* snapshot(PyObject* l, Snap kind) noexcept {
  // Must come first: PyList_GET_SIZE reads the object as a list without checking its type.
  if (check_storage(l) < 0) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(l);
  // The slots start out null. An early return below drops the half-filled list, which list
  // deallocation accepts.
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item;
    switch (kind) {
      // `infer` may run Python code that changes the list. Elements added meanwhile are left out;
      // if the list shrinks below `i`, the read fails with IndexError and so does the whole
      // snapshot.
      case Snap::Resolved: item = read_index(l, i); break;
      case Snap::Raw: item = PyList_GetItemRef(l, i); break;
      case Snap::Keys: item = PyLong_FromSsize_t(i); break;
      default: {
        Ref raw = Ref::steal(PyList_GetItemRef(l, i));
        // "O" takes a reference of its own, so `raw` still releases its one. An element "a" at
        // position 2 gives (2, "a").
        item = raw ? Py_BuildValue("(nO)", i, raw.get()) : nullptr;
      }
    }
    if (!item) return nullptr;
    // Steals the reference to `item`, so nothing is released here.
    PyList_SET_ITEM(out.get(), i, item);
  }
  return out.release();
}

// Takes over the reference to `list` and passes a null on with its error, so a snapshot call can
// be nested directly. The iterator then keeps the copy alive.
PyObject* iter_over(PyObject* list) noexcept {
  Ref l = Ref::steal(list);
  return l ? PyObject_GetIter(l.get()) : nullptr;
}

PyObject* read_slice(PyObject* l, PyObject* key) noexcept {
  Py_ssize_t start, stop, step;
  // May call `__index__` on the slice's parts, so the length is read only afterwards.
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
  // Clips the bounds to the length and counts the positions. For five elements and [::-2], start
  // is 4 and count is 3, so the loop reads positions 4, 2 and 0.
  Py_ssize_t count = PySlice_AdjustIndices(PyList_GET_SIZE(l), &start, &stop, step);
  Ref out = Ref::steal(PyList_New(count));
  if (!out) return nullptr;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* item = read_index(l, start + k * step);
    if (!item) return nullptr;
    PyList_SET_ITEM(out.get(), k, item);
  }
  return out.release();
}

// A 64-bit index; -1 with the error set (OverflowError when too large).
int index_of(PyObject* key, long long& out) noexcept {
  out = PyLong_AsLongLong(key);
  // -1 is both a valid index and the error mark, so the error indicator decides between them.
  return out == -1 && PyErr_Occurred() ? -1 : 0;
}

// The storage position of `i` (negative counts from the end): 1 when it is
// inside the list, 0 when outside.
int position(PyObject* l, long long i, Py_ssize_t& out) noexcept {
  long long n = PyList_GET_SIZE(l);
  // The length is added once at most. With three elements, -1 becomes 2 (inside) and -4 becomes -1
  // (outside). `out` is written in both cases, so use it only after a 1.
  if (i < 0) i += n;
  out = static_cast<Py_ssize_t>(i);
  return i >= 0 && i < n;
}

PyObject* out_of_range() noexcept {
  PyErr_SetString(PyExc_IndexError, msg::kListIndexRange);
  return nullptr;
}

// --- the Python surface ---

struct KeyArg {
  PyObject* key;
};
constexpr Arg<KeyArg> kKeyArgs[] = {{{"key", true}, &KeyArg::key}};
constexpr Entry<NoArgs> kSymKeys{"SymList.sym_keys"};
constexpr Entry<NoArgs> kSymValues{"SymList.sym_values"};
constexpr Entry<NoArgs> kSymItems{"SymList.sym_items"};
constexpr Entry<KeyArg> kHasAttr{"SymList.sym_hasattr", kKeyArgs, 1};
constexpr Entry<KeyArg> kGetRaw{"SymList._sym_getattr", kKeyArgs, 1};
constexpr Entry<KeyArg> kAttrField{"SymList.sym_attr_field", kKeyArgs, 1};

template <Snap S>
PyObject* snapshot_iter(PyObject* self, NoArgs&) {
  return iter_over(snapshot(self, S));
}

PyObject* sym_hasattr(PyObject* self, KeyArg& a) {
  // A key that is no int gives False, not an error. A bool is an int here, so True asks for index
  // 1.
  if (!PyLong_Check(a.key)) Py_RETURN_FALSE;
  long long i;
  Py_ssize_t p;
  if (index_of(a.key, i) < 0 || check_storage(self) < 0) return nullptr;
  return PyBool_FromLong(position(self, i, p));
}

PyObject* sym_getattr_raw(PyObject* self, KeyArg& a) {
  // Takes any object with `__index__`, where `subscript` takes ints only. The conversion can run
  // Python code, so it comes before the length is read.
  Ref index = Ref::steal(PyNumber_Index(a.key));
  long long i;
  Py_ssize_t p;
  if (!index || index_of(index.get(), i) < 0 || check_storage(self) < 0) return nullptr;
  if (!position(self, i, p)) return out_of_range();
  return PyList_GetItemRef(self, p);
}

// The key is not used: one element field serves every position.
PyObject* sym_attr_field(PyObject* self, KeyArg&) {
  Ref field;
  if (element_of(self, field) < 0) return nullptr;
  return Py_NewRef(field ? field.get() : Py_None);
}

PyMethodDef kMethods[] = {
    method_def<NoArgs, kSymKeys, snapshot_iter<Snap::Keys>>("sym_keys", 0, "$self",
                                                           "An iterator over the indices."),
    method_def<NoArgs, kSymValues, snapshot_iter<Snap::Raw>>("sym_values", 0, "$self",
                                                            "An iterator over the stored elements, as stored."),
    method_def<NoArgs, kSymItems, snapshot_iter<Snap::Items>>("sym_items", 0, "$self",
                                                             "An iterator over (index, stored element) pairs."),
    method_def<KeyArg, kHasAttr, sym_hasattr>("sym_hasattr", 0, "$self", "Whether `key` is an index of the list."),
    method_def<KeyArg, kGetRaw, sym_getattr_raw>("_sym_getattr", 0, "$self", "The element at `key`, as stored."),
    method_def<KeyArg, kAttrField, sym_attr_field>("sym_attr_field", 0, "$self",
                                                   "The element field of the bound spec, or None."),
};

}  // namespace

std::span<const PyMethodDef> read_methods() noexcept { return kMethods; }

PyObject* read_index(PyObject* l, Py_ssize_t i) noexcept {
  // The reference held here keeps the element alive while `infer` runs, even if the list drops it.
  // The result is not stored back, so each read infers again.
  Ref element = Ref::steal(PyList_GetItemRef(l, i));
  if (!element) return nullptr;
  int inferential = markers::is_inferential(element.get());
  if (inferential <= 0) return inferential < 0 ? nullptr : element.release();
  return call_method(element.get(), Name::infer);
}

PyObject* sym_values(PyObject* l) noexcept { return iter_over(snapshot(l, Snap::Raw)); }

PyObject* subscript(PyObject* self, PyObject* key) {
  if (check_storage(self) < 0) return nullptr;
  if (PySlice_Check(key)) return read_slice(self, key);
  // PyErr_Format returns null, which is this function's error result.
  if (!PyLong_Check(key)) return PyErr_Format(PyExc_TypeError, msg::kListIndexType, key);
  long long i;
  Py_ssize_t p;
  if (index_of(key, i) < 0) return nullptr;
  if (!position(self, i, p)) return out_of_range();
  return read_index(self, p);
}

// All elements are resolved before the first is handed out, so a failing `infer` raises from
// `iter()` and not midway through a loop.
PyObject* iter(PyObject* self) { return iter_over(snapshot(self, Snap::Resolved)); }

}  // namespace vn::symbolic::sym_list
