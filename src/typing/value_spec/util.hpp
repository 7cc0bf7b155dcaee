// Small shared routines of the value-spec layer: type arguments, the host's
// Union subscription, annotations to specs, root path texts and the derived
// payload fields of Union and Dict specs. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::value_spec {

// x itself when it is a tuple (or subclass), else the new 1-tuple (x,).
PyObject* as_type_args(PyObject* x) noexcept;
// The host's Union class subscripted with (first, second).
PyObject* union_getitem(PyObject* first, PyObject* second) noexcept;
// The host's value_spec_cls.from_annotation(annotation, auto_typing=True).
PyObject* from_annotation(PyObject* annotation) noexcept;
// A new reference to the bridge's missing value; usable without the
// interpreter lock held (it attaches the thread when needed).
PyObject* missing_default() noexcept;
// Path texts as Python str objects. root_path may be nullptr or None.
// root_path_str: "" without a path, else str(root_path), which must encode
// as UTF-8. root_path_display: "None" without a path, else str(root_path).
PyObject* root_path_str(PyObject* root_path) noexcept;
PyObject* root_path_display(PyObject* root_path) noexcept;
// The builtin `object` class (borrowed, cached), or nullptr with the error.
PyObject* builtin_object_type() noexcept;
// The spec, or its `annotation` when typing.TYPE_CHECKING is true.
PyObject* generic_getitem_result(PyObject* spec) noexcept;
// The Union's candidate type map: `out` left empty when there is none.
int build_candidate_type_map(PyObject* candidates, bool no_value_type, Ref& out) noexcept;
// The value spec of a schema's single open string key and the field that
// holds it: both left empty when there is none. schema may be nullptr or None.
int compute_open_str_value_spec(PyObject* schema, Ref& spec, Ref& field) noexcept;

}  // namespace vn::typing::value_spec
