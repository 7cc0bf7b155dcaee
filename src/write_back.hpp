// The write-back of an applied value. A container's apply (a schema over a
// symbolic dict, a List spec over a symbolic list) runs each value through
// its field and writes a changed result back through the container's own
// item write. That write would formalize the result, and so run the same
// field a second time. The apply writes through `set_item` or `call_setter`
// instead, which mark the write on the calling thread while it runs, with
// how the value was made: the formalization of exactly that value, for that
// key of that container, uses the mark up. It stores the value as made
// (still wrapped and adopted; gates, field update and notification are the
// write's own) only when the container's own write would do nothing more
// to it, which `take` checks in one place, by identity:
// - the field the own write runs is the very field that made the value;
// - the value spec that ran is that field's current value spec; a road that
//   ran the value spec alone leaves the field's validator owed;
// - no transform ran but none, or one of the module's own symbolic
//   transforms handed to the running apply (`OwnTransform`);
// - the item write that ran is the container class's own, not one that a
//   subclass overrides in Python.
// Any other write-back, and any other write on this thread or another,
// formalizes as always.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vn::write_back {

// How many writes are marked on all threads: while there are none, `take`
// answers without reading the thread's mark.
inline std::atomic<int> g_marked{0};

// How a write-back's value was made (borrowed; the road keeps them alive
// for the write).
struct Made {
  PyObject* field = nullptr;      // the field named; null: none, never taken
  PyObject* spec = nullptr;       // the value spec that ran
  PyObject* transform = nullptr;  // the child transform that ran; null: none
  bool spec_alone = false;        // only the value spec ran, not the field's apply
};

// `container[key] = value` through the item protocol, marked as `made` (an
// exact dict is written directly). 0, or -1.
int set_item(PyObject* container, PyObject* key, PyObject* value, const Made& made) noexcept;

// `setter(index, value)`, the bound core write of `container` (its
// `_set_item_without_permission_check`), marked as `made`. 0, or -1.
int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value,
                const Made& made) noexcept;

// What the formalization of a value does with the calling thread's mark.
enum class Taken : uint8_t {
  No,             // not a marked write-back, or the own write owes more: run the field
  AsMade,         // store the value as the field made it
  ValidatorOwed,  // the same, after the field's validator, which the road did not run
};

Taken take_marked(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept;

// What formalizing `value` under `key` (a dict key, matched by identity, or
// an int list position) for `container` through `field` (null: none) does
// with the mark: a matching mark is used up whichever field runs. No Python
// code runs and no error is set.
inline Taken take(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept {
  return g_marked.load(std::memory_order_relaxed) != 0 ? take_marked(container, key, value, field) : Taken::No;
}

// For its lifetime on the calling thread: `transform`, made by the bridge's
// `symbolic_transform_fn` and handed by a module road (a binding, a
// construct, a write) to the apply that this scope spans, is the module's
// own (null or None: nothing to record). Scopes nest; the caller keeps the
// transform alive.
class OwnTransform {
 public:
  explicit OwnTransform(PyObject* transform) noexcept;
  ~OwnTransform();
  OwnTransform(const OwnTransform&) = delete;
  OwnTransform& operator=(const OwnTransform&) = delete;

  // Whether a live scope of the calling thread records `transform`.
  static bool recorded(PyObject* transform) noexcept;

 private:
  PyObject* transform_;
  const OwnTransform* outer_;
};

// What the checks compare with, offered by the layers that own them when
// they register, before any write is marked:
// - a native field's current value spec, for an identity test only
//   (borrowed, never dereferenced), or null for any other object;
using FieldSpecFn = PyObject* (*)(PyObject* field) noexcept;
void offer_field_spec(FieldSpecFn fn) noexcept;
// - the symbolic dict's item assignment slot;
void offer_dict_write(objobjargproc fn) noexcept;
// - the C function behind the symbolic list's core write method.
void offer_list_write(PyCFunction fn) noexcept;

}  // namespace vn::write_back
