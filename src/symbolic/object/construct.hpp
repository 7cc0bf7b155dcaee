// The construction of a dict-layout symbolic object: the native
// initialiser body, the keyword options it takes, and the construct road
// (node reset, origin, screening, the fast or validating fill, the store,
// adoption, hooks and seal).
#pragma once
#include <Python.h>

#include "../../ref.hpp"
#include "ctor_meta.hpp"

namespace vn::symbolic::object::construct {

// What a clone construct passes; absent for an ordinary construct.
struct CloneSource {
  PyObject* source;
  bool deep;
  PyObject* memo;
};

struct CtorArgs {
  int sealed = -1;               // -1 not given, else 0 / 1
  PyObject* root_path = nullptr;  // null: not given
  bool explicit_init = false;
  PyObject* kwargs = nullptr;     // a dict, used itself; null: none
  bool allow_partial = false;
  const CloneSource* clone = nullptr;
  const CtorMetaPtr* meta = nullptr;  // the class's metadata when already read; null: read it
  // The values of `kwargs` when they are aligned with the compiled plan (in
  // its order), read before the construct; null: not known.
  const Ref* aligned_values = nullptr;
};

// The construct road. 0, or -1 with the error set.
int construct_impl(PyObject* self, const CtorArgs& a) noexcept;

// `SymObject.__init__`, the class's own initialiser: keywords only
// (`sealed`, `root_path`, `explicit_init`, `allow_partial` and the fields),
// construct errors raised as they are. 0, or -1 with the error set.
int sym_object_init(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vn::symbolic::object::construct
