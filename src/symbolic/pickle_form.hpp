// The pickle form of a symbolic container, for both container kinds, which
// `copy.copy` and `copy.deepcopy` use as well: a new root of the
// container's class, the instance state `__getstate__` gives, and the
// stored items, which the unpickler (or the copy) then writes through the
// container's own write path (the list's `extend` or `append`, the dict's
// item write), so that they are adopted, re-pathed and owned as any other
// write's. The root is what `_sym_new_root` makes, not the blank instance of
// `__new__` alone: a blank list's `extend` adds nothing. The binding, the
// flags and the change callback are not part of the form: the rebuilt
// container is an unbound, unsealed root.
#pragma once
#include <Python.h>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../ref.hpp"
#include "bridge.hpp"
#include "container_class.hpp"

namespace vn::symbolic {

// `K` gives the kind: `State`, `state(o)`, `hold_of(o)`, `check(o)`,
// `kTypeName`, `kListItems` (the items go where pickle puts a list's: the
// fourth element of the form, else the fifth, a dict's) and `items(self)`:
// an iterator over the items as the form hands them on (a new reference,
// or nullptr with the error set).
template <class K>
struct PickleForm {
  // `cls._sym_new_root()`: `cls.__new__(cls)` (an override takes part) with
  // a fresh root's node state: the empty key path, no parent, unbound,
  // unsealed, accessor writes on, wrap on, the origin of a construction.
  static PyObject* new_root(PyObject* cls, NoArgs&) {
    Ref node = Ref::steal(call_method(cls, Name::dunder_new, cls));
    if (!node) return nullptr;
    if (!K::check(node.get())) return raise_cast_error(node.get(), K::kTypeName);
    const ContainerBridge* br = container_bridge();
    if (!br) return nullptr;
    using Reset = WrapNodeState<typename K::State, K::state, K::hold_of>;
    if (Reset::reset(node.get(), Py_None, false, br->empty_key_path()) < 0) return nullptr;
    return node.release();
  }

  // `__reduce__`: (`type(self)._sym_new_root`, (), the `__getstate__` of
  // self, the items as list items or as dict items, the other None). Both
  // lookups go through attributes, so a subclass's own take part.
  static PyObject* reduce(PyObject* self, NoArgs&) {
    Ref rebuild = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), Name::_sym_new_root));
    if (!rebuild) return nullptr;
    Ref state = Ref::steal(call_method(self, Name::dunder_getstate));
    if (!state) return nullptr;
    Ref items = Ref::steal(K::items(self));
    if (!items) return nullptr;
    PyObject* list_items = K::kListItems ? items.get() : Py_None;
    PyObject* dict_items = K::kListItems ? Py_None : items.get();
    return Py_BuildValue("(O()OOO)", rebuild.get(), state.get(), list_items, dict_items);
  }
};

}  // namespace vn::symbolic
