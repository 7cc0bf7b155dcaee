// The List and Tuple spec classes: constructors, subscriptions and getters.
#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../types.hpp"
#include "class_messages.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"
#include "containers.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// List and Tuple bind these same parameters, so a changed name or default text alters both
// signatures. `default` has no default text because leaving it out differs from passing None:
// absent becomes the missing value, whereas None is a default in its own right.
constexpr Param kDefault{"default", false};
constexpr Param kFactory{"default_factory", false, "None"};
constexpr Param kMinSize{"min_size", false, "None"};
constexpr Param kMaxSize{"max_size", false, "None"};
constexpr Param kSize{"size", false, "None"};
constexpr Param kTransform{"transform", false, "None"};
constexpr Param kNoneable{"is_noneable", false, "False"};
constexpr Param kFrozen{"frozen", false, "False"};
constexpr Param kStrict{"strict", false, "None"};
constexpr Param kMinLength{"min_length", false, "None"};
constexpr Param kMaxLength{"max_length", false, "None"};

// A size argument: None or absent is absent, else a signed 64-bit integer
// (a TypeError of the conversion names the argument).
bool size_arg(const char* name, PyObject* value, std::optional<int64_t>& out) noexcept {
  // `out` is left untouched here, so it must come in empty; both constructors pass a fresh
  // SizeArgs.
  if (!value || value == Py_None) return true;
  long long v = PyLong_AsLongLong(value);
  // PyLong_AsLongLong returns -1 both for the integer -1 and for a failure, so the pending error
  // tells them apart. A size of -1 therefore passes through as a value, since no range is checked
  // here. An integer such as 2**63 raises OverflowError, which keeps its own text; only a
  // TypeError gets the argument name in front.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) prefix_pending_type_error(name);
    return false;
  }
  out = v;
  return true;
}

// The sizes as bound, in signature order.
struct SizesIn {
  // Both constructors fill this by position, and all the members have one type, so a swapped pair
  // would compile and silently exchange two sizes.
  PyObject *min_size, *max_size, *size, *min_length, *max_length;
};
bool convert_sizes(const SizesIn& in, SizeArgs& out) noexcept {
  // The chain stops at the first failure, so a second conversion never runs with an error pending.
  // With min_size="a" and max_size="b" the error names min_size. After false, `out` may be partly
  // filled and the constructors drop it.
  return size_arg("min_size", in.min_size, out.min_size) && size_arg("max_size", in.max_size, out.max_size) &&
         size_arg("size", in.size, out.size) && size_arg("min_length", in.min_length, out.min_length) &&
         size_arg("max_length", in.max_length, out.max_length);
}

// Tests whether a value is present, not whether it is nonzero: a maximum of 0 is returned as 0,
// and only an absent one as None.
PyObject* size_or_none(std::optional<Py_ssize_t> v) noexcept {
  return v ? PyLong_FromSsize_t(*v) : Py_NewRef(Py_None);
}

// The one argument of both `with_type_args` and `__class_getitem__`, for List and Tuple alike.
struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};

// --- List -------------------------------------------------------------------------

struct ListArgs {
  PyObject *element_value, *default_value, *default_factory, *min_size, *max_size, *size, *transform,
      *is_noneable, *frozen, *strict, *min_length, *max_length, *symbolic, *auto_wrap;
};
// Ties each parameter to the member that receives it. The same table feeds the class's signature
// text through kListCtor, so a new parameter needs a member and a row, and the row's position
// shows in the documentation.
constexpr Arg<ListArgs> kListArgs[] = {
    {{"element_value", true}, &ListArgs::element_value},
    {kDefault, &ListArgs::default_value},
    {kFactory, &ListArgs::default_factory},
    {kMinSize, &ListArgs::min_size},
    {kMaxSize, &ListArgs::max_size},
    {kSize, &ListArgs::size},
    {kTransform, &ListArgs::transform},
    {kNoneable, &ListArgs::is_noneable},
    {kFrozen, &ListArgs::frozen},
    {kStrict, &ListArgs::strict},
    {kMinLength, &ListArgs::min_length},
    {kMaxLength, &ListArgs::max_length},
    {{"symbolic", false, "None"}, &ListArgs::symbolic},
    {{"auto_wrap", false, "True"}, &ListArgs::auto_wrap},
};
constexpr Entry<ListArgs> kListCtor{"List.__new__", kListArgs, 10};

PyObject* list_construct(PyTypeObject* type, ListArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  SizeArgs sizes;
  TriState symbolic = TriState::Unset;
  bool auto_wrap = true;
  // `c` is tested first so that a failed common conversion returns with its own error, before any
  // size or flag is looked at.
  if (!c || !convert_sizes({a.min_size, a.max_size, a.size, a.min_length, a.max_length}, sizes) ||
      !tri_arg("symbolic", a.symbolic, &symbolic) || !opt_bool_arg("auto_wrap", a.auto_wrap, &auto_wrap))
    return nullptr;
  // A builder failure needs no test here: wrap_engine turns the empty engine into nullptr and
  // leaves the error pending. The instance is of the `type` passed in, whereas list_with_type_args
  // asks for the List class by id.
  return wrap_engine(type, list_base(a.element_value, sizes, symbolic, auto_wrap, std::move(*c)));
}
using ListCtor = Constructor<ListArgs, kListCtor, list_construct>;

// The class argument is ignored, so a call through a subclass still yields a List spec.
PyObject* list_with_type_args(PyObject*, TypeArgs& a) {
  Ref args = Ref::steal(as_type_args(a.type_args));
  if (!args) return nullptr;
  // List takes exactly one element annotation: List[int, str] arrives as two arguments and raises
  // TypeError, with the original argument in the message rather than the normalised tuple.
  if (PyTuple_GET_SIZE(args.get()) != 1) {
    PyErr_Format(PyExc_TypeError, msg::kListTypeArgs, a.type_args);
    return nullptr;
  }
  auto c = SpecCommon::defaults();
  if (!c) return nullptr;
  // The item is borrowed from `args`, which has to stay alive through this call. The empty sizes,
  // Unset and true match what list_construct uses when those arguments are left out.
  auto e = list_base(PyTuple_GET_ITEM(args.get(), 0), {}, TriState::Unset, true, std::move(*c));
  return wrap_engine(SpecClassId::List, std::move(e));
}
PyObject* list_getitem(PyObject* cls, TypeArgs& a) {
  // The Ref keeps the new spec alive while the result is made from it and drops this reference on
  // return, so generic_getitem_result gets a borrowed spec.
  Ref spec = Ref::steal(list_with_type_args(cls, a));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}
constexpr Entry<TypeArgs> kListTypeArgsEntry{"List.with_type_args", kTypeArgs, 1};

// The result of get_if is dereferenced untested, so `self` must be a spec whose engine holds the
// List kind. The reference points into the object itself; the getters below run under the ReadHold
// named in their property rows.
const kind::List& list_of(PyObject* self) noexcept { return *as_spec(self)->engine.kind.get_if<kind::List>(); }
// Hands out a new reference to the spec's own Field, not a copy of it.
PyObject* list_element(PyObject* self) { return list_of(self).element_field.new_ref(); }
PyObject* list_min_size(PyObject* self) { return PyLong_FromSsize_t(list_of(self).min_size); }
PyObject* list_max_size(PyObject* self) { return size_or_none(list_of(self).max_size); }
PyObject* list_symbolic(PyObject* self) { return tri_to_py(list_of(self).symbolic); }
PyObject* list_auto_wrap(PyObject* self) { return PyBool_FromLong(list_of(self).auto_wrap); }
PyObject* no_bulk_check(PyObject*) { Py_RETURN_NONE; }

// The empty last row ends the table; CPython reads rows until it meets a null name. The getter
// table below ends the same way.
PyMethodDef kListMethods[] = {
    copy_row<SpecClassId::List>(),
    deepcopy_row<SpecClassId::List>(),
    from_json_row<SpecClassId::List>(),
    method_def<TypeArgs, kListTypeArgsEntry, list_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                                  "A List spec of the element annotation."),
    method_def<TypeArgs, kListTypeArgsEntry, list_getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                           "List[element]: a List spec of the element."),
    {},
};
PyGetSetDef kListGetSet[] = {
    skip_transform_row<SpecClassId::List>(),
    property_def<list_element, ReadHold>("element", "The element Field."),
    property_def<list_element, ReadHold>("_element", "Same as `element`."),
    property_def<list_min_size, ReadHold>("min_size", "The smallest allowed length."),
    property_def<list_max_size, ReadHold>("max_size", "The largest allowed length, or None."),
    property_def<list_symbolic, ReadHold>("symbolic",
                                          "True / False: stored as the host's symbolic list / a plain list; "
                                          "None when unset."),
    property_def<list_auto_wrap, ReadHold>("auto_wrap",
                                           "Whether plain containers in positions without an annotation are "
                                           "wrapped."),
    property_def<no_bulk_check, ReadHold>("_nested_dict_bulk_check",
                                          "Always None: a List offers no nested Dict bulk check."),
    {},
};
// Calling List itself can go through the vectorcall slot, which bypasses tp_new, while subclasses
// do not inherit that slot and construct through tp_new. Both come from ListCtor, so both routes
// end in list_construct.
const PyType_Slot kListSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ListCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(ListCtor::vectorcall)},
    {Py_tp_methods, kListMethods},
    {Py_tp_getset, kListGetSet},
    {0, nullptr},
};
// `.base` names the getter of the base class, not a type object, because the base is defined in
// another source file and cannot be a constant here.
const ClassDef kListClass{
    .name = "vorn_core._native.List",
    .doc = signature_doc(kListCtor.sig, "List", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kListSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.List"); },
};

// --- Tuple ------------------------------------------------------------------------

struct TupleArgs {
  PyObject *element_values, *default_value, *default_factory, *min_size, *max_size, *size, *transform,
      *is_noneable, *frozen, *strict, *min_length, *max_length;
};
// Matches the List table without `symbolic` and `auto_wrap`. The row order is again the order in
// the signature text.
constexpr Arg<TupleArgs> kTupleArgs[] = {
    {{"element_values", true}, &TupleArgs::element_values},
    {kDefault, &TupleArgs::default_value},
    {kFactory, &TupleArgs::default_factory},
    {kMinSize, &TupleArgs::min_size},
    {kMaxSize, &TupleArgs::max_size},
    {kSize, &TupleArgs::size},
    {kTransform, &TupleArgs::transform},
    {kNoneable, &TupleArgs::is_noneable},
    {kFrozen, &TupleArgs::frozen},
    {kStrict, &TupleArgs::strict},
    {kMinLength, &TupleArgs::min_length},
    {kMaxLength, &TupleArgs::max_length},
};
constexpr Entry<TupleArgs> kTupleCtor{"Tuple.__new__", kTupleArgs, 10};

PyObject* tuple_construct(PyTypeObject* type, TupleArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  SizeArgs sizes;
  if (!c || !convert_sizes({a.min_size, a.max_size, a.size, a.min_length, a.max_length}, sizes)) return nullptr;
  // `element_values` is passed on unconverted because its form carries meaning: tuple_base reads a
  // list or tuple as one annotation per position, and any other object as the single element
  // annotation.
  return wrap_engine(type, tuple_base(a.element_values, sizes, std::move(*c)));
}
using TupleCtor = Constructor<TupleArgs, kTupleCtor, tuple_construct>;

// Tuple[x, ...] is variable length; any other form lists the positions.
PyObject* tuple_with_type_args(PyObject*, TypeArgs& a) {
  Ref args = Ref::steal(as_type_args(a.type_args));
  // The defaults are made only if the arguments were normalised, so the one test below covers both
  // failures and the first error stays pending.
  auto c = args ? SpecCommon::defaults() : std::nullopt;
  if (!c) return nullptr;
  PyObject* t = args.get();
  // Only the exact pair (x, ...) counts, with the Ellipsis compared by identity. Tuple[int, ...]
  // enters this branch; Tuple[int, str] and Tuple[int, str, ...] fall through to the fixed form.
  if (PyTuple_GET_SIZE(t) == 2 && PyTuple_GET_ITEM(t, 1) == Py_Ellipsis) {
    // The element is converted before tuple_base sees it. Passed raw, an annotation that is itself
    // a list or tuple would be read as a list of positions instead of one element.
    Ref spec = Ref::steal(from_annotation(PyTuple_GET_ITEM(t, 0)));
    if (!spec) return nullptr;
    return wrap_engine(SpecClassId::Tuple, tuple_base(spec.get(), {}, std::move(*c)));
  }
  // `t` is a tuple, so tuple_base takes it as positions: Tuple[int, str] has two element fields
  // and Tuple[int] has one.
  return wrap_engine(SpecClassId::Tuple, tuple_base(t, {}, std::move(*c)));
}
PyObject* tuple_getitem(PyObject* cls, TypeArgs& a) {
  Ref spec = Ref::steal(tuple_with_type_args(cls, a));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}
constexpr Entry<TypeArgs> kTupleTypeArgsEntry{"Tuple.with_type_args", kTypeArgs, 1};

// As with list_of, the kind is not tested, so the receiver's engine must hold the Tuple kind.
const kind::Tuple& tuple_of(PyObject* self) noexcept { return *as_spec(self)->engine.kind.get_if<kind::Tuple>(); }
PyObject* tuple_elements(PyObject* self) { return tuple_of(self).elements.new_ref(); }
PyObject* tuple_fixed_length(PyObject* self) { return PyBool_FromLong(tuple_of(self).fixed_length); }
PyObject* tuple_min_size(PyObject* self) { return PyLong_FromSsize_t(tuple_of(self).min_size); }
PyObject* tuple_max_size(PyObject* self) { return size_or_none(tuple_of(self).max_size); }

// len(spec): the number of element fields of a fixed-length tuple, else 0.
Py_ssize_t tuple_len(PyObject* self) {
  SpecObject* s = as_spec(self);
  // This slot takes the shared hold itself, where the getters name theirs in the property rows.
  // The hold lasts until return, so it also covers the size call on the elements. On a conflict,
  // -1 is how a length slot reports an error.
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return -1;
  const kind::Tuple& t = *s->engine.kind.get_if<kind::Tuple>();
  // A variable-length tuple reports 0 whatever its `elements` holds, so a length of 0 does not
  // mean that the spec lacks an element field.
  if (!t.fixed_length) return 0;
  // Counts the live list that the `elements` getter hands out, so a caller's change to that list
  // shows in the length. A failure comes back as -1 with the error set, which is what the slot
  // must return.
  return PyObject_Size(t.elements.get());
}

PyMethodDef kTupleMethods[] = {
    copy_row<SpecClassId::Tuple>(),
    deepcopy_row<SpecClassId::Tuple>(),
    from_json_row<SpecClassId::Tuple>(),
    method_def<TypeArgs, kTupleTypeArgsEntry, tuple_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                                    "A Tuple spec of the element annotations."),
    method_def<TypeArgs, kTupleTypeArgsEntry, tuple_getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                             "Tuple[a, b] (fixed) or Tuple[a, ...] (variable)."),
    {},
};
PyGetSetDef kTupleGetSet[] = {
    skip_transform_row<SpecClassId::Tuple>(),
    property_def<tuple_elements, ReadHold>("elements", "The element Fields (the spec's own list)."),
    property_def<tuple_fixed_length, ReadHold>("fixed_length", "Whether every position has its own field."),
    property_def<tuple_min_size, ReadHold>("min_size", "The smallest allowed length."),
    property_def<tuple_max_size, ReadHold>("max_size", "The largest allowed length, or None."),
    {},
};
// Unlike List, Tuple also fills the sequence length slot, which makes len(spec) work.
const PyType_Slot kTupleSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TupleCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(TupleCtor::vectorcall)},
    {Py_tp_methods, kTupleMethods},
    {Py_tp_getset, kTupleGetSet},
    slot_def<Py_sq_length, tuple_len>(),
    {0, nullptr},
};
const ClassDef kTupleClass{
    .name = "vorn_core._native.Tuple",
    .doc = signature_doc(kTupleCtor.sig, "Tuple", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kTupleSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Tuple"); },
};

}  // namespace

// The class definition sits in the unnamed namespace, so other source files reach the type through
// this getter.
VN_HOT PyTypeObject* list_type() noexcept { return NativeClass<kListClass>::type(); }
PyTypeObject* tuple_type() noexcept { return NativeClass<kTupleClass>::type(); }

}  // namespace vn::typing::value_spec
