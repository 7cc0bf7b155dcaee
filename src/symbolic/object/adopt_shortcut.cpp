// The native shortcuts of construct adoption.
#include "adopt_shortcut.hpp"

#include "../../hold.hpp"
#include "../../names.hpp"
#include "../../ref.hpp"
#include "../../topology/keypath.hpp"
#include "../adopt.hpp"
#include "../dict/sym_dict.hpp"
#include "../list/sym_list.hpp"

namespace vn::symbolic::object::adopt_shortcut {

namespace {

// The native base class of a symbolic list or dict value, else null.
PyTypeObject* native_base(PyObject* value) noexcept {
  if (sym_list::check(value)) return sym_list::type();
  if (sym_dict::check(value)) return sym_dict::type();
  return nullptr;
}

// The tree state of a value whose native base is `base`: 1, or -1.
int state_of(PyObject* value, PyTypeObject* base, ChildState& st) noexcept {
  return base == sym_list::type() ? sym_list::child_state(value, st) : sym_dict::child_state(value, st);
}

// Whether the class of `value` resolves `n` to what `base` resolves it to
// (both lookups go through the interpreter's type cache): 1 / 0, or -1.
int keeps_own(PyObject* value, PyTypeObject* base, Name n) noexcept {
  PyObject* name = interned(n);
  if (!name) return -1;
  Ref own = Ref::steal(_PyType_LookupRef(base, name));
  Ref found = Ref::steal(_PyType_LookupRef(Py_TYPE(value), name));
  return own && found.get() == own.get();
}

// Whether a symbolic dict is an attributes container: 1 / 0, or -1.
int attributes_container(PyObject* d) noexcept {
  SharedHold h(sym_dict::hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  return sym_dict::state(d).as_object_attributes_container;
}

}  // namespace

int sits_at(PyObject* value, PyObject* key, PyObject* parent, PyObject* path) noexcept {
  PyTypeObject* base = native_base(value);
  if (!base) return 0;
  ChildState st;
  if (state_of(value, base, st) < 0) return -1;
  if (!st.enable_topo || st.parent.get() != parent || !st.path) return 0;
  topology::PathEq eq = topology::is_child_key_path(st.path.get(), key, path);
  if (eq == topology::PathEq::Error) return -1;
  if (eq != topology::PathEq::Equal) return 0;
  return keeps_own(value, base, Name::topo_setpath);
}

int parented_in_place(PyObject* value, PyObject* parent) noexcept {
  PyTypeObject* base = native_base(value);
  if (!base) return 0;
  ChildState st = ChildState::without_path();
  if (state_of(value, base, st) < 0) return -1;
  if (st.parent.get() != parent) return 0;
  if (base == sym_dict::type()) {
    int attrs = attributes_container(value);
    if (attrs != 0) return attrs < 0 ? -1 : 0;
  }
  return keeps_own(value, base, Name::topo_setparent);
}

}  // namespace vn::symbolic::object::adopt_shortcut
