// The fast object repr: the class-call text of a symbolic object whose
// fields hold plain scalars or further objects, built natively; anything
// else makes it decline so the host formats the object itself.
#pragma once
#include <Python.h>

namespace vn::symbolic::object::repr_fast {

// `_render_object_fast`.
PyMethodDef render_def() noexcept;

}  // namespace vn::symbolic::object::repr_fast
