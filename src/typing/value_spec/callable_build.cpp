// The builder of Callable and Functor specs and their subscription.
#include "../../names.hpp"
#include "../bridge.hpp"
#include "callable.hpp"
#include "class_messages.hpp"
#include "class_common.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Calls f(item) for each item of `iterable`; f returns false on error.
template <class F>
bool for_each_item(PyObject* iterable, F&& f) noexcept {
  // A null from PyIter_Next means either the end or a failure, so only the error check after the
  // loop tells them apart.
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!f(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// 1 when the optional argument is given and true, 0 when absent or false.
int given(PyObject* arg) noexcept { return arg ? PyObject_IsTrue(arg) : 0; }

PyObject* convert_args(PyObject* args) noexcept {
  Ref out = Ref::steal(PyList_New(0));
  // Truth is tested before the list check, so None, an omitted argument or an empty container
  // gives an empty list of specs. The -1 also stands for a failed list allocation, whose error is
  // already set.
  int present = out ? given(args) : -1;
  if (present <= 0) return present < 0 ? nullptr : out.release();
  if (!PyList_Check(args)) {
    PyErr_Format(PyExc_TypeError, msg::kCallableArgs, args);
    return nullptr;
  }
  bool ok = for_each_item(args, [&](PyObject* a) noexcept {
    Ref spec = Ref::steal(from_annotation(a));
    return spec && PyList_Append(out.get(), spec.get()) == 0;
  });
  return ok ? out.release() : nullptr;
}

// 1 when the element is a 2-tuple whose first item is a str, 0 when not, -1.
int is_kw_pair(PyObject* pair) noexcept {
  if (!PyTuple_Check(pair)) return 0;
  // A tuple subclass may override its length and item access, so both go through the generic
  // protocol and can fail with their own error.
  Py_ssize_t n = PyObject_Size(pair);
  if (n != 2) return n < 0 ? -1 : 0;
  Ref name = Ref::steal(PySequence_GetItem(pair, 0));
  return name ? PyUnicode_Check(name.get()) : -1;
}

PyObject* raise_kw(PyObject* kw) noexcept {
  PyErr_Format(PyExc_TypeError, msg::kCallableKw, kw);
  return nullptr;
}

PyObject* convert_kw(PyObject* kw) noexcept {
  Ref out = Ref::steal(PyList_New(0));
  int present = out ? given(kw) : -1;
  if (present <= 0) return present < 0 ? nullptr : out.release();
  if (!PyList_Check(kw)) return raise_kw(kw);
  // Keeps why the walk stopped: 0 is a malformed pair and gets the TypeError, while -1, or 1 after
  // a failing iterator, leaves an error already set. This pass covers the whole list first, so
  // [("a", int), 3] is rejected before int is converted.
  int shape = 1;
  if (!for_each_item(kw, [&](PyObject* pair) noexcept { return (shape = is_kw_pair(pair)) > 0; }))
    return shape == 0 ? raise_kw(kw) : nullptr;
  bool ok = for_each_item(kw, [&](PyObject* pair) noexcept {
    // Conversions run host code: the shape is checked again before each read.
    int again = is_kw_pair(pair);
    if (again <= 0) return again == 0 ? (raise_kw(kw), false) : false;
    // Each step runs only if the one before succeeded, so the first error survives and no Python
    // call is made with an error pending.
    Ref name = Ref::steal(PySequence_GetItem(pair, 0));
    Ref annotation = Ref::steal(name ? PySequence_GetItem(pair, 1) : nullptr);
    Ref spec = Ref::steal(annotation ? from_annotation(annotation.get()) : nullptr);
    Ref entry = Ref::steal(spec ? PyTuple_Pack(2, name.get(), spec.get()) : nullptr);
    return entry && PyList_Append(out.get(), entry.get()) == 0;
  });
  return ok ? out.release() : nullptr;
}

}  // namespace

std::optional<SpecEngine> callable_base(PyObject* args, PyObject* kw, PyObject* returns,
                                        PyObject* callable_type, bool is_functor, SpecCommon common) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return std::nullopt;
  Ref arg_specs = Ref::steal(convert_args(args));
  // Skipped when the arguments failed, so the single null check below covers both conversions.
  Ref kw_specs = Ref::steal(arg_specs ? convert_kw(kw) : nullptr);
  if (!kw_specs) return std::nullopt;
  Ref return_spec;
  // None means no return spec here. A subscription that wants a None return therefore has to
  // arrive as NoneType, which parse_callable_type_args supplies.
  if (returns && returns != Py_None && !(return_spec = Ref::steal(from_annotation(returns))))
    return std::nullopt;
  Ref value_type = Ref::borrow(is_functor ? br->functor_cls() : callable_type);
  kind::Callable k{std::move(arg_specs), std::move(kw_specs), std::move(return_spec), is_functor};
  return build_base(std::move(value_type), SpecKind{std::move(k)}, std::move(common));
}

PyObject* make_callable_spec(PyObject* args, PyObject* returns, bool is_functor) noexcept {
  auto c = SpecCommon::defaults();
  if (!c) return nullptr;
  // The null `kw` becomes an empty list, and the null callable type leaves a Callable without a
  // value type from this call.
  auto e = callable_base(args, nullptr, returns, nullptr, is_functor, std::move(*c));
  return wrap_engine(is_functor ? SpecClassId::Functor : SpecClassId::Callable, std::move(e));
}

bool parse_callable_type_args(PyObject* cls, PyObject* type_args, Ref& args, Ref& returns) noexcept {
  Ref t = Ref::steal(as_type_args(type_args));
  if (!t) return false;
  if (PyTuple_GET_SIZE(t.get()) != 2) {
    Ref cls_name = Ref::steal(get_attr(cls, Name::dunder_name));
    // If the name lookup fails, its own error stands in place of the arity message.
    if (cls_name) PyErr_Format(PyExc_TypeError, msg::kCallableTypeArgs, cls_name.get(), t.get());
    return false;
  }
  // Both items are borrowed from `t`, which stays alive to the end of the function; the outputs
  // take their own references.
  PyObject* first = PyTuple_GET_ITEM(t.get(), 0);
  PyObject* second = PyTuple_GET_ITEM(t.get(), 1);
  // Callable[[int, str], bool] keeps [int, str], Callable[int, bool] wraps the single annotation
  // as [int], and Callable[..., bool] gives an empty list, the same as no argument specs.
  if (PyList_Check(first) || PyTuple_Check(first)) {
    args = Ref::borrow(first);
  } else if (first == Py_Ellipsis) {
    args = Ref::steal(PyList_New(0));
  } else {
    args = Ref::steal(Py_BuildValue("[O]", first));
  }
  // Turns None into NoneType, because callable_base reads None as "no return annotation" and would
  // drop it.
  returns = Ref::borrow(second == Py_None ? reinterpret_cast<PyObject*>(Py_TYPE(Py_None)) : second);
  return static_cast<bool>(args);
}

}  // namespace vn::typing::value_spec
