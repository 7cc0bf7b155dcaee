// Record construction: the initialiser body, seeding, the keyword construct,
// the finish step and the blank-record test.
#include "record.hpp"

#include <vector>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../kernel/record/cells.hpp"
#include "../../kernel/record/layout.hpp"
#include "../../kernel/record/messages.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/schema/native_validation.hpp"
#include "../../write_back.hpp"
#include "../give_back.hpp"
#include "construct_hooks.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "record_adopt.hpp"
#include "screening.hpp"
#include "slot_bodies.hpp"

namespace vn::symbolic::object {

namespace record {

namespace {

namespace role = kernel::node_state;
namespace cells = kernel::record::cells;
using typing::schema::DictWalk;

// Borrowed: the instance keeps its type alive, so callers must not release the result.
PyObject* type_of(PyObject* inst) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(inst)); }

// Refuses an instance whose region lacks the seeded roles 0-5.
int require_seed_roles(PyObject* inst) noexcept {
  // Testing the highest seeded role is enough, since a region that reaches it also has the cells
  // of the lower roles.
  if (record_meta::holds_role(inst, role::kOrigin)) return 0;
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
  if (name) PyErr_Format(PyExc_TypeError, msg::kRecordTooSmall, name.get(), static_cast<int>(role::kOrigin));
  return -1;
}

// attr_write and frozen: the meta's, else the class options'.
int class_flags(PyObject* inst, bool& attr_write, bool& frozen) noexcept {
  RecordMetaPtr meta;
  int r = record_meta::of(Py_TYPE(inst), meta);
  if (r < 0) return -1;
  if (r) {
    attr_write = meta->attr_write;
    frozen = meta->frozen;
    return 0;
  }
  // A class without a record meta is read through its options object. Each step runs only if the
  // one before succeeded, so the first error stays set and the single test of `f` covers all
  // three.
  Ref options = Ref::steal(get_attr(type_of(inst), Name::dunder_sym_options));
  int w = options ? attr_truth(options.get(), Name::attr_write) : -1;
  int f = w >= 0 ? attr_truth(options.get(), Name::frozen) : -1;
  if (f < 0) return -1;
  attr_write = w;
  frozen = f;
  return 0;
}

int seed_origin(PyObject* inst, const ObjectBridge& b) noexcept {
  // With tracking off the cell is still written, as empty, so the origin is seeded on both paths.
  if (!flags::forced_true(flags::kOriginTracking)) return cells::set_node_slot(inst, role::kOrigin, nullptr);
  Ref label = Ref::steal(PyUnicode_FromString("__init__"));
  if (!label) return -1;
  PyObject* args[] = {Py_None, label.get()};
  Ref origin = Ref::steal(PyObject_Vectorcall(b.origin_cls(), args, 2, nullptr));
  return origin ? cells::set_node_slot(inst, role::kOrigin, origin.get()) : -1;
}

// The init-field names as a set: the meta's for its own list, else built.
PyObject* name_set(const RecordMeta* meta, PyObject* names) noexcept {
  // This compares identity, not content: only the meta's own list gets the cached set, while an
  // equal list from a Python caller has a new set built.
  if (meta && names == meta->field_names.get()) return Py_NewRef(meta->field_name_set.get());
  return PyFrozenSet_New(names);
}

// Screens the keywords that name no init field, in dict order; then
// `text_keyed` as `screening::text_keyed` leaves it.
int screen(PyObject* inst, PyObject* names, PyObject* kwargs, Ref& text_keyed) noexcept {
  // Unexpected keys are gathered first and screened after the walk, so host code does not run
  // while the dict is being walked. With init fields x and y, the keywords x and z leave [z] here.
  Ref unexpected = Ref::steal(PyList_New(0));
  if (!unexpected) return -1;
  DictWalk walk(kwargs);
  Ref key, value;
  int more;
  bool str_subclass = false;
  while ((more = walk.next(key, value)) > 0) {
    str_subclass |= screening::is_str_subclass(key.get());
    int r = screening::str_in(names, key.get());
    if (r < 0 || (!r && PyList_Append(unexpected.get(), key.get()) < 0)) return -1;
  }
  if (more < 0) return -1;
  bool screened = PyList_GET_SIZE(unexpected.get()) > 0;
  if (screened && screening::screen_unexpected_kwargs(type_of(inst), kwargs, unexpected.get()) < 0) return -1;
  // The keys are looked at again once host code has run.
  return str_subclass || screened ? screening::text_keyed(type_of(inst), kwargs, text_keyed) : 0;
}

// The schema: the meta's, else `type(inst).sym_fields.schema`.
PyObject* schema_of(PyObject* inst, const RecordMeta* meta) noexcept {
  // Taken from the meta, the schema needs no attribute lookups; the other path can return any
  // object, which is why `validate` tests its type.
  if (meta) return Py_NewRef(meta->schema.get());
  Ref fields = Ref::steal(get_attr(type_of(inst), Name::sym_fields));
  return fields ? get_attr(fields.get(), Name::schema) : nullptr;
}

int validate(PyObject* schema, PyObject* kwargs, const typing::schema::NativeValidationArgs& va, Ref& out) noexcept {
  if (!typing::schema::Schema::check(schema)) return raise_cast_error(schema, "Schema"), -1;
  bool all_scalar = false;
  // The shared hold on the schema lasts until this function returns, so it covers the whole field
  // validation.
  SharedHold h(typing::schema::schema_hold(schema), HoldPolicy::Internal);
  if (!h) return -1;
  if (typing::schema::validate_fields_native(schema, kwargs, va, out, all_scalar) < 0) return -1;
  // The refusal walk and the cell write in `construct` both work on a dict, so any other result is
  // turned away here.
  if (!PyDict_Check(out.get())) return raise_cast_error(out.get(), "dict"), -1;
  return 0;
}

// Adoption's refusals and clones for the keyword values, before the
// fields run on them; `kw` then holds the clones made. 0, or -1.
int vet(PyObject* inst, Ref& kw, PyObject* root_path, std::vector<Ref>* clones) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  // Used when the caller gave no list: clones are then kept only until this function returns,
  // beyond what `kw` holds. `init_body` does give a list, because it passes the clones on to the
  // adoption.
  std::vector<Ref> made;
  Ref vetted;
  PyObject* path = root_path ? root_path : b->empty_key_path();
  if (construct_hooks::vet_keywords(inst, path, kw.get(), true, vetted, clones ? *clones : made) < 0) return -1;
  // An empty `vetted` means the keywords stay as they were. Otherwise only the local reference is
  // replaced, and the caller's dict is left alone.
  if (vetted) kw = std::move(vetted);
  return 0;
}

// The occupants of the record's field cells, each held.
int cell_entries(PyObject* inst, std::vector<Ref>& out) noexcept {
  RecordMetaPtr meta;
  int r = record_meta::of(Py_TYPE(inst), meta);
  // A class without a meta has no field cells to report, so 0 is returned with `out` unchanged.
  if (r <= 0) return r;
  Ref values = Ref::steal(cells::read_record_slots(inst, meta->field_names.get()));
  return values ? adopt::kDictStorage.entries(values.get(), out) : -1;
}

int holds_in_cell(PyObject* inst, adopt::StoredAt at, PyObject* node) noexcept {
  // A place without a key names no field cell, so the answer is no.
  if (!at.key) return 0;
  Ref value = Ref::steal(cells::read_record_slot(inst, at.key));
  return value ? value.get() == node : -1;
}

// Writes None into every field cell holding `node`.
int drop_cell(PyObject* inst, PyObject* node) noexcept {
  RecordMetaPtr meta;
  int r = record_meta::of(Py_TYPE(inst), meta);
  if (r <= 0) return r;
  PyObject* names = meta->field_names.get();
  Ref values = Ref::steal(cells::read_record_slots(inst, names));
  Ref cleared = Ref::steal(values ? PyDict_New() : nullptr);
  if (!cleared) return -1;
  Py_ssize_t pos = 0;
  PyObject *name, *value;
  // The names and values are borrowed from `values`, which must not change during the walk, so the
  // None entries go into a second dict. With a=n, b=1, c=n and `node` n, `cleared` becomes {a:
  // None, c: None}.
  while (PyDict_Next(values.get(), &pos, &name, &value)) {
    if (value == node && PyDict_SetItem(cleared.get(), name, Py_None) < 0) return -1;
  }
  return cells::write_record_slots(inst, names, cleared.get());
}

// The give-back of a record's fields: its field cells.
const adopt::Storage kCellStorage{holds_in_cell, cell_entries, drop_cell};

// --- the initialiser ---

struct Options {
  bool allow_partial = false;
  // -1 stands for not given, or given as None; 0 and 1 are an explicit choice. `init_body`
  // replaces -1 with the class's frozen flag.
  int sealed = -1;
  Ref root_path;
  bool explicit_init = false;
};

int bool_option(PyObject* kwargs, Name name, bool none_is_absent, int& out) noexcept {
  Ref v;
  if (pop_option(kwargs, name, none_is_absent, v) < 0) return -1;
  // An absent option leaves `out` untouched, so the default the caller put there stands.
  if (!v) return 0;
  int b = strict_bool_arg(text_of(name), v.get());
  if (b < 0) return -1;
  out = b;
  return 0;
}

int pop_options(PyObject* kwargs, Options& o) noexcept {
  // Ints, because `bool_option` writes through an int reference; they move into the bool members
  // only after all four options were read. None counts as absent for `sealed` and `root_path`,
  // whereas `allow_partial=None` goes on to the strict bool test.
  int partial = 0, explicit_init = 0;
  if (bool_option(kwargs, Name::allow_partial, false, partial) < 0 ||
      bool_option(kwargs, Name::sealed, true, o.sealed) < 0 ||
      pop_option(kwargs, Name::root_path, true, o.root_path) < 0 ||
      bool_option(kwargs, Name::explicit_init, false, explicit_init) < 0)
    return -1;
  o.allow_partial = partial;
  o.explicit_init = explicit_init;
  return 0;
}

int refuse_explicit_init(PyObject* inst) noexcept {
  Ref name = Ref::steal(get_attr(type_of(inst), Name::dunder_name));
  // A metaclass may give a name that is not a str, and the `%U` in the message needs one.
  Ref text = Ref::steal(name ? PyObject_Str(name.get()) : nullptr);
  if (text) PyErr_Format(PyExc_NotImplementedError, msg::kExplicitInitRecord, text.get());
  return -1;
}

int init_body(PyObject* inst, PyObject* kwargs) noexcept {
  Options o;
  // The options have to leave `kwargs` before `construct` screens it, or they would be taken for
  // field keywords.
  if (pop_options(kwargs, o) < 0) return -1;
  if (o.explicit_init) return refuse_explicit_init(inst);
  RecordMetaPtr meta = record_meta::required(Py_TYPE(inst));
  if (!meta) return -1;
  // On a frozen class, leaving out `sealed` gives -1 and so true, while `sealed=False` gives 0 and
  // wins over the class.
  bool sealed = o.sealed >= 0 ? o.sealed : meta->frozen;
  // A construct that fails keeps none of the nodes it took.
  adopt::GiveBack give_back(inst, kCellStorage, adopt::Keeping::None);
  // Node state comes before the fields, so that adoption and the post-init hook run on a record
  // whose path, parent and flag cells are already seeded.
  if (init_node_state(inst, o.allow_partial, sealed, o.root_path.get()) < 0) return -1;
  // Only a class with symbolic fields asks the host for a transform; for other classes the bridge
  // is not needed here and the fields are validated without one.
  bool has_symbolic = PyList_GET_SIZE(meta->symbolic_names.get()) > 0;
  Ref transform;
  if (has_symbolic) {
    const ObjectBridge* b = bridge();
    if (!b) return -1;
    transform = Ref::steal(PyObject_CallOneArg(b->symbolic_transform_fn(), borrowed_bool(o.allow_partial)));
    if (!transform) return -1;
  }
  std::vector<Ref> clones;
  {
    // The inner block limits `own` to the construct: it is gone before the adoption and the hooks
    // in `finish` run.
    write_back::OwnTransform own(transform.get(), o.allow_partial);
    // A host whose symbolic transform is None hands the fields none.
    if (construct(inst, meta.get(), meta->field_names.get(), kwargs, o.allow_partial,
                  absent_if_none(transform.get()), o.root_path.get(), &clones) < 0)
      return -1;
  }
  // Adoption works on the stored fields, so it follows the construct, and it is given the clones
  // that vetting made.
  if (has_symbolic && record_adopt::adopt_children(inst, meta->symbolic_names.get(), &clones) < 0) return -1;
  if (finish(inst, type_of(inst), sealed, FinishMode{}) < 0) return -1;
  // The commit waits until `finish` has succeeded. An error raised by the post-init hook returns
  // above it, with the give-back still in force.
  if (give_back.commit() < 0) return -1;
  // What the construct holds goes before the settling judges what it built.
  clones.clear();
  // Both locals hold references of their own, which would still count as holders when `end_ok`
  // settles the nodes.
  transform.reset();
  return give_back.end_ok();
}

// --- the Python surface ---

struct InitStateArgs {
  PyObject* inst;
  PyObject* allow_partial;
  PyObject* sealed;
  PyObject* root_path;
};
struct FieldsArgs {
  PyObject* inst;
  PyObject* field_names;
};
struct RoleArgs {
  PyObject* inst;
  PyObject* role;
};
struct ConstructArgs {
  PyObject* inst;
  PyObject* field_names;
  PyObject* kwargs;
  PyObject* allow_partial;
  PyObject* child_transform;
  PyObject* root_path;
};
// Each row ties a parameter name to the member that receives it. The count given in the matching
// `Entry` below must equal the number of rows: 4, 2, 2 and 6.
constexpr Arg<InitStateArgs> kInitStateArgs[] = {
    {{"inst", true}, &InitStateArgs::inst},
    {{"allow_partial", false, "False"}, &InitStateArgs::allow_partial},
    {{"sealed", false, "None", true}, &InitStateArgs::sealed},
    {{"root_path", false, "None", true}, &InitStateArgs::root_path}};
constexpr Arg<FieldsArgs> kFieldsArgs[] = {{{"inst", true}, &FieldsArgs::inst},
                                           {{"field_names", true}, &FieldsArgs::field_names}};
constexpr Arg<RoleArgs> kRoleArgs[] = {{{"inst", true}, &RoleArgs::inst}, {{"role", true}, &RoleArgs::role}};
constexpr Arg<ConstructArgs> kConstructArgs[] = {
    {{"inst", true}, &ConstructArgs::inst},
    {{"field_names", true}, &ConstructArgs::field_names},
    {{"kwargs", false, "None", true}, &ConstructArgs::kwargs},
    {{"allow_partial", false, "False"}, &ConstructArgs::allow_partial},
    {{"child_transform", false, "None", true}, &ConstructArgs::child_transform},
    {{"root_path", false, "None", true}, &ConstructArgs::root_path}};
constexpr Entry<InitStateArgs> kInitState{"_slot_record_init_node_state", kInitStateArgs, 4};
constexpr Entry<FieldsArgs> kInlineFields{"_slot_record_inline_fields", kFieldsArgs, 2};
constexpr Entry<RoleArgs> kNodeRead{"_slot_record_node_read", kRoleArgs, 2};
constexpr Entry<ConstructArgs> kConstruct{"_slot_record_construct", kConstructArgs, 6};

PyObject* f_init_state(PyObject*, InitStateArgs& a) {
  bool partial = false;
  int sealed = -1;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &partial)) return nullptr;
  // An omitted `sealed` stays -1, which `init_node_state` resolves to the class's frozen flag.
  if (a.sealed && (sealed = strict_bool_arg("sealed", a.sealed)) < 0) return nullptr;
  return none_or_null(init_node_state(a.inst, partial, sealed, a.root_path));
}

PyObject* f_inline_fields(PyObject*, FieldsArgs& a) {
  Ref names = Ref::steal(record_meta::text_list(a.field_names, "field_names"));
  if (!names) return nullptr;
  // The first field's cell speaks for the whole record, because `construct` writes the fields in
  // one step at its end. For ["a", "b"] only a is looked at, and a blank record gives None rather
  // than a dict.
  if (PyList_GET_SIZE(names.get()) > 0) {
    int written = cells::record_field_written(a.inst, PyList_GET_ITEM(names.get(), 0));
    if (written <= 0) return written < 0 ? nullptr : Py_NewRef(Py_None);
  } else if (record_meta::reserved_count(a.inst) > 0 && !allow_partial_cell_set(a.inst)) {
    // With no field names there is no field cell to test, so the allow-partial cell, the first
    // that `init_node_state` seeds, tells whether the record was initialised.
    Py_RETURN_NONE;
  }
  return cells::read_record_slots(a.inst, names.get());
}

PyObject* f_node_read(PyObject*, RoleArgs& a) {
  Py_ssize_t r;
  if (!non_negative_arg("role", a.role, r) || require_initialized(a.inst) < 0) return nullptr;
  Ref out;
  if (cells::node_get(a.inst, r, out) < 0) return nullptr;
  // An empty cell reads as None, as the parent's does right after seeding.
  return Py_NewRef(out ? out.get() : Py_None);
}

PyObject* f_construct(PyObject*, ConstructArgs& a) {
  Ref names = Ref::steal(record_meta::text_list(a.field_names, "field_names"));
  if (!names) return nullptr;
  // `construct` takes any non-null `kwargs` to be a dict, so the type is settled here.
  if (a.kwargs && !PyDict_Check(a.kwargs)) return raise_arg_cast_error("kwargs", a.kwargs, "dict");
  bool partial = false;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &partial)) return nullptr;
  RecordMetaPtr meta;
  // Only an error stops here. For a class without a meta, the null pointer makes `construct` build
  // the name set and look up the schema through the class.
  if (record_meta::of(Py_TYPE(a.inst), meta) < 0) return nullptr;
  // This entry screens, validates and stores, and leaves adoption and `finish` to its caller. No
  // clone list is passed, so `vet` uses its own.
  return none_or_null(
      construct(a.inst, meta.get(), names.get(), a.kwargs, partial, a.child_transform, a.root_path, nullptr));
}

}  // namespace

int init_node_state(PyObject* inst, bool allow_partial, int sealed, PyObject* root_path) noexcept {
  // The region is checked before the first cell write, so a record that is too small is refused
  // untouched.
  if (require_seed_roles(inst) < 0) return -1;
  bool attr_write = false, frozen = false;
  if (class_flags(inst, attr_write, frozen) < 0) return -1;
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  PyObject* path = root_path ? root_path : b->empty_key_path();
  bool is_sealed = sealed >= 0 ? sealed : frozen;
  // The writes stop at the first failure. The allow-partial cell goes first, and it is the one
  // `allow_partial_cell_set` later reads; the parent cell is written empty, so the record starts
  // without a parent.
  if (cells::set_node_slot(inst, role::kAllowPartial, borrowed_bool(allow_partial)) < 0 ||
      cells::set_node_slot(inst, role::kAccessorWritable, borrowed_bool(attr_write)) < 0 ||
      cells::set_node_slot(inst, role::kSealed, borrowed_bool(is_sealed)) < 0 ||
      cells::set_node_slot(inst, role::kPath, path) < 0 || cells::set_node_slot(inst, role::kParent, nullptr) < 0)
    return -1;
  return seed_origin(inst, *b);
}

int construct(PyObject* inst, const RecordMeta* meta, PyObject* field_names, PyObject* kwargs, bool allow_partial,
              PyObject* child_transform, PyObject* root_path, std::vector<Ref>* clones) noexcept {
  // This only takes another reference to the caller's dict. Screening and vetting may then point
  // `kw` at a different dict.
  Ref kw = kwargs ? Ref::borrow(kwargs) : Ref::steal(PyDict_New());
  Ref names = Ref::steal(kw ? name_set(meta, field_names) : nullptr);
  Ref text_keyed;
  if (!names || screen(inst, names.get(), kw.get(), text_keyed) < 0) return -1;
  if (text_keyed) kw = std::move(text_keyed);
  Ref options = Ref::steal(get_attr(type_of(inst), Name::dunder_sym_options));
  // -1 is an error, 0 a class without the symbolic tree, 1 a class with it. The schema is fetched
  // only after this succeeded, so one null test catches a failure of either step.
  int topo = options ? attr_truth(options.get(), Name::topo) : -1;
  Ref schema = Ref::steal(topo >= 0 ? schema_of(inst, meta) : nullptr);
  if (!schema) return -1;
  // Vetting is needed only when the class takes part in the tree and some keyword holds a node. It
  // comes before validation, so the fields already work on the clones.
  if (topo > 0 && construct_hooks::any_node(kw.get()) && vet(inst, kw, root_path, clones) < 0) return -1;
  // From here on the resolved value counts, not the argument: it steers both the validation and
  // the missing-field test.
  bool partial = flags::resolve(flags::kAllowPartial, allow_partial);
  // Paths are omitted only when the meta shows that the class has no symbolic fields. Without a
  // meta that is not known, so `omit_paths` stays false.
  typing::schema::NativeValidationArgs va{.allow_partial = partial,
                                          .child_transform = child_transform,
                                          .root_path = root_path,
                                          .symbolic_default = topo > 0,
                                          .bypass = false,
                                          .omit_paths = meta && PyList_GET_SIZE(meta->symbolic_names.get()) == 0,
                                          .wrap_child_path = true};
  Ref validated;
  if (validate(schema.get(), kw.get(), va, validated) < 0) return -1;
  // The test looks at the keywords as passed, not at the validated dict, and is skipped altogether
  // for a partial construct.
  if (!partial && screening::check_missing(type_of(inst), schema.get(), kw.get(), topo > 0) < 0) return -1;
  // A class outside the tree is checked on the validated values, since those are what gets stored.
  if (!topo && refuse_tree_walking_inferentials(inst, validated.get()) < 0) return -1;
  // The only write to the field cells, made after every check has passed, so an earlier failure in
  // this function has stored no field.
  return cells::write_record_slots(inst, field_names, validated.get());
}

int finish(PyObject* inst, PyObject* cls, bool sealed, const FinishMode& mode) noexcept {
  Ref non_symbolic = Ref::steal(get_attr(cls, Name::_non_symbolic_fields));
  int seeds = non_symbolic ? PyObject_IsTrue(non_symbolic.get()) : -1;
  if (seeds < 0) return -1;
  // An empty or otherwise false `_non_symbolic_fields` skips the host call and the need for a
  // bridge.
  if (seeds) {
    const ObjectBridge* b = bridge();
    if (!b) return -1;
    // With a source the values are cloned from it, otherwise they are seeded from the class's
    // declaration. The argument list ends at the first null, so a null `mode.memo` is simply left
    // out and the host gets three arguments instead of four.
    Ref r = Ref::steal(mode.source ? PyObject_CallFunctionObjArgs(b->clone_non_symbolic_fields(), inst, mode.source,
                                                                  borrowed_bool(mode.deep), mode.memo, nullptr)
                                   : PyObject_CallFunctionObjArgs(b->seed_non_symbolic_fields(), inst,
                                                                  non_symbolic.get(), nullptr));
    if (!r) return -1;
  }
  // The class says whether its post-init hook does nothing, which spares the method call for such
  // classes.
  int noop = attr_truth(cls, Name::_sym_post_init_is_noop);
  if (noop < 0) return -1;
  if (!noop) {
    Ref r = Ref::steal(call_method(inst, Name::on_sym_post_init));
    if (!r) return -1;
  }
  // Sealing comes last, after the seeding and the post-init hook have run.
  if (!sealed) return 0;
  Ref r = Ref::steal(call_method(inst, Name::sym_seal, Py_True));
  return r ? 0 : -1;
}

bool allow_partial_cell_set(PyObject* inst) noexcept {
  // The cell address below is computed from the role alone, so a region without that cell must be
  // ruled out first.
  if (!record_meta::holds_role(inst, role::kAllowPartial)) return false;
  // What counts is whether the cell holds an object, not whether that object is true: a record
  // seeded with False is set as well.
  return kernel::layout::cell_at(inst, kernel::layout::region_start() + kernel::layout::kCell * role::kAllowPartial);
}

int is_initialized(PyObject* inst) noexcept {
  Ref names;
  int has = has_attr(type_of(inst), Name::dunder_slot_field_names, &names);
  // A type without `__slot_field_names__` is taken as initialised, since it has no field cell that
  // could show otherwise.
  if (has <= 0) return has < 0 ? -1 : 1;
  Py_ssize_t n = PySequence_Size(names.get());
  if (n < 0) return -1;
  // As in `f_inline_fields`, the first field stands for all of them.
  if (n > 0) {
    Ref first = Ref::steal(PySequence_GetItem(names.get(), 0));
    if (!first) return -1;
    if (!PyUnicode_Check(first.get())) return raise_cast_error(first.get(), "str"), -1;
    return cells::record_field_written(inst, first.get());
  }
  // With neither fields nor reserved cells, nothing could mark the record as blank, so it counts
  // as initialised.
  if (record_meta::reserved_count(inst) == 0) return 1;
  return allow_partial_cell_set(inst);
}

int require_initialized(PyObject* inst) noexcept {
  int r = is_initialized(inst);
  // Turns the three-way answer into a gate: 1 becomes 0, -1 keeps its error, and only 0, a blank
  // record, goes on to raise the ValueError.
  if (r != 0) return r < 0 ? -1 : 0;
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
  if (name) PyErr_Format(PyExc_ValueError, kernel::msg::kShouldCallSuperInit, name.get());
  return -1;
}

PyMethodDef init_node_state_def() noexcept {
  return module_def<InitStateArgs, kInitState, f_init_state>("Seed a record's node state.");
}
PyMethodDef inline_fields_def() noexcept {
  return module_def<FieldsArgs, kInlineFields, f_inline_fields>(
      "A record's stored field values, or None for a blank record.");
}
PyMethodDef node_read_def() noexcept {
  return module_def<RoleArgs, kNodeRead, f_node_read>("Read a constructed record's node-state role.");
}
PyMethodDef construct_def() noexcept {
  return module_def<ConstructArgs, kConstruct, f_construct>(
      "Screen, validate and store a record's keyword arguments.");
}

}  // namespace record

int record_init_body(PyObject* self, PyObject* args, PyObject* kwargs) {
  // A value that is not a tuple is sent the same way, because the deferral raises the cast error
  // for it. For the arguments that get here the deferral always leaves an error set, so -1 is
  // right whatever it returns.
  if (args && (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) > 0))
    return defer_positional_to_python_init(self, args, kwargs, "native record tp_init"), -1;
  if (kwargs && !PyDict_Check(kwargs)) return raise_cast_error(kwargs, "dict"), -1;
  // A call without keywords gets an empty dict, so `init_body` can pop its options without testing
  // for null.
  Ref kw = kwargs ? Ref::borrow(kwargs) : Ref::steal(PyDict_New());
  return kw ? record::init_body(self, kw.get()) : -1;
}

}  // namespace vn::symbolic::object
