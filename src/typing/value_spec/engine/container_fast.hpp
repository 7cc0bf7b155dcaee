// The container and dict fast paths, called by the apply pipeline and by
// the field funnel's wrap tier: accept a plain list / tuple / dict whose
// elements already satisfy the spec, answering the value to store (the
// input itself), without the per-element apply. `no_child_transform` lets
// Any elements be plain containers and nested constant-key dicts match.
// The caller holds the engine shared. Conventions as in ../base.hpp.
#pragma once
#include <Python.h>

#include "../../../ref.hpp"
#include "../base.hpp"

namespace vn::typing::value_spec {

// List and Tuple kinds. `out` set to the value to store on accept, left
// empty on decline. 0, or -1 with the error set. `inplace`: the apply may
// hand back its input; when false, only the element rules that an apply
// not in place also hands back unchanged accept (ElemRule::extended).
int container_fast_path(const SpecEngine& e, PyObject* value, PyObject* child_transform,
                        bool no_child_transform, bool inplace, Ref& out) noexcept;
// Dict kind, the same way.
int dict_fast_path(const SpecEngine& e, PyObject* value, PyObject* child_transform,
                   bool no_child_transform, bool inplace, Ref& out) noexcept;

}  // namespace vn::typing::value_spec
