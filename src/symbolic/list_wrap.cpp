// SymList nodes made other than by __init__: the wrap node built over an
// already validated plain list, `copy`, and the `+` and `*` operators with
// their in-place forms.
#include <utility>

#include "../errors.hpp"
#include "../names.hpp"
#include "bridge.hpp"
#include "list.hpp"
#include "markers.hpp"

namespace vn::symbolic::sym_list {

namespace {

// Node state of a fresh wrap node: reset, origin, spec, wrap on.
int reset_wrap_node(PyObject* node, PyObject* spec, bool allow_partial, PyObject* path) noexcept {
  Ref origin;
  if (default_origin(origin) < 0) return -1;
  Released gone;
  Ref old_origin, old_spec;
  ExclusiveHold h(hold_of(node), HoldPolicy::Internal);
  if (!h) return -1;
  SymListState& s = state(node);
  gone = s.node.reset_for_construct(Ref::borrow(path == Py_None ? nullptr : path), allow_partial, true, false);
  old_origin = std::exchange(s.node.sym_origin, std::move(origin));
  old_spec = std::exchange(s.value_spec, Ref::borrow(spec == Py_None ? nullptr : spec));
  s.wrap = true;
  return 0;
}

// Adopts every non-primitive element of a fresh node; a clone replaces the element.
int adopt_elements(PyObject* node) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(node);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = Ref::steal(PyList_GetItemRef(node, i));
    if (!element) return -1;
    if (markers::is_primitive_type(element.get())) continue;
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    Ref kept = Ref::steal(key ? assign_child(node, key.get(), element.get(), nullptr) : nullptr);
    if (!kept) return -1;
    if (kept.get() != element.get() && PyList_SetItem(node, i, kept.release()) < 0) return -1;
  }
  return 0;
}

}  // namespace

PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial, PyObject* path,
                          PyObject* parent) noexcept {
  Ref node = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!node) return nullptr;
  if (!check(node.get())) return raise_cast_error(node.get(), "SymList");
  if (reset_wrap_node(node.get(), value_spec, allow_partial, path) < 0) return nullptr;
  if (PyList_SetSlice(node.get(), 0, 0, items) < 0 || adopt_elements(node.get()) < 0) return nullptr;
  if (parent && parent != Py_None) {
    Ref old;
    ExclusiveHold h(hold_of(node.get()), HoldPolicy::Internal);
    if (!h) return nullptr;
    old = std::exchange(state(node.get()).node.topo_parent, Ref::borrow(parent));
  }
  return node.release();
}

}  // namespace vn::symbolic::sym_list
