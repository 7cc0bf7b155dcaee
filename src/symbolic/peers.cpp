// The symbolic list's and object's native state as the dict's code reads it.
#include "peers.hpp"

#include "../errors.hpp"
#include "../names.hpp"
#include "messages.hpp"

namespace vn::symbolic {

namespace {

// The host's symbolic-mode error for `text`, from the object bridge.
PyObject* symbolic_mode_error(PyObject*) noexcept { return internal_error(msg::kObjectBridgeMissing); }

}  // namespace

int list_child_state(PyObject*, ChildState&) noexcept { return 0; }

int object_native_parent(PyObject*, Ref&) noexcept { return 0; }

int require_topo(PyObject* node, bool enable_topo, const char* name) noexcept {
  if (enable_topo) return 0;
  Ref cls_name = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(node)), Name::dunder_name));
  if (!cls_name) return -1;
  if (!PyUnicode_Check(cls_name.get())) return raise_cast_error(cls_name.get(), "str"), -1;
  Ref text = Ref::steal(PyUnicode_FromFormat(msg::kRequiresTree, name, cls_name.get()));
  if (!text) return -1;
  Ref err = Ref::steal(symbolic_mode_error(text.get()));
  if (!err) return -1;
  return raise_built(err.get()), -1;
}

}  // namespace vn::symbolic
