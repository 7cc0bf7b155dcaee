// Stand-ins for the object-layer entry points still to be built.
#include "pending.hpp"

#include "../../errors.hpp"
#include "messages.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object {

namespace {

// Takes the three parameters that `METH_VARARGS | METH_KEYWORDS` calls for and ignores them.
PyObject* not_built(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet); }

}  // namespace

bool is_sym_object_class(PyTypeObject* type) noexcept {
  PyTypeObject* base = sym_object::type();
  // A type counts as its own subtype, so the base class itself passes; without a base the answer
  // is no.
  return base && PyType_IsSubtype(type, base);
}

// The comma sets the error first, then yields the -1 of a failed initialiser.
int object_init_body(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet), -1; }
int record_init_body(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet), -1; }

namespace pending {

PyMethodDef def(const char* name) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_built)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

}  // namespace pending

}  // namespace vn::symbolic::object
