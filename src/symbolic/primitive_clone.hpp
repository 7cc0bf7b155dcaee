// `_clone_if_primitive` of a symbolic container, made for one container
// kind: the one-pass clone of a container whose values are all primitives
// (a blank instance of its own class, its storage copied, a root's node
// state), or None. Nothing is validated, adopted or notified.
#pragma once
#include <Python.h>

#include <utility>

#include "../errors.hpp"
#include "../hold.hpp"
#include "../names.hpp"
#include "bridge.hpp"
#include "markers.hpp"
#include "node.hpp"

namespace vn::symbolic {

// Whether every item of the list `items` is a primitive: 1 / 0.
inline int all_primitive(PyObject* items) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    if (!markers::is_primitive_type(PyList_GET_ITEM(items, i))) return 0;
  }
  return 1;
}

// `K` gives the kind: `State` (with `node`, `value_spec`, `onchange_callback`
// and `wrap`), `state(o)`, `hold_of(o)`, `check(o)`, `kTypeName`;
// `plain(self)`: 1 when the clone applies, 0 for None, -1; `copy_storage(
// clone, self)`: 0, or -1; `kKeepsSeal` and `kKeepsCallback`: whether the
// clone takes the source's sealed flag and change callback.
template <class K>
struct PrimitiveClone {
  static PyObject* run(PyObject* self) noexcept {
    int plain = K::plain(self);
    if (plain <= 0) return plain < 0 ? nullptr : Py_NewRef(Py_None);
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref clone = Ref::steal(call_method(cls, Name::dunder_new, cls));
    if (!clone) return nullptr;
    if (!K::check(clone.get())) return raise_cast_error(clone.get(), K::kTypeName);
    if (K::copy_storage(clone.get(), self) < 0) return nullptr;
    const ContainerBridge* br = container_bridge();
    if (!br) return nullptr;
    Ref origin;
    if (default_origin(origin) < 0) return nullptr;
    if (copy_state(self, clone.get(), br->empty_key_path(), std::move(origin)) < 0) return nullptr;
    return clone.release();
  }

 private:
  // Gives the clone a root's node state with the source's flags, spec and
  // wrap flag (and, by the kind, its seal and callback).
  static int copy_state(PyObject* source, PyObject* clone, PyObject* empty_path, Ref origin) noexcept {
    Released gone;
    Ref old_origin, old_spec, old_callback;
    SharedHold from(K::hold_of(source), HoldPolicy::Internal);
    if (!from) return -1;
    ExclusiveHold to(K::hold_of(clone), HoldPolicy::Internal);
    if (!to) return -1;
    const typename K::State& s = K::state(source);
    typename K::State& c = K::state(clone);
    gone = c.node.reset_for_construct(Ref::borrow(empty_path), s.node.allow_partial, s.node.accessor_writable,
                                      K::kKeepsSeal && s.node.sealed);
    old_origin = std::exchange(c.node.sym_origin, std::move(origin));
    old_spec = std::exchange(c.value_spec, Ref::borrow(s.value_spec.get()));
    if constexpr (K::kKeepsCallback) {
      old_callback = std::exchange(c.onchange_callback, Ref::borrow(s.onchange_callback.get()));
    }
    c.wrap = s.wrap;
    return 0;
  }
};

}  // namespace vn::symbolic
