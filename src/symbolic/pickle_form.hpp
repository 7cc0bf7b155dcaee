// The pickle form of a symbolic container, for both container kinds, which
// `copy.copy` and `copy.deepcopy` use as well: a new root of the
// container's class, the instance state `__getstate__` gives, and the
// stored items, which the unpickler (or the copy) then writes through the
// container's own write path (the list's `extend` or `append`, the dict's
// item write), so that they are adopted, re-pathed and owned as any other
// write's. The root is what `_sym_new_root(cls)` makes, not the blank
// instance of `__new__` alone: a blank list's `extend` adds nothing. It is
// a static method, one object for every class, which a pickle names once.
// The binding, the flags and the change callback are not part of the form:
// the rebuilt container is an unbound, unsealed root.
#pragma once
#include <Python.h>

#include <span>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "../ref.hpp"
#include "bridge.hpp"
#include "container_class.hpp"

namespace vn::symbolic {

// `K` gives the kind: its node traits (`State`, `state(o)`, `hold_of(o)`,
// `check(o)`, `kTypeName`), the entry names `kNewRootEntry` and
// `kReduceEntry`, `kListItems` (the items go where pickle puts a list's:
// the fourth element of the form, else the fifth, a dict's) and
// `items(self)`: an iterator over the items as the form hands them on (a
// new reference, or nullptr with the error set).
template <class K>
struct PickleForm {
  struct ClsArg {
    PyObject* cls;
  };
  static constexpr Arg<ClsArg> kClsArgs[] = {{{"cls", true}, &ClsArg::cls}};

  // `_sym_new_root(cls)`: `cls.__new__(cls)` (an override takes part), which
  // must give a container of the kind, with a fresh root's node state: the
  // empty key path, no parent, unbound, unsealed, accessor writes on, wrap
  // on, the origin of a construction.
  static PyObject* new_root(PyObject*, ClsArg& a) {
    Ref node = Ref::steal(call_method(a.cls, Name::dunder_new, a.cls));
    if (!node) return nullptr;
    if (!K::check(node.get())) return raise_cast_error(node.get(), K::kTypeName);
    const ContainerBridge* br = container_bridge();
    if (!br) return nullptr;
    using Reset = WrapNodeState<typename K::State, K::state, K::hold_of>;
    if (Reset::reset(a.cls, node.get(), Py_None, false, br->empty_key_path()) < 0) return nullptr;
    return node.release();
  }

  // `__reduce__`: (`type(self)._sym_new_root`, (type(self),), the
  // `__getstate__` of self, the items as list items or as dict items, the
  // other None). Both lookups go through attributes, so a subclass's own
  // take part.
  static PyObject* reduce(PyObject* self, NoArgs&) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref rebuild = Ref::steal(get_attr(cls, Name::_sym_new_root));
    if (!rebuild) return nullptr;
    Ref state = Ref::steal(call_method(self, Name::dunder_getstate));
    if (!state) return nullptr;
    Ref items = Ref::steal(K::items(self));
    if (!items) return nullptr;
    PyObject* list_items = K::kListItems ? items.get() : Py_None;
    PyObject* dict_items = K::kListItems ? Py_None : items.get();
    return Py_BuildValue("(O(O)OOO)", rebuild.get(), cls, state.get(), list_items, dict_items);
  }

  static constexpr Entry<ClsArg> kNewRoot{K::kNewRootEntry, kClsArgs, 1};
  static constexpr Entry<NoArgs> kReduce{K::kReduceEntry};

  // The two methods' rows, made on the first call.
  static std::span<const PyMethodDef> methods() noexcept {
    static const PyMethodDef rows[] = {
        method_def<ClsArg, kNewRoot, new_root>("_sym_new_root", METH_STATIC, nullptr,
                                               "A new empty root of the class `cls`."),
        method_def<NoArgs, kReduce, reduce>("__reduce__", 0, "$self",
                                            "The pickle form: a new root, the instance state, the stored items."),
    };
    return rows;
  }
};

}  // namespace vn::symbolic
