// The subscription rows shared by the Callable and Functor classes.
#pragma once
#include <Python.h>

#include "../../entry.hpp"
#include "callable.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

struct CallableTypeArgs {
  PyObject* type_args;
};
inline constexpr Arg<CallableTypeArgs> kCallableTypeArgsParams[] = {
    {{"type_args", true}, &CallableTypeArgs::type_args}};

// cls[[A, B], R]: a spec of exactly Functor or Callable (cls names the
// class in the arity message only); through generic_getitem_result when
// called as __class_getitem__.
template <bool IsFunctor, bool Getitem>
PyObject* callable_type_args(PyObject* cls, CallableTypeArgs& a) {
  Ref args, returns;
  if (!parse_callable_type_args(cls, a.type_args, args, returns)) return nullptr;
  Ref spec = Ref::steal(make_callable_spec(args.get(), returns.get(), IsFunctor));
  if (!Getitem || !spec) return spec.release();
  return generic_getitem_result(spec.get());
}

template <const Entry<CallableTypeArgs>& E, bool IsFunctor, bool Getitem>
PyMethodDef callable_type_args_row() noexcept {
  return method_def<CallableTypeArgs, E, callable_type_args<IsFunctor, Getitem>>(
      Getitem ? "__class_getitem__" : "with_type_args", METH_CLASS, "$cls",
      Getitem ? "Callable[[A, B], R]: a spec of callables of that signature."
              : "A spec of callables taking the argument annotations and returning the return annotation.");
}

}  // namespace vn::typing::value_spec
