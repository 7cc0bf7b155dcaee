// The Union spec class: constructor, subscription, getters and get_candidate.
#include "../../args.hpp"
#include "../../types.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"
#include "union.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

struct UnionArgs {
  PyObject *candidates, *default_value, *default_factory, *is_noneable, *frozen, *strict;
};
// `default` carries no default text, unlike the other optional arguments. The row count, 6, is
// repeated in kUnionCtor and must follow this table.
constexpr Arg<UnionArgs> kUnionArgs[] = {
    {{"candidates", true}, &UnionArgs::candidates},
    {{"default", false}, &UnionArgs::default_value},
    {{"default_factory", false, "None"}, &UnionArgs::default_factory},
    {{"is_noneable", false, "False"}, &UnionArgs::is_noneable},
    {{"frozen", false, "False"}, &UnionArgs::frozen},
    {{"strict", false, "None"}, &UnionArgs::strict},
};
constexpr Entry<UnionArgs> kUnionCtor{"Union.__new__", kUnionArgs, 6};

PyObject* union_construct(PyTypeObject* type, UnionArgs& a) {
  // The nullptr fills a common option that this constructor does not offer. The common options are
  // converted before the candidates are looked at, so a bad `frozen` is reported ahead of a
  // candidate list that is too short.
  auto c = convert_common({a.default_value, a.default_factory, nullptr, a.is_noneable, a.frozen, a.strict});
  return c ? wrap_engine(type, union_base(a.candidates, std::move(*c))) : nullptr;
}
using UnionCtor = Constructor<UnionArgs, kUnionCtor, union_construct>;

struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};
// Serves both `with_type_args` and `__class_getitem__`, so the subscription form binds its
// argument under the name `Union.with_type_args` as well.
constexpr Entry<TypeArgs> kUnionTypeArgsEntry{"Union.with_type_args", kTypeArgs, 1};

PyObject* with_type_args(PyObject*, TypeArgs& a) { return union_with_type_args(a.type_args); }
// Builds the same spec as with_type_args but returns it through generic_getitem_result. The Ref
// releases the spec afterwards, and a failed build returns nullptr with its error.
PyObject* getitem(PyObject*, TypeArgs& a) {
  Ref spec = Ref::steal(union_with_type_args(a.type_args));
  return spec ? generic_getitem_result(spec.get()) : nullptr;
}

struct CandidateArgs {
  PyObject* dest_spec;
};
constexpr Arg<CandidateArgs> kCandidateArgs[] = {{{"dest_spec", true}, &CandidateArgs::dest_spec}};
constexpr Entry<CandidateArgs> kGetCandidate{"Union.get_candidate", kCandidateArgs, 1};

// The kind is dereferenced without a test, so `self` must carry a Union engine; call it only from
// rows of the Union class.
const kind::Union& union_of(PyObject* self) noexcept { return *as_spec(self)->engine.kind.get_if<kind::Union>(); }
// union_get_candidate expects its caller to hold the union, which the ReadHold on this row
// provides.
PyObject* get_candidate(PyObject* self, CandidateArgs& a) { return union_get_candidate(union_of(self), a.dest_spec); }
// Hands out the spec's own list, not a copy. The value type and type map were derived from it at
// construction, so changing the list would leave them out of step.
PyObject* candidates(PyObject* self) { return union_of(self).candidates.new_ref(); }
PyObject* type_map(PyObject* self) { return new_ref_or_none(union_of(self).candidate_type_map); }

// This table goes straight into Py_tp_methods, so it needs the empty closing row that the row
// functions of SpecBase leave out.
PyMethodDef kMethods[] = {
    copy_row<SpecClassId::Union>(),
    deepcopy_row<SpecClassId::Union>(),
    from_json_row<SpecClassId::Union>(),
    method_def<TypeArgs, kUnionTypeArgsEntry, with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                              "A Union of the type arguments (None makes it "
                                                              "noneable)."),
    method_def<TypeArgs, kUnionTypeArgsEntry, getitem>("__class_getitem__", METH_CLASS, "$cls",
                                                       "Union[a, b, ...]: a Union spec of the arguments."),
    method_def<CandidateArgs, kGetCandidate, get_candidate, ReadHold>(
        "get_candidate", 0, "$self",
        "The first candidate compatible with `dest_spec` (same-class first, then recursing into nested "
        "Unions / any compatible spec)."),
    {},
};
PyGetSetDef kGetSet[] = {
    skip_transform_row<SpecClassId::Union>(),
    property_def<candidates, ReadHold>("candidates", "The candidate specs (the spec's own list)."),
    property_def<type_map, ReadHold>("_candidate_type_map",
                                     "The {class: candidate} dispatch map (the spec's own dict), or None."),
    {},
};
// Both construction slots come from UnionCtor, so a call through either one ends in
// union_construct.
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(UnionCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(UnionCtor::vectorcall)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};
// The instance size equals that of SpecBase because everything specific to a union lives inside
// the engine's kind. The base is given as a function, not as a ready type pointer.
const ClassDef kUnionClass{
    .name = "vorn_core._native.Union",
    .doc = signature_doc(kUnionCtor.sig, "Union", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Union"); },
};

}  // namespace

PyTypeObject* union_type() noexcept { return NativeClass<kUnionClass>::type(); }

}  // namespace vn::typing::value_spec
