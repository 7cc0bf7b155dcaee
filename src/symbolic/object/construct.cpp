// Object construction: the native initialiser body and the construct road.
#include "construct.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/schema/native_validation.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../../write_back.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "construct_hooks.hpp"
#include "ctor_meta.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "screening.hpp"
#include "slot_bodies.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object {

namespace construct {

namespace {

using typing::schema::DictWalk;
using typing::schema::Schema;

// What a fill hands to the store.
struct Filled {
  Ref fields;
  bool all_scalar = true;
  bool skip_adoption = true;
  bool compiled = false;  // the fast fill stored the compiled fields, in their order
  uint64_t fixed_builtins = 0;  // of the fast fill: bit j, field j stored a fixed builtin
};

// Node reset: path, flags, no parent, blank, no origin; then the origin a
// forced origin-tracking scope asks for. 1 when that origin was made, 0, or -1.
VN_HOT int reset_node(PyObject* self, const CtorArgs& a, const CtorMeta& meta, const ObjectBridge& b) noexcept {
  Ref path = Ref::borrow(a.root_path ? a.root_path : b.empty_key_path());
  {
    Released old;
    Ref fields, origin;
    ExclusiveHold h(sym_object::hold_of(self), HoldPolicy::Internal);
    if (!h) return -1;
    SymObjectObject* o = sym_object::as_object(self);
    old = o->node.reset_for_construct(std::move(path), a.allow_partial, meta.attr_write, false);
    fields = std::move(o->fields);
    origin = std::move(o->node.sym_origin);
  }
  if (!flags::forced_true(flags::kOriginTracking)) return 0;
  PyObject* args[] = {Py_None, nullptr};
  Ref label = Ref::steal(PyUnicode_FromString("__init__"));
  if (!label) return -1;
  args[1] = label.get();
  Ref origin = Ref::steal(PyObject_Vectorcall(b.origin_cls(), args, 2, nullptr));
  if (!origin) return -1;
  Ref old;
  ExclusiveHold h(sym_object::hold_of(self), HoldPolicy::Internal);
  if (!h) return -1;
  old = std::exchange(sym_object::as_object(self)->node.sym_origin, std::move(origin));
  return 1;
}

// The keyword dict after `on_sym_preinit`.
int preinit(PyObject* self, const CtorMeta& meta, const CtorArgs& a, Ref& kwargs) noexcept {
  if (!meta.preinit_overridden || a.clone) return 0;
  Ref r = Ref::steal(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                               interned(Name::on_sym_preinit), kwargs.get()));
  if (!r) return -1;
  if (!PyDict_Check(r.get())) {
    Ref text = Ref::steal(PyObject_Repr(r.get()));
    if (text) PyErr_Format(PyExc_TypeError, msg::kPreinitNotDict, text.get());
    return -1;
  }
  kwargs = std::move(r);
  return 0;
}

// Whether the keys of `kwargs` are the compiled fields' very name objects,
// in the plan's order and nothing more: then no key is an option, none is
// unexpected and no field is missing, and the values are read in place.
// `out` (when given, kAlignMax long) takes each value.
VN_HOT bool aligned(const CtorMeta& meta, PyObject* kwargs, Ref* out) noexcept {
  if (!meta.keywords_align || !PyDict_CheckExact(kwargs)) return false;
  const std::vector<CompiledField>& plan = *meta.compiled;
  if (PyDict_GET_SIZE(kwargs) != static_cast<Py_ssize_t>(plan.size())) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (size_t j = 0; PyDict_Next(kwargs, &pos, &key, &value); ++j) {
    if (key != plan[j].name.get()) return false;
    if (out) out[j] = Ref::borrow(value);
  }
  return true;
}

// The value the keywords give field `j` of the plan: 1 present, 0 absent, -1.
VN_HOT int given_value(const CompiledField& f, size_t j, PyObject* kwargs, const Ref* in_place, Ref& out) noexcept {
  if (in_place) {
    out = Ref::borrow(in_place[j].get());
    return 1;
  }
  PyObject* found = nullptr;
  int present = PyDict_GetItemRef(kwargs, f.name.get(), &found);
  out = Ref::steal(found);
  return present;
}

// What serves an absent field that has a default: a frozen field's stored
// value itself (what its frozen rule hands out), any other field the host's
// copy of its default. A new reference, or nullptr with the error set.
PyObject* absent_default(const CompiledField& f, const ObjectBridge& b) noexcept {
  int frozen = f.meta->frozen ? typing::value_spec::frozen_rule_holds(f.meta->value_spec.get()) : 0;
  if (frozen) return frozen < 0 ? nullptr : Py_NewRef(f.default_value.get());
  return PyObject_CallOneArg(b.copy_default(), f.default_value.get());
}

// The fast fill: 1 served, 0 left (the validating road takes over), -1.
// `in_place` holds the plan's values when the keywords are aligned.
VN_HOT int fast_fill(PyObject* self, const CtorMeta& meta, const CtorArgs& a, PyObject* kwargs, const Ref* in_place,
                     const ObjectBridge& b, Filled& out) noexcept {
  Ref d = Ref::steal(PyDict_New()), missing;  // the list only once a name is missing
  if (!d) return -1;
  // The checks name the same path as on the validating road: none for a
  // class with an attributes builder.
  typing::funnel::FunnelContext fc{
      .root_path = a.root_path, .allow_partial = false, .omit_paths = meta.has_attrs_builder};
  ctor_meta::FillContext ctx{&fc, d.get(), meta.topo, a.root_path, self, a.allow_partial};
  const std::vector<CompiledField>& plan = *meta.compiled;
  for (size_t j = 0; j < plan.size(); ++j) {
    const CompiledField& f = plan[j];
    ctx.index = j;
    Ref value;
    int present = given_value(f, j, kwargs, in_place, value);
    if (present < 0) return -1;
    if (!present) {
      if (!f.default_value) {
        Ref text = Ref::steal(PyObject_Str(f.name.get()));
        if (!text) return -1;
        if (!missing) missing = Ref::steal(PyList_New(0));
        if (!missing || PyList_Append(missing.get(), text.get()) < 0) return -1;
        continue;
      }
      if (f.default_needs_container_fill) return 0;
      value = Ref::steal(absent_default(f, b));
      if (!value) return -1;
    }
    ctor_meta::Fill r = ctor_meta::try_compiled_fill(f, value.get(), ctx);
    if (r == ctor_meta::Fill::Error) return -1;
    if (r == ctor_meta::Fill::Declined) return 0;
  }
  if (missing) {
    return screening::missing_args_error(reinterpret_cast<PyObject*>(Py_TYPE(self)), missing.get()), -1;
  }
  out = Filled{std::move(d), ctx.all_scalar, ctx.skip_adoption, true, ctx.fixed_builtins};
  return 1;
}

// Raises the missing-arguments error when `schema` finds required keys absent.
int check_missing(PyObject* self, PyObject* schema, PyObject* kwargs, bool topo) noexcept {
  return screening::check_missing(reinterpret_cast<PyObject*>(Py_TYPE(self)), schema, kwargs, topo);
}

// Whether no value of `d` is topology-aware: 1 / 0, or -1.
int none_topology_aware(PyObject* d) noexcept {
  DictWalk walk(d);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    int aware = markers::is_topology_aware(value.get());
    if (aware != 0) return aware < 0 ? -1 : 0;
  }
  return more < 0 ? -1 : 1;
}

int validating_fill(PyObject* self, const CtorMeta& meta, const CtorArgs& a, bool partial, screening::Road road,
                    PyObject* kwargs, const ObjectBridge& b, Filled& out) noexcept {
  PyObject* schema = meta.init_schema.get();
  if (!Schema::check(schema)) return raise_cast_error(schema, "Schema"), -1;
  bool open = road == screening::Road::Open;
  if (open && !partial && check_missing(self, meta.schema.get(), kwargs, meta.topo) < 0) return -1;
  Ref transform = Ref::steal(PyObject_CallOneArg(b.symbolic_transform_fn(), a.allow_partial ? Py_True : Py_False));
  if (!transform) return -1;
  // A host whose symbolic transform is None hands the fields none.
  typing::schema::NativeValidationArgs va{.allow_partial = partial,
                                          .child_transform = absent_if_none(transform.get()),
                                          .root_path = a.root_path,
                                          .symbolic_default = meta.topo,
                                          .bypass = a.clone != nullptr,
                                          .omit_paths = meta.has_attrs_builder,
                                          .wrap_child_path = meta.topo};
  Ref d;
  bool all_scalar = false;
  {
    write_back::OwnTransform own(transform.get(), a.allow_partial);
    SharedHold h(typing::schema::schema_hold(schema), HoldPolicy::Internal);
    if (!h) return -1;
    if (typing::schema::validate_fields_native(schema, kwargs, va, d, all_scalar) < 0) return -1;
  }
  if (!open && !partial && check_missing(self, schema, kwargs, meta.topo) < 0) return -1;
  if (!PyDict_Check(d.get())) return raise_cast_error(d.get(), "dict"), -1;
  bool skip = all_scalar && !meta.topo;
  if (!skip) {
    int none = none_topology_aware(d.get());
    if (none < 0) return -1;
    skip = none;
  }
  out = Filled{std::move(d), all_scalar && !partial, skip};
  return 0;
}

VN_HOT int store(PyObject* self, const CtorMeta& meta, const CtorArgs& a, const ObjectBridge& b, Filled& f,
          const std::vector<Ref>& clones) noexcept {
  if (!meta.topo && !f.all_scalar && refuse_tree_walking_inferentials(self, f.fields.get()) < 0) return -1;
  {
    Ref old;
    ExclusiveHold h(sym_object::hold_of(self), HoldPolicy::Internal);
    if (!h) return -1;
    old = std::exchange(sym_object::as_object(self)->fields, Ref::borrow(f.fields.get()));
  }
  // Fixed builtins are no symbolic members: a fill of nothing else leaves
  // nothing to unstamp.
  bool all_builtin = f.compiled && meta.compiled && meta.compiled->size() <= 64 &&
                     f.fixed_builtins == (meta.compiled->size() == 64 ? ~uint64_t{0}
                                                                      : (uint64_t{1} << meta.compiled->size()) - 1);
  if (!f.skip_adoption && !(all_builtin && !meta.topo)) {
    int r = meta.topo ? construct_hooks::adopt_children_inline(self, f.fields.get(), meta, f.compiled,
                                                              f.fixed_builtins, &clones)
                      : construct_hooks::unstamp_flat_members_inline(self, f.fields.get());
    if (r < 0) return -1;
  }
  if (!meta.has_non_symbolic_fields) return 0;
  Ref r = a.clone ? Ref::steal(PyObject_CallFunctionObjArgs(b.clone_non_symbolic_fields(), self, a.clone->source,
                                                             a.clone->deep ? Py_True : Py_False, a.clone->memo,
                                                             nullptr))
                  : Ref::steal(PyObject_CallFunctionObjArgs(b.seed_non_symbolic_fields(), self,
                                                             meta.non_symbolic_fields.get(), nullptr));
  return r ? 0 : -1;
}

// `SymObject.__init__`'s body: `allow_partial` out of the keywords, then the construct.
int init_body(PyObject* self, CtorArgs a) noexcept {
  Ref value;
  int had = a.kwargs ? pop_kw(a.kwargs, interned(Name::allow_partial), value) : 0;
  if (had < 0) return -1;
  if (had) {
    if (!PyBool_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, msg::kAllowPartialNotBool, value.get());
      return -1;
    }
    a.allow_partial = value.get() == Py_True;
  }
  return construct_impl(self, a);
}

int bool_option(PyObject* v, const char* name) noexcept {
  if (!PyBool_Check(v)) return raise_arg_cast_error(name, v, "bool"), -1;
  return v == Py_True;
}

// The three options, already out of the keywords (null: absent; None
// counts as absent for `sealed` and `root_path` only), checked, then
// `SymObject.__init__`'s body. -2 for an option of the wrong type.
int options_construct(PyObject* self, PyObject* sealed, PyObject* root_path, PyObject* explicit_init,
                      PyObject* kwargs) noexcept {
  CtorArgs a;
  if (sealed && (a.sealed = bool_option(sealed, "sealed")) < 0) return -2;
  if (explicit_init) {
    int e = bool_option(explicit_init, "explicit_init");
    if (e < 0) return -2;
    a.explicit_init = e;
  }
  a.root_path = root_path;
  a.kwargs = kwargs;
  return init_body(self, a);
}

// Steps 4 and 5 of the initialiser body.
VN_HOT int keyword_construct(PyObject* self, PyObject* kwargs) noexcept {
  if (!PyDict_Check(kwargs)) return raise_cast_error(kwargs, "dict"), -1;
  // Keywords aligned with the plan hold no option: straight to the construct.
  CtorMetaPtr meta;
  int kept = ctor_meta::cached(Py_TYPE(self), meta);
  if (kept < 0) return -1;
  Ref values[kAlignMax];
  if (kept && aligned(*meta, kwargs, values)) {
    CtorArgs a;
    a.kwargs = kwargs;
    a.meta = &meta;
    a.aligned_values = values;
    return construct_impl(self, a);
  }
  Ref sealed, root_path, explicit_init;
  if (pop_option(kwargs, Name::sealed, true, sealed) < 0 || pop_option(kwargs, Name::root_path, true, root_path) < 0 ||
      pop_option(kwargs, Name::explicit_init, false, explicit_init) < 0)
    return -2;
  return options_construct(self, sealed.get(), root_path.get(), explicit_init.get(), kwargs);
}

// `SymObject.__init__` as the class's own initialiser: keywords only.
struct InitArgs {
  PyObject* sealed;
  PyObject* root_path;
  PyObject* explicit_init;
};
constexpr Arg<InitArgs> kInitArgs[] = {{{"sealed", false, "None", true}, &InitArgs::sealed},
                                       {{"root_path", false, "None", true}, &InitArgs::root_path},
                                       {{"explicit_init", false, "False"}, &InitArgs::explicit_init}};
constexpr Entry<InitArgs> kInit{"SymObject.__init__", kInitArgs, 0, false, true};

// Replaces the pending error by what `prepare_construct_error` makes of it.
int translate_error() noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  Ref made = Ref::steal(PyObject_CallOneArg(b->prepare_construct_error(), exc.get()));
  if (made) raise_built(made.get());
  return -1;
}

}  // namespace

VN_HOT int construct_impl(PyObject* self, const CtorArgs& a) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  CtorMetaPtr fetched;
  if (!a.meta && !(fetched = ctor_meta::of(Py_TYPE(self)))) return -1;
  const CtorMeta* meta = a.meta ? a.meta->get() : fetched.get();
  // A construct that fails keeps none of the nodes it took.
  adopt::GiveBack give_back(self, sym_object::kFieldStorage, adopt::Keeping::None);
  bool seal = a.sealed >= 0 ? a.sealed : meta->frozen;
  int made_origin = reset_node(self, a, *meta, *b);
  if (made_origin < 0) return -1;
  // Whether host code ran since the keywords were read before the construct.
  bool ran = made_origin || (meta->preinit_overridden && !a.clone);
  if (!a.explicit_init && meta->needs_cooperative_init) {
    ran = true;
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(b->cooperative_init(), self, Py_True, nullptr));
    if (!r) return -1;
  }
  Ref kwargs = a.kwargs ? Ref::borrow(a.kwargs) : Ref::steal(PyDict_New());
  if (!kwargs || preinit(self, *meta, a, kwargs) < 0) return -1;
  // Aligned keywords are screened already: every key names an init field.
  std::optional<std::array<Ref, kAlignMax>> in_place;  // made only when the keywords are read here
  const Ref* values = a.aligned_values && !ran ? a.aligned_values : nullptr;
  if (!values && meta->keywords_align && aligned(*meta, kwargs.get(), in_place.emplace().data()))
    values = in_place->data();
  screening::Road road = screening::Road::Const;
  Ref text_keyed;  // set when a keyword is a str subclass
  if (!values && screening::classify_kwargs(reinterpret_cast<PyObject*>(Py_TYPE(self)), *meta, kwargs.get(), road,
                                            text_keyed) < 0)
    return -1;
  PyObject* fill = text_keyed ? text_keyed.get() : kwargs.get();
  bool partial = flags::resolve(flags::kAllowPartial, a.allow_partial);
  Filled filled;
  int served = 0;
  if (meta->compiled && !partial)
    served = fast_fill(self, *meta, a, fill, values, *b, filled);
  if (served < 0) return -1;
  // The fast fill leaves a node as it is; the fields that the validating
  // road runs come after adoption's refusals and clones.
  Ref vetted;
  std::vector<Ref> clones;
  if (!served && meta->topo && !a.clone &&
      (values ? construct_hooks::any_node(values, meta->compiled->size()) : construct_hooks::any_node(fill))) {
    PyObject* path = a.root_path ? a.root_path : b->empty_key_path();
    if (construct_hooks::vet_keywords(self, path, fill, false, vetted, clones) < 0) return -1;
    if (vetted) fill = vetted.get();
  }
  if (!served && validating_fill(self, *meta, a, partial, road, fill, *b, filled) < 0) return -1;
  if (store(self, *meta, a, *b, filled, clones) < 0) return -1;
  construct_hooks::HookFlags hooks{meta->post_init_overridden, meta->bound_overridden, meta->ready_runs,
                                  meta->validate_overridden && !a.clone, filled.all_scalar};
  if (construct_hooks::run_construct_hooks(self, hooks) < 0) return -1;
  if (seal) {
    Ref r = Ref::steal(call_method(self, Name::sym_seal, Py_True));
    if (!r) return -1;
  }
  if (give_back.commit() < 0) return -1;
  // What the construct holds goes before the settling judges what it built.
  clones.clear();
  vetted.reset();
  filled.fields.reset();
  text_keyed.reset();
  in_place.reset();
  kwargs.reset();
  return give_back.end_ok();
}

// The class's own initialiser: positional arguments are refused at once,
// and construct errors leave as they are (only the initialiser installed
// on the host's classes passes them through `prepare_construct_error`).
int sym_object_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!sym_object::check(self)) return raise_cast_error(self, "SymObject"), -1;
  Ref positional = args ? Ref::borrow(args) : Ref::steal(PyTuple_New(0));
  if (!positional) return -1;
  InitArgs a{};
  ParsedExtras extras;
  if (!kInit.bind_tuple(positional.get(), kwargs, a, &extras)) return -1;
  return options_construct(self, a.sealed, a.root_path, a.explicit_init, extras.kwargs.get()) < 0 ? -1 : 0;
}

}  // namespace construct

VN_HOT int object_init_body(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!sym_object::check(self)) return raise_cast_error(self, "SymObject"), -1;
  if (args && (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) > 0))
    return defer_positional_to_python_init(self, args, kwargs, "native tp_init"), -1;
  int r = kwargs ? construct::keyword_construct(self, kwargs) : construct::construct_impl(self, construct::CtorArgs{});
  if (r == -2) return -1;
  return r < 0 ? construct::translate_error() : 0;
}

}  // namespace vn::symbolic::object
