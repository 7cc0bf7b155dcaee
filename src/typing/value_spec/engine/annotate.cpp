// The type annotation a value spec stands for, built from the standard
// `typing` constructs and the builtin generic classes. Child specs answer
// through their own `annotation` property.
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../spec_ops.hpp"
#include "helpers.hpp"

namespace vn::typing::value_spec {

namespace {

PyObject* typing_attr(Name name) noexcept {
  Ref mod = Ref::steal(PyImport_ImportModule("typing"));
  return mod ? get_attr(mod.get(), name) : nullptr;
}

PyObject* builtin(PyTypeObject* t) noexcept { return reinterpret_cast<PyObject*>(t); }

// `origin[arg]`; consumes `arg`.
PyObject* subscript(PyObject* origin, Ref arg) noexcept {
  return arg ? PyObject_GetItem(origin, arg.get()) : nullptr;
}

// A child spec's annotation, typing.Any in place of a missing one.
PyObject* child_annotation(PyObject* spec) noexcept {
  Ref a = Ref::steal(get_attr(spec, Name::annotation));
  return a ? any_if_no_annotation(a.get()) : nullptr;
}

// The annotation of the `value` of an element field.
PyObject* field_annotation(PyObject* field) noexcept {
  Ref spec = Ref::steal(get_attr(field, Name::value));
  return spec ? child_annotation(spec.get()) : nullptr;
}

// A tuple of f(item) over the items of a list (read one at a time).
template <class F>
PyObject* map_list(PyObject* list, F&& f) noexcept {
  if (!PyList_Check(list)) return raise_cast_error(list, "list");
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    Ref a = Ref::steal(item ? f(item.get()) : nullptr);
    if (!a || PyList_Append(out.get(), a.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* tuple_annotation(const kind::Tuple& t) noexcept {
  if (!t.fixed_length) {
    Ref field = Ref::steal(PyList_Check(t.elements.get()) ? PyList_GetItemRef(t.elements.get(), 0)
                                                           : raise_cast_error(t.elements.get(), "list"));
    Ref a = Ref::steal(field ? field_annotation(field.get()) : nullptr);
    return subscript(builtin(&PyTuple_Type), Ref::steal(a ? PyTuple_Pack(2, a.get(), Py_Ellipsis) : nullptr));
  }
  Ref parts = Ref::steal(map_list(t.elements.get(), field_annotation));
  return subscript(builtin(&PyTuple_Type), Ref::steal(parts ? PyList_AsTuple(parts.get()) : nullptr));
}

PyObject* union_annotation(const kind::Union& u) noexcept {
  Ref parts = Ref::steal(map_list(u.candidates.get(), child_annotation));
  Ref union_form = Ref::steal(parts ? typing_attr(Name::Union) : nullptr);
  return union_form ? subscript(union_form.get(), Ref::steal(PyList_AsTuple(parts.get()))) : nullptr;
}

PyObject* callable_annotation(const SpecEngine& e, const kind::Callable& c) noexcept {
  if (c.is_functor) return e.value_type ? e.value_type.new_ref() : Py_NewRef(Py_None);
  int has_kw = c.kw ? static_cast<int>(PyObject_Length(c.kw.get())) : 0;
  if (has_kw < 0) return nullptr;
  Ref params = Ref::steal(has_kw ? Py_NewRef(Py_Ellipsis) : map_list(c.args.get(), child_annotation));
  Ref result = Ref::steal(!params         ? nullptr
                          : c.return_value ? child_annotation(c.return_value.get())
                                           : Py_NewRef(Py_None));
  Ref form = Ref::steal(result ? typing_attr(Name::Callable) : nullptr);
  return form ? subscript(form.get(), Ref::steal(PyTuple_Pack(2, params.get(), result.get()))) : nullptr;
}

// typing.Any for an Enum without a value type.
PyObject* value_type_or_any(const SpecEngine& e) noexcept {
  return e.value_type ? e.value_type.new_ref() : typing_attr(Name::Any);
}

// T of Object and Type specs: the forward reference's annotation, else `plain`.
PyObject* class_annotation(const Ref& forward_ref, PyObject* plain) noexcept {
  if (forward_ref) {
    Ref method = Ref::steal(get_attr(forward_ref.get(), Name::as_annotation));
    return method ? PyObject_CallNoArgs(method.get()) : nullptr;
  }
  return Py_NewRef(plain ? plain : Py_None);
}

PyObject* annotate_type(const SpecEngine& e) noexcept {
  const SpecKind& k = e.kind;
  switch (k.tag()) {
    case KindTag::Bool:
    case KindTag::Number: return value_type_or_any(e);
    case KindTag::Str: return Py_NewRef(builtin(&PyUnicode_Type));
    case KindTag::Enum: return value_type_or_any(e);
    case KindTag::Any: return k.get_if<kind::Any>()->annotation.new_ref();
    case KindTag::List:
      return subscript(builtin(&PyList_Type), Ref::steal(child_annotation(k.get_if<kind::List>()->element_spec.get())));
    case KindTag::Tuple: return tuple_annotation(*k.get_if<kind::Tuple>());
    case KindTag::Union: return union_annotation(*k.get_if<kind::Union>());
    case KindTag::Object: return class_annotation(k.get_if<kind::Object>()->forward_ref, e.value_type.get());
    case KindTag::Type: {
      const auto* t = k.get_if<kind::Type>();
      return subscript(builtin(&PyType_Type), Ref::steal(class_annotation(t->forward_ref, t->t.get())));
    }
    case KindTag::Dict: {
      Ref any = Ref::steal(typing_attr(Name::Any));
      return subscript(builtin(&PyDict_Type),
                       Ref::steal(any ? PyTuple_Pack(2, builtin(&PyUnicode_Type), any.get()) : nullptr));
    }
    case KindTag::Callable: return callable_annotation(e, *k.get_if<kind::Callable>());
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* spec_annotation(PyObject* self) noexcept {
  const SpecEngine& e = as_spec(self)->engine;
  if (e.kind.tag() == KindTag::Any) return annotate_type(e);
  Ref a = Ref::steal(annotate_type(e));
  if (!a || !e.is_noneable) return a.release();
  int missing = is_missing(a.get());
  if (missing != 0) return missing < 0 ? nullptr : a.release();
  Ref optional = Ref::steal(typing_attr(Name::Optional));
  return optional ? PyObject_GetItem(optional.get(), a.get()) : nullptr;
}

}  // namespace vn::typing::value_spec
