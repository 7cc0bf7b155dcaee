// Where a symbolic list that may hold one node at more than one place
// (SymNode::shares) holds its elements: for each such list that a write
// asked, how many places hold each element that is not a primitive, by its
// address. The replaced child's detach asks whether the list still holds
// the child anywhere (adopt::leaves_with); the first question reads the
// storage once, and the list's own writes keep the counts up from then on,
// so that each later question is one lookup whatever the list's length.
//
// The counts stand for the storage while its length is the one they were
// kept up to. A change that the writes do not report (a base method such as
// `list.append` or `list.insert` called on the list) and that changes the
// length is seen there: the counts are dropped and the next question reads
// the storage again. A base method's change that keeps the length (a
// `list.__setitem__`, or two base calls that add and remove as many) is not
// seen: like any store behind the list's back, it is outside what the list
// keeps track of. A list that never shared pays one flag read per write.
// Nothing here runs Python code, allocates per write or fails: when the
// counts cannot grow they are dropped, and the question reads the storage.
// The detach reaches the counts through the list's node kind (node_kinds.hpp).
#pragma once
#include <Python.h>

#include "sym_list.hpp"

namespace vn::symbolic::list_places {

namespace detail {
void replaced(PyObject* l, PyObject* old, PyObject* now) noexcept;
void inserted(PyObject* l, PyObject* const* values, Py_ssize_t count) noexcept;
void removed(PyObject* l, PyObject* old) noexcept;
void forget(PyObject* l) noexcept;
void appended(PyObject* l, Py_ssize_t from) noexcept;
// Only a list that may hold a node at two places ever has counts.
inline bool may_have(PyObject* l) noexcept { return sym_list::state(l).node.shares(); }
}  // namespace detail

// Whether the list `l` holds `value` at some place now, compared by
// identity, from its counts (read first when it has none yet): 1 / 0, or -1
// when it keeps none (it is no symbolic list that may share) or they cannot
// be made (no error set).
int holds(PyObject* l, PyObject* value) noexcept;

// What the list's own writes report, once the storage has changed: `now`
// stored over `old` at one place; `count` values stored at new places (the
// length grew by `count`); `old` taken out of one place (the length shrank
// by one); and any other change, after which the counts are read again.
inline void replaced(PyObject* l, PyObject* old, PyObject* now) noexcept {
  if (detail::may_have(l)) detail::replaced(l, old, now);
}
inline void inserted(PyObject* l, PyObject* const* values, Py_ssize_t count) noexcept {
  if (detail::may_have(l)) detail::inserted(l, values, count);
}
inline void removed(PyObject* l, PyObject* old) noexcept {
  if (detail::may_have(l)) detail::removed(l, old);
}
inline void forget(PyObject* l) noexcept {
  if (detail::may_have(l)) detail::forget(l);
}
// The list's construct appended the elements from position `from` on
// without reporting them (a list initialised again keeps those before):
// counts kept up to `from` elements take them in, counts read since at the
// present length stay, and any others are dropped.
inline void appended(PyObject* l, Py_ssize_t from) noexcept {
  if (detail::may_have(l)) detail::appended(l, from);
}

}  // namespace vn::symbolic::list_places
