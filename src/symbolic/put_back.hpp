// The way back of a container that a write took out of its place: when the
// call around that write fails, the container stands where it stood again.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::symbolic::adopt {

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
// was. `left` gets what stood there and left, when `old` was put back.
int put_back_replaced(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position, Ref& left) noexcept;
// Takes what stands at that place now out of `holder`, when it is not `old`
// (which the call that failed took from elsewhere and gives back there):
// a node is detached as a write detaches what it replaces. Whole or not at
// all. 1 when taken out; 0 when nothing or `old` stands there; -1 with
// everything as it was.
int take_out_replacing(PyObject* old, PyObject* holder, PyObject* key, Py_ssize_t position) noexcept;

}  // namespace vn::symbolic::adopt
