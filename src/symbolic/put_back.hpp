// The way back of a container that a write took out of its place: when the
// call around that write fails, the container stands where it stood again.
#pragma once
#include <Python.h>

#include "../ref.hpp"
#include "address_index.hpp"

namespace vn::symbolic::adopt {

// Where the elements of a symbolic list stand, for the put-backs of one
// failed call, which name each place by what a write stored there: that
// element is looked for a few steps outward from the position the write
// noted (code the call ran may have moved the elements since), then in an
// index of the list's elements by identity, read in one pass and read again
// only when it proves stale (an element it names is no longer there, or
// the list's length changed), so that the put-backs of a call cost the
// list's length once and a few steps each, however many elements code
// inserted before them or took out. Runs no Python code.
class ListPlaces {
 public:
  // Where `stored`, which a write stored at `position` of `l`, stands now,
  // or -1 when the list holds it no more. An index that cannot be built
  // (no memory) leaves the search to read the whole list.
  Py_ssize_t find(PyObject* l, PyObject* stored, Py_ssize_t position) noexcept;

 private:
  static constexpr Py_ssize_t kNear = 8;
  bool index(PyObject* l) noexcept;

  Ref list_;  // the list indexed
  Py_ssize_t length_ = -1;  // its length then
  AddressIndex at_;
};

// Puts `old` back at its place in `holder`, a symbolic dict or list whose
// children have it as their parent, from which a write took `old` and
// detached it: under `key` in a dict, at `position` in a list, where `key`
// is what the write stored there (null: not told): the place is where that
// stands now, which code may have moved (none when the list holds it no
// more; then the search reads the whole list). `old` gets `holder` as its
// parent and the path of that place; what stands there now leaves it,
// detached as a write detaches what it replaces (`old` stored there again
// already only gets its parent and path). Whole or not at all. 1 when put
// back; 0 when `old` stands there with `holder` as its parent already, or
// the place is gone (the list is shorter now); -1 with everything as it
// was. `unparented`: the path `old` had there with no parent (a value held
// by reference), which it gets back, its parent staying none; null when
// `holder` parented it. `under`: for an `unparented` path that names no
// child, the key path the children of `old` stood under (null: none told).
// `left` gets what stood there and left, when `old` was put back; `places`
// finds the place in a list.
int put_back_replaced(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position, PyObject* unparented,
                      PyObject* under, Ref& left, ListPlaces& places) noexcept;
// Takes what stands at that place now out of `holder`, when it is not `old`
// (which the call that failed took from elsewhere and gives back there):
// a node is detached as a write detaches what it replaces. Whole or not at
// all. 1 when taken out; 0 when nothing or `old` stands there; -1 with
// everything as it was.
int take_out_replacing(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position) noexcept;

}  // namespace vn::symbolic::adopt
