// ObjectCtorMeta: its class, the per-class cache on the class's own dict,
// the build from the class's attributes and the compiled plan.
#include "ctor_meta.hpp"

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../topology/keypath.hpp"
#include "../../types.hpp"
#include "../../typing/bridge.hpp"
#include "../../typing/field.hpp"
#include "../../typing/root.hpp"
#include "../../typing/value_spec/schema_link.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../markers.hpp"
#include "../node_kinds.hpp"
#include "messages.hpp"
#include "meta_cache.hpp"
#include "mod.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::ctor_meta {

namespace {

// Gathers what constructing an object of one class needs to know, then uses it to fill fields
// without the general path. `build` runs its readers in a fixed order, because later ones use what
// earlier ones stored: the name sets need the non-symbolic fields, and the policy and alignment
// steps need the compiled plan. A failing reader drops the half-built metadata. `of` and `cached`
// go through the per-class cache, while `build` bypasses it. During a construct,
// `try_compiled_fill` sends a value through the funnel, wraps it where asked, stores it in the
// dict being filled and records in the shared context what adoption and the hooks may skip.
struct CtorMetaTraits {
  using Meta = CtorMeta;
  static constexpr const char* kName = "vorn_core._native.ObjectCtorMeta";
  static constexpr const char* kDoc = "The construct metadata of one symbolic object class (native use only).";
};
using Cache = MetaCache<CtorMetaTraits>;

PyObject* cls_attr(PyObject* cls, Name n) noexcept { return get_attr(cls, n); }

// The truth of `obj.n`: 0 / 1, or -1.
int truth_of(PyObject* obj, Name n) noexcept { return attr_truth(obj, n); }

// Whether `cls.n` is `expected`: 1 / 0, or -1.
int attr_is(PyObject* cls, Name n, PyObject* expected) noexcept {
  // The comparison is by identity, so an inherited attribute gives 1 and an override gives 0 even
  // if it behaves the same. A null `expected` matches nothing and gives 0.
  Ref v = Ref::steal(cls_attr(cls, n));
  return v ? v.get() == expected : -1;
}

// `obj.n` as a strict bool: 1 / 0, or -1.
int strict_attr(PyObject* obj, Name n) noexcept {
  Ref v = Ref::steal(get_attr(obj, n));
  return v ? strict_bool(v.get()) : -1;
}

// A frozenset of `pick(item)` for every item of `iterable`, each a str;
// `exact` (when given) tells whether each is an exact str. `pick` gives a
// new reference or nullptr.
template <class Pick>
PyObject* text_set(PyObject* iterable, Pick pick, bool* exact = nullptr) noexcept {
  // Starts as true and can only be cleared, so an empty iterable reports exact names.
  if (exact) *exact = true;
  Ref set = Ref::steal(PyFrozenSet_New(nullptr));
  Ref it = Ref::steal(set ? PyObject_GetIter(iterable) : nullptr);
  if (!it) return nullptr;
  // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after the
  // loop tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref text = Ref::steal(pick(item.get()));
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
    // A str subclass is accepted into the set but clears the flag, since it may bring its own hash
    // or equality.
    if (exact && !PyUnicode_CheckExact(text.get())) *exact = false;
    // PySet_Add may fill a frozenset while it is new and not yet visible to other code. Duplicate
    // names collapse into one member.
    if (PySet_Add(set.get(), text.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : set.release();
}

PyObject* item0(PyObject* item) noexcept { return PySequence_GetItem(item, 0); }
PyObject* itself(PyObject* item) noexcept { return Py_NewRef(item); }

// name -> field for every (name, field) pair whose name does not begin with "_".
PyObject* write_meta_of(PyObject* init_fields) noexcept {
  Ref out = Ref::steal(PyDict_New());
  Ref it = Ref::steal(out ? PyObject_GetIter(init_fields) : nullptr);
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = Ref::steal(item0(item.get()));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str");
    // The length test must come first, because an empty name has no character 0 to read. So "_x"
    // is skipped, while "x" and "" are kept.
    if (PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_') continue;
    Ref field = Ref::steal(PySequence_GetItem(item.get(), 1));
    if (!field || PyDict_SetItem(out.get(), name.get(), field.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

// The SymObject class's own attribute `n` (borrowed), or nullptr.
PyObject* own_method(Name n) noexcept {
  // A null result has two meanings, absent or failed, so callers must check PyErr_Occurred. The
  // borrowed result relies on the type's dict keeping the attribute alive.
  PyTypeObject* base = sym_object::type();
  if (!base) return nullptr;
  Ref dict = Ref::steal(PyType_GetDict(base));
  PyObject* key = interned(n);
  return dict && key ? PyDict_GetItemWithError(dict.get(), key) : nullptr;
}

// Steps 1-7: the options, the bridge's test and the identity facts.
int read_class_facts(PyObject* cls, CtorMeta& m, Ref& options) noexcept {
  options = Ref::steal(cls_attr(cls, Name::dunder_sym_options));
  if (!options) return -1;
  m.non_symbolic_fields = Ref::steal(cls_attr(cls, Name::_non_symbolic_fields));
  if (!m.non_symbolic_fields) return -1;
  const ObjectBridge* bp = bridge();
  if (!bp) return -1;
  const ObjectBridge& b = *bp;
  Ref coop = Ref::steal(PyObject_CallOneArg(b.needs_cooperative_init(), cls));
  int t = coop ? PyObject_IsTrue(coop.get()) : -1;
  if (t < 0) return -1;
  m.needs_cooperative_init = t;
  Ref missing = Ref::steal(cls_attr(cls, Name::sym_missing));
  Ref code = Ref::steal(missing ? get_attr(missing.get(), Name::dunder_code) : nullptr);
  if (!code) return -1;
  // Code objects are compared here, not functions, so a different function object that shares the
  // default's code still counts as the default.
  m.default_missing_test = code.get() == b.default_sym_missing_code();
  PyObject* own_setpath = own_method(Name::topo_setpath);
  if (!own_setpath && PyErr_Occurred()) return -1;
  // If SymObject has no such attribute of its own, `own_setpath` is null, the test gives 0 and the
  // parent setter is not looked at.
  if ((t = attr_is(cls, Name::topo_setpath, own_setpath)) < 0) return -1;
  if (t) {
    PyObject* own_setparent = own_method(Name::topo_setparent);
    if (!own_setparent && PyErr_Occurred()) return -1;
    if ((t = attr_is(cls, Name::topo_setparent, own_setparent)) < 0) return -1;
  }
  // `t` is 1 here only if both setters are SymObject's own; overriding either one turns the fact
  // off.
  m.native_node_setters = t;
  if ((t = attr_is(cls, Name::sym_puresymbolic, b.default_sym_puresymbolic_prop())) < 0) return -1;
  // The default pure-symbolic test counts as unchanged only while `sym_values` is the default too,
  // so the second lookup runs only after the first matched.
  if (t && (t = attr_is(cls, Name::sym_values, b.default_sym_values())) < 0) return -1;
  m.default_pure_symbolic_test = t;
  // Takes the option by truthiness, so a non-bool value is accepted here; `read_rest` reads the
  // same option again as a strict bool into `topo`.
  if ((t = truth_of(options.get(), Name::topo)) < 0) return -1;
  m.topo_truth = t;
  if ((t = attr_is(cls, Name::on_topo_parent_change, b.default_on_topo_parent_change())) < 0) return -1;
  // `attr_is` answers "still the default", hence the negation here and in the two facts below.
  m.parent_change_overridden = !t;
  if ((t = attr_is(cls, Name::_update_children_paths, b.default_update_children_paths())) < 0) return -1;
  m.children_repath_overridden = !t;
  if ((t = attr_is(cls, Name::on_topo_path_change, b.default_on_topo_path_change())) < 0) return -1;
  m.path_change_overridden = !t;
  return 0;
}

// Steps 8-11: the init fields, their plan and the name sets.
int read_fields(PyObject* cls, CtorMeta& m) noexcept {
  m.init_fields = Ref::steal(cls_attr(cls, Name::_sym_init_fields));
  if (!m.init_fields) return -1;
  Ref builder = Ref::steal(cls_attr(cls, Name::_sym_attrs_builder));
  if (!builder) return -1;
  m.has_attrs_builder = builder.get() != Py_None;
  // With None for the init fields, the plan, the init name set and the write metadata all stay
  // empty, and this is no error.
  bool has_init = m.init_fields.get() != Py_None;
  if (has_init) {
    // The plan is built in a local because a refusal can come after some fields were appended.
    // Moving it only for r > 0 keeps a partial plan out of the metadata; an empty field list still
    // gives a present, empty plan.
    std::vector<CompiledField> plan;
    int r = compile_fields(m.init_fields.get(), plan);
    if (r < 0) return -1;
    if (r > 0) m.compiled = std::move(plan);
    m.init_field_names = Ref::steal(text_set(m.init_fields.get(), item0, &m.init_names_exact));
    if (!m.init_field_names) return -1;
  }
  m.non_symbolic_names = Ref::steal(text_set(m.non_symbolic_fields.get(), item0));
  if (!m.non_symbolic_names) return -1;
  if (has_init && !(m.write_meta = Ref::steal(write_meta_of(m.init_fields.get())))) return -1;
  return 0;
}

// Steps 12-16: the schemas, the strict options, the hook flags and the aliases.
int read_rest(PyObject* cls, PyObject* options, CtorMeta& m) noexcept {
  m.sym_fields = Ref::steal(cls_attr(cls, Name::sym_fields));
  if (!m.sym_fields) return -1;
  m.schema = Ref::steal(cls_attr(cls, Name::dunder_schema));
  if (!m.schema) return -1;
  m.init_schema = Ref::steal(get_attr(m.sym_fields.get(), Name::schema));
  if (!m.init_schema) return -1;
  int t;
  if ((t = strict_attr(options, Name::topo)) < 0) return -1;
  m.topo = t;
  if ((t = strict_attr(options, Name::attr_write)) < 0) return -1;
  m.attr_write = t;
  if ((t = strict_attr(options, Name::frozen)) < 0) return -1;
  m.frozen = t;
  // Pairs a class attribute with the member that receives its truth, so one loop serves all the
  // flags.
  struct Flag {
    Name name;
    bool CtorMeta::* fact;
  };
  static constexpr Flag kFlags[] = {
      {Name::_sym_post_init_overridden, &CtorMeta::post_init_overridden},
      {Name::_sym_bound_overridden, &CtorMeta::bound_overridden},
      {Name::_sym_ready_is_noop, &CtorMeta::ready_runs},
      {Name::_sym_preinit_overridden, &CtorMeta::preinit_overridden},
      {Name::_sym_validate_overridden, &CtorMeta::validate_overridden},
  };
  for (const Flag& f : kFlags) {
    if ((t = truth_of(cls, f.name)) < 0) return -1;
    m.*f.fact = t;
  }
  // The loop stored the truth of "is a no-op" in this member, so it is flipped once here. A class
  // whose attribute is true ends with `ready_runs` false.
  m.ready_runs = !m.ready_runs;
  Ref aliases = Ref::steal(cls_attr(cls, Name::_sym_alias_maps));
  if (!aliases) return -1;
  // None leaves the alias set empty; otherwise just the first element of the alias maps supplies
  // the keywords.
  if (aliases.get() != Py_None) {
    Ref first = Ref::steal(PySequence_GetItem(aliases.get(), 0));
    if (!first || !(m.alias_keywords = Ref::steal(text_set(first.get(), itself)))) return -1;
  }
  Py_ssize_t n = PyObject_Length(m.non_symbolic_fields.get());
  if (n < 0) return -1;
  m.has_non_symbolic_fields = n != 0;
  return 0;
}

// The field each compiled field's assign policy comes from, where the
// class schema answers natively: an exact Schema whose field for the name is
// a native Field or None. Any other schema is asked at each construct, and
// so is this one once its fields dict changes (`policies_current`).
int bind_policy_fields(CtorMeta& m) noexcept {
  if (!m.compiled) return 0;
  PyObject* schema = m.schema.get();
  // Without a class schema there is nothing to look up, so the loop gives every field None,
  // meaning no policy, and takes no stamp.
  bool none = schema == Py_None;
  if (!none && !typing::schema::is_exact_schema(schema)) return 0;
  // Stamped before the lookups: a change from here on retires their answers.
  if (!none && typing::schema::stamp_schema_fields(schema, m.policy_stamp) < 0) return -1;
  for (CompiledField& f : *m.compiled) {
    Ref field = Ref::borrow(Py_None);
    if (!none && !(field = Ref::steal(typing::schema::get_field_exact_schema(schema, f.name.get())))) return -1;
    // A field object that is neither None nor native leaves `policy_field` empty, which makes that
    // one field's policy be asked at each construct while its neighbours keep their bound answers.
    if (field.get() == Py_None || typing::field::is_field(field.get())) f.policy_field = std::move(field);
  }
  return 0;
}

// Fill kind and servability of one classified field.
int servable(const typing::field::FieldMeta& meta, PyObject* spec, bool& list_like, bool& ok) noexcept {
  namespace vs = typing::value_spec;
  vs::FillInfo info;
  // Container details are asked for only when the field's metadata says values may be wrapped.
  if (meta.wrap && vs::container_fill_info(spec, info) < 0) return -1;
  list_like = info.kind == vs::FillKind::ListOrDict;
  // A field is servable if the funnel has at least one way to take a value: accept anything, an
  // exact, checked or subclass type, or a container fill. With none of these, the caller refuses
  // the whole plan.
  ok = meta.accept_any || !meta.exact.empty() || !meta.checked.empty() || info.kind != vs::FillKind::None ||
       !meta.subclass.empty();
  return 0;
}

// One compiled field of `item`: 1 appended, 0 refusing the plan, -1.
int compile_one(PyObject* item, std::vector<CompiledField>& out) noexcept {
  // The lookups are chained so that the first failure leaves `spec` empty and one test covers them
  // all.
  CompiledField f;
  f.name = Ref::steal(PySequence_GetItem(item, 0));
  Ref field = Ref::steal(f.name ? PySequence_GetItem(item, 1) : nullptr);
  Ref spec = Ref::steal(field ? get_attr(field.get(), Name::value) : nullptr);
  if (!spec) return -1;
  if (typing::field::is_field(field.get())) {
    // A native Field hands over its own cached metadata; another field object gets metadata built
    // from its key's text and its value spec.
    f.meta = typing::field::field_meta(field.get());
  } else {
    Ref key = Ref::steal(get_attr(field.get(), Name::key));
    Ref text = Ref::steal(key ? get_attr(key.get(), Name::const_text) : nullptr);
    if (!text) return -1;
    f.meta = typing::field::build_field_meta(text.get(), field.get(), spec.get());
  }
  if (!f.meta) return -1;
  bool list_like = false, ok = false;
  if (servable(*f.meta, spec.get(), list_like, ok) < 0) return -1;
  if (!ok) return 0;
  if (f.meta->has_default) {
    Ref factory = Ref::steal(get_attr(spec.get(), Name::default_factory));
    if (!factory) return -1;
    // A default that comes from a factory has no single value to keep in the plan, so one such
    // field makes the whole class go without a plan.
    if (factory.get() != Py_None) return 0;
    f.default_value = Ref::steal(get_attr(field.get(), Name::default_value));
    if (!f.default_value) return -1;
    // Marks a stored default that is a list or dict candidate, so that it is not treated as a
    // value ready to store.
    f.default_needs_container_fill = list_like;
  }
  return try_push_back(out, std::move(f)) ? 1 : -1;
}

// The node built for a wrapped value under symbolic storage.
Fill wrap_symbolic(const CompiledField& f, PyObject* v, FillContext& ctx, Ref& node) noexcept {
  PyObject* types = typing::symbolic_container_types();
  // Without the container types this declines instead of failing, leaving the value to the
  // caller's other path.
  if (!types) return Fill::Declined;
  const ObjectBridge* b = bridge();
  if (!b) return Fill::Error;
  bool is_dict = PyDict_CheckExact(v);
  // Dicts must be exact, while list subclasses pass; anything else raises the cast error before
  // the comma yields Fill::Error.
  if (!is_dict && !PyList_Check(v)) return raise_cast_error(v, "list"), Fill::Error;
  // Under topo the node gets the path of the field below the object's root path and, further down,
  // the owner as parent. Without topo it gets the shared empty path and no parent.
  Ref path = ctx.topo ? Ref::steal(::vn::topology::child_key_path(f.name.get(), ctx.root_path))
                      : Ref::borrow(b->empty_key_path());
  if (!path) return Fill::Error;
  // The tuple holds the dict class at index 0 and the list class at index 1.
  PyObject* cls = PyTuple_GET_ITEM(types, is_dict ? 0 : 1);
  int r = build_wrap_node(cls, v, f.meta->value_spec.get(), ctx.allow_partial, path.get(),
                          ctx.topo ? ctx.owner : nullptr, node);
  return r < 0 ? Fill::Error : r == 0 ? Fill::Declined : Fill::Served;
}

// The value to store for a funnel answer of Wrap(v).
Fill wrapped(const CompiledField& f, Ref v, FillContext& ctx, Ref& store) noexcept {
  // The context flags start true and are only ever cleared, so one non-scalar field settles the
  // answer for the whole construct.
  if (!f.meta->scalar_elements) ctx.all_scalar = false;
  // Tuples are stored as they are and never become a node. Adoption still has to run over them
  // unless their elements are known scalars.
  if (PyTuple_CheckExact(v.get())) {
    if (!f.meta->scalar_elements) ctx.skip_adoption = false;
    store = std::move(v);
    return Fill::Served;
  }
  ctx.skip_adoption = false;
  using typing::value_spec::TriState;
  // An explicit setting on the field wins, and an unset one follows the class. With Unset and topo
  // false, for example, a list is stored plain.
  bool symbolic = f.meta->symbolic == TriState::True || (f.meta->symbolic == TriState::Unset && ctx.topo);
  if (!symbolic) {
    store = std::move(v);
    return Fill::Served;
  }
  return wrap_symbolic(f, v.get(), ctx, store);
}

// The init fields whose value spec is a native container candidate with
// symbolic (`wrap`) or plain storage, field by field.
PyObject* container_fields(PyObject* cls, bool wrap) noexcept {
  Ref options = Ref::steal(get_attr(cls, Name::dunder_sym_options));
  int topo = options ? truth_of(options.get(), Name::topo) : -1;
  if (topo < 0) return nullptr;
  // Calls `build` directly, so the answer reflects the class as it is now and nothing is stored on
  // it.
  CtorMetaPtr meta = build(cls);
  Ref out = Ref::steal(meta ? PyList_New(0) : nullptr);
  // Covers two cases: a failure, where `out` is null and the error is set, and a class without
  // init fields, which gets an empty list.
  if (!out || meta->init_fields.get() == Py_None) return out.release();
  Ref it = Ref::steal(PyObject_GetIter(meta->init_fields.get()));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref field = Ref::steal(PySequence_GetItem(item.get(), 1));
    Ref spec = Ref::steal(field ? get_attr(field.get(), Name::value) : nullptr);
    if (!spec) return nullptr;
    int storage = typing::spec_storage(spec.get(), topo);
    int candidate = storage < 0 ? -1 : typing::value_spec::is_container_candidate(spec.get());
    if (candidate < 0) return nullptr;
    // Storage 1 is the symbolic kind and any other non-negative answer counts as plain, so a
    // candidate field is listed by exactly one of the two functions for the same class state.
    if (!candidate || (storage == 1) != wrap) continue;
    Ref name = Ref::steal(item0(item.get()));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str");
    if (PyList_Append(out.get(), name.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

struct ClsArg {
  PyObject* cls;
};
constexpr Arg<ClsArg> kClsArgs[] = {{{"cls", true}, &ClsArg::cls}};
constexpr Entry<ClsArg> kCandidates{"_container_candidate_fields", kClsArgs, 1};
constexpr Entry<ClsArg> kWraps{"_container_wrap_fields", kClsArgs, 1};

PyObject* candidate_fields(PyObject*, ClsArg& a) { return container_fields(a.cls, false); }
PyObject* wrap_fields(PyObject*, ClsArg& a) { return container_fields(a.cls, true); }

}  // namespace

PyMethodDef candidate_fields_def() noexcept {
  return method_def<ClsArg, kCandidates, candidate_fields>(
      "_container_candidate_fields", 0, "$module, /",
      "The init fields whose plain container values are stored unchanged.");
}

PyMethodDef wrap_fields_def() noexcept {
  return method_def<ClsArg, kWraps, wrap_fields>("_container_wrap_fields", 0, "$module, /",
                                                 "The init fields whose plain container values are wrapped.");
}

PyTypeObject* type() noexcept { return Cache::type(); }
int add_to(PyObject* module) noexcept { return Cache::add_to(module); }

int compile_fields(PyObject* init_fields, std::vector<CompiledField>& out) noexcept {
  Ref it = Ref::steal(PyObject_GetIter(init_fields));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    int r = compile_one(item.get(), out);
    // Stops at the first refusal or error and leaves earlier fields in `out`: if the third of five
    // fields is refused, two remain. Callers must ignore `out` unless the result is 1.
    if (r <= 0) return r;
  }
  return PyErr_Occurred() ? -1 : 1;
}

namespace {

// Whether `name` is the name of a construct option: 1 / 0, or -1.
int option_name(PyObject* name) noexcept {
  static constexpr Name kOptions[] = {Name::sealed, Name::root_path, Name::explicit_init, Name::allow_partial};
  for (Name n : kOptions) {
    PyObject* option = interned(n);
    if (!option) return -1;
    int eq = PyUnicode_Compare(name, option);
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so the error indicator
    // has to be checked.
    if (eq == -1 && PyErr_Occurred()) return -1;
    if (eq == 0) return 1;
  }
  return 0;
}

// The keywords_align fact of a built metadata. 0, or -1.
int read_alignment(CtorMeta& m) noexcept {
  // Leaving early with 0 is a success that keeps `keywords_align` false. A plan of 16 fields can
  // still qualify; one of 17 cannot.
  if (!m.compiled || m.compiled->size() > kAlignMax || !m.init_field_names || !m.init_names_exact) return 0;
  for (const CompiledField& f : *m.compiled) {
    if (!PyUnicode_CheckExact(f.name.get())) return 0;
    int named = PySet_Contains(m.init_field_names.get(), f.name.get());
    // Passes on both other answers: 0 when the name is not an init field, which ends the check
    // quietly, and -1 on an error.
    if (named <= 0) return named;
    int option = option_name(f.name.get());
    // A field named like an option, such as `root_path`, would be ambiguous as a keyword, so it
    // rules out in-place reading for the class.
    if (option != 0) return option < 0 ? -1 : 0;
  }
  m.keywords_align = true;
  return 0;
}

}  // namespace

CtorMetaPtr build(PyObject* cls) noexcept {
  auto m = try_make_unique<CtorMeta>();
  if (!m) return nullptr;
  Ref options;
  if (read_class_facts(cls, *m, options) < 0 || read_fields(cls, *m) < 0 ||
      read_rest(cls, options.get(), *m) < 0 || bind_policy_fields(*m) < 0 || read_alignment(*m) < 0) {
    return nullptr;
  }
  // Turning the unique pointer into a shared one allocates and may throw, which must not leave a
  // noexcept function; null is the fallback.
  return guarded(CtorMetaPtr(), [&] { return CtorMetaPtr(std::move(m)); });
}

CtorMetaPtr of(PyTypeObject* cls) noexcept {
  CtorMetaPtr meta;
  // The cache's status is not needed, because a failed build leaves `meta` null with the error
  // set.
  Cache::of(cls, Name::dunder_native_ctor_meta, meta, [](PyObject* c, CtorMetaPtr& out) {
    out = build(c);
    return out ? 1 : -1;
  });
  return meta;
}

VN_HOT int cached(PyTypeObject* cls, CtorMetaPtr& out) noexcept {
  // The callback answers 0 instead of building, so a miss stays a miss and runs no class attribute
  // reads.
  return Cache::of(cls, Name::dunder_native_ctor_meta, out, [](PyObject*, CtorMetaPtr&) { return 0; });
}

VN_HOT Fill try_compiled_fill(const CompiledField& f, PyObject* value, FillContext& ctx) noexcept {
  typing::funnel::Accept acc;
  if (typing::funnel::funnel_accept(value, *f.meta, f.name.get(), *ctx.funnel, acc) < 0) return Fill::Error;
  using Tag = typing::funnel::Accept::Tag;
  Ref store;
  switch (acc.tag) {
    // Returns before the dict or the flags are touched, so the caller can handle the field from
    // scratch.
    case Tag::Deferred: return Fill::Declined;
    case Tag::Verbatim: store = Ref::borrow(value); break;
    case Tag::Produced: store = std::move(acc.value); break;
    case Tag::Wrap: {
      Fill r = wrapped(f, std::move(acc.value), ctx, store);
      // A declined or failed wrap stores nothing, though `wrapped` may already have cleared flags.
      // That errs towards running adoption, never towards skipping it.
      if (r != Fill::Served) return r;
      break;
    }
  }
  // Wrapped values had their flags set in `wrapped`. Any other value that is not a primitive might
  // be a node, so it forces adoption and ends the all-scalar claim.
  if (acc.tag != Tag::Wrap && !markers::is_primitive_type(store.get())) ctx.skip_adoption = ctx.all_scalar = false;
  // Shifting a 64-bit value by 64 or more is undefined, so fields from position 64 on are not
  // recorded. Field 3 sets the mask bit worth 8.
  if (ctx.index < 64 && markers::is_fixed_builtin(store.get())) ctx.fixed_builtins |= uint64_t{1} << ctx.index;
  return PyDict_SetItem(ctx.dict, f.name.get(), store.get()) < 0 ? Fill::Error : Fill::Served;
}

}  // namespace vn::symbolic::object::ctor_meta
