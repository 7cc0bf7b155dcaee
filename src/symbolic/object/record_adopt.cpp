// Record adoption, materialization and re-pathing.
#include "record_adopt.hpp"

#include <algorithm>
#include <vector>

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../kernel/record/cells.hpp"
#include "../../kernel/record/layout.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../typing/value_spec/schema_link.hpp"
#include "../adopt.hpp"
#include "../dict/sym_dict.hpp"
#include "../markers.hpp"
#include "../repath_guard.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "record.hpp"
#include "record_meta.hpp"
#include "topology.hpp"

namespace vn::symbolic::object::record_adopt {

namespace {

namespace role = kernel::node_state;
namespace cells = kernel::record::cells;

PyObject* type_of(PyObject* inst) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(inst)); }

// The records whose second adoption pass runs on this thread.
thread_local std::vector<const PyObject*> g_pass2;

class Pass2Guard {
 public:
  explicit Pass2Guard(PyObject* inst) noexcept : entered_(try_push_back(g_pass2, inst)) {}
  ~Pass2Guard() {
    if (entered_) g_pass2.pop_back();
  }
  Pass2Guard(const Pass2Guard&) = delete;
  Pass2Guard& operator=(const Pass2Guard&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

bool covers(PyObject* inst) noexcept { return std::find(g_pass2.begin(), g_pass2.end(), inst) != g_pass2.end(); }

// The installed view (borrowed cell occupant, as a new reference), or empty.
Ref view_of(PyObject* inst) noexcept {
  if (record_meta::reserved_count(inst) < kernel::layout::kTopologyReserved) return Ref();
  using namespace kernel::layout;
  return Ref::borrow(cell_at(inst, region_start() + kCell * role::kView));
}

// The child for `name`: the view's entry (None when absent) when `view` is
// a dict, else the cell's occupant.
PyObject* child_at(PyObject* inst, PyObject* view, PyObject* name) noexcept {
  if (!view || !PyDict_Check(view)) return cells::read_record_slot(inst, name);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(view, name, &found) < 0) return nullptr;
  return found ? found : Py_NewRef(Py_None);
}

int set_parent_if_needed(PyObject* inst, PyObject* child) noexcept {
  int needs = adopt::needs_parenting(child);
  if (needs <= 0) return needs;
  Ref r = Ref::steal(call_method(child, Name::topo_setparent, inst));
  return r ? 0 : -1;
}

// Whether the class's policy lookup is native (no schema, or an exact
// Schema): 1 / 0, or -1. A builtin value then needs no policy, since the
// shared adoption stores it unchanged whatever the policy.
int native_policies(PyObject* inst) noexcept {
  Ref schema;
  int has = type_has_attr(inst, Name::dunder_schema, &schema);
  if (has <= 0) return has < 0 ? -1 : 1;
  return schema.get() == Py_None || typing::schema::is_exact_schema(schema.get());
}

bool listed(const std::vector<Ref>* clones, PyObject* value) noexcept {
  if (!clones) return false;
  for (const Ref& c : *clones) {
    if (c.get() == value) return true;
  }
  return false;
}

int adopt_paths(PyObject* inst, PyObject* names, bool tree, const std::vector<Ref>* clones) noexcept {
  Ref path = Ref::steal(get_attr(inst, Name::_topo_path));
  Ref seen = Ref::steal(path ? PySet_New(nullptr) : nullptr);
  Ref values = Ref::steal(seen ? cells::read_record_slots(inst, names) : nullptr);
  if (!values) return -1;
  int native = -2;  // not asked yet
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(values.get(), name, &found) < 0) return -1;
    Ref value = found ? Ref::steal(found) : Ref::borrow(Py_None), policy;
    if (markers::is_fixed_builtin(value.get())) {
      if (native == -2 && (native = native_policies(inst)) < 0) return -1;
      if (native) continue;
    }
    if (adopt::class_field_assign(inst, name, policy) < 0) return -1;
    if (listed(clones, value.get())) policy.reset();  // the construct's own clone has had its policy
    adopt::Adopter a{tree, path.get(), inst, inst, seen.get(), true, policy.get()};
    Ref adopted = Ref::steal(adopt::assign_child_impl(name, std::move(value), a));
    if (!adopted || PyDict_SetItem(values.get(), name, adopted.get()) < 0) return -1;
  }
  return cells::write_record_slots(inst, names, values.get());
}

int adopt_parents(PyObject* inst, PyObject* names) noexcept {
  Pass2Guard guard(inst);
  if (!guard) return -1;
  Ref view = view_of(inst);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref child = Ref::steal(child_at(inst, view.get(), PyList_GET_ITEM(names, i)));
    if (!child) return -1;
    int needs = adopt::needs_parenting(child.get());
    if (needs > 0) {
      int shared = adopt::held_elsewhere(inst, child.get());  // the first pass stored it as it is
      needs = shared < 0 ? -1 : !shared;
    }
    if (needs < 0) return -1;
    if (!needs) continue;
    Ref r = Ref::steal(call_method(child.get(), Name::topo_setparent, inst));
    if (!r) return -1;
    if (!view) view = view_of(inst);
  }
  return 0;
}

// --- materialization ---

int no_attributes_error(PyObject* inst) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
  if (name) PyErr_Format(PyExc_AttributeError, msg::kNoSymAttributes, name.get());
  return -1;
}

// 0 for a record that went through construction, -1 with the AttributeError.
int materialize_blank_test(PyObject* inst, PyObject* names) noexcept {
  if (PyList_GET_SIZE(names) > 0) {
    int written = cells::record_field_written(inst, PyList_GET_ITEM(names, 0));
    if (written != 0) return written < 0 ? -1 : 0;
    return no_attributes_error(inst);
  }
  if (record_meta::reserved_count(inst) > 0 && !record::allow_partial_cell_set(inst)) return no_attributes_error(inst);
  return 0;
}

int region_error(PyObject* inst) noexcept {
  Ref name = Ref::steal(get_attr(type_of(inst), Name::dunder_qualname));
  if (name) {
    PyErr_Format(PyExc_RuntimeError, msg::kMaterializeRegion, static_cast<int>(kernel::layout::kTopologyReserved),
                 msg::kDash, name.get(), record_meta::reserved_count(inst), msg::kDash);
  }
  return -1;
}

// The value spec, the tree flag and the symbolic names: the meta's, else the type's.
struct ViewFacts {
  Ref spec, symbolic_names;
  bool tree = false;
};

int view_facts(PyObject* inst, ViewFacts& f) noexcept {
  RecordMetaPtr meta;
  int r = record_meta::of(Py_TYPE(inst), meta);
  if (r < 0) return -1;
  if (r) {
    f.spec = Ref::borrow(meta->sym_fields.get());
    f.symbolic_names = Ref::borrow(meta->symbolic_names_obj.get());
    f.tree = meta->enable_topo;
    return 0;
  }
  f.spec = Ref::steal(get_attr(type_of(inst), Name::sym_fields));
  int tree = f.spec ? attr_truth(type_of(inst), Name::enable_topo) : -1;
  if (tree < 0) return -1;
  f.tree = tree;
  return 0;
}

// The covered build: the children of the non-symbolic names get their parent here.
int parent_other_children(PyObject* inst, PyObject* view, PyObject* names, ViewFacts& f) noexcept {
  if (!PyDict_Check(view)) return raise_cast_error(view, "dict"), -1;
  if (!f.symbolic_names) {
    f.symbolic_names = Ref::steal(get_attr(type_of(inst), Name::dunder_slot_symbolic_field_names));
    if (!f.symbolic_names) return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref name = Ref::borrow(PyList_GET_ITEM(names, i));
    int symbolic = PySequence_Contains(f.symbolic_names.get(), name.get());
    if (symbolic < 0) return -1;
    if (symbolic) continue;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(view, name.get(), &found) < 0) return -1;
    Ref child = Ref::steal(found);
    if (child && set_parent_if_needed(inst, child.get()) < 0) return -1;
  }
  return 0;
}

// The truth of a node-state role read; a failing test counts as False.
PyObject* role_truth(PyObject* inst, Py_ssize_t r) noexcept {
  Ref v;
  if (topology::node_get(inst, r, v) < 0) return nullptr;
  int t = v ? PyObject_IsTrue(v.get()) : 0;
  if (t < 0 && !swallow_error()) return nullptr;
  return Py_NewRef(t > 0 ? Py_True : Py_False);
}

int copy_flags(PyObject* inst, PyObject* view) noexcept {
  Ref sealed = Ref::steal(role_truth(inst, role::kSealed));
  if (!sealed || PyObject_SetAttr(view, interned(Name::_sealed), sealed.get()) < 0) return -1;
  Ref partial = Ref::steal(role_truth(inst, role::kAllowPartial));
  return partial ? PyObject_SetAttr(view, interned(Name::_allow_partial), partial.get()) : -1;
}

PyObject* build_view(PyObject* inst, PyObject* names) noexcept {
  Ref values = Ref::steal(cells::read_record_slots(inst, names));
  ViewFacts f;
  Ref path;
  if (!values || view_facts(inst, f) < 0 || topology::node_get(inst, role::kPath, path) < 0) return nullptr;
  bool covered = covers(inst);
  const ObjectBridge* ob = bridge();
  if (!ob) return nullptr;
  Ref view = Ref::steal(sym_dict::build_object_attrs(ob->dict_cls(), values.get(), f.spec.get(), false, false, f.tree,
                                                     path.get(), false, inst, inst, covered));
  if (!view) return nullptr;
  if (covered && parent_other_children(inst, view.get(), names, f) < 0) return nullptr;
  if (copy_flags(inst, view.get()) < 0) return nullptr;
  return cells::set_view_if_absent(inst, view.get());
}

// --- the Python surface ---

struct FieldsArgs {
  PyObject* inst;
  PyObject* field_names;
};
struct InstArg {
  PyObject* inst;
};
struct RepathArgs {
  PyObject* inst;
  PyObject* new_path;
};
constexpr Arg<FieldsArgs> kFieldsArgs[] = {{{"inst", true}, &FieldsArgs::inst},
                                           {{"field_names", true}, &FieldsArgs::field_names}};
constexpr Arg<InstArg> kInstArg[] = {{{"inst", true}, &InstArg::inst}};
constexpr Arg<RepathArgs> kRepathArgs[] = {{{"inst", true}, &RepathArgs::inst},
                                           {{"new_path", false, "None"}, &RepathArgs::new_path}};
constexpr Entry<FieldsArgs> kMaterialize{"_slot_record_materialize", kFieldsArgs, 2};
constexpr Entry<InstArg> kIsMaterialized{"_slot_record_is_materialized", kInstArg, 1};
constexpr Entry<FieldsArgs> kAdopt{"_slot_record_adopt_children", kFieldsArgs, 2};
constexpr Entry<RepathArgs> kRepath{"_slot_record_repath_children", kRepathArgs, 2};

PyObject* f_materialize(PyObject*, FieldsArgs& a) {
  Ref names = Ref::steal(record_meta::text_list(a.field_names, "field_names"));
  return names ? materialize(a.inst, names.get()) : nullptr;
}

PyObject* f_is_materialized(PyObject*, InstArg& a) { return PyBool_FromLong(is_materialized(a.inst)); }

PyObject* f_adopt(PyObject*, FieldsArgs& a) {
  Ref names = Ref::steal(record_meta::text_list(a.field_names, "field_names"));
  return names ? none_or_null(adopt_children(a.inst, names.get())) : nullptr;
}

// Runs `each(name, child)` (0, or -1) for each topology-aware child with its
// tree on that the re-path follows (repath::follows): the view (named by
// null: it takes the record's own path) when the record is materialized,
// else its symbolic children. 0, or -1.
template <class Each>
int each_followed(PyObject* inst, Each&& each) noexcept {
  if (is_materialized(inst)) {
    Ref view = Ref::steal(get_attr(inst, Name::_sym_attributes));
    return view ? each(nullptr, view.get()) : -1;
  }
  Ref children = Ref::steal(symbolic_children(inst));
  if (!children) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(children.get(), i);
    PyObject* child = PyTuple_GET_ITEM(pair, 1);
    int aware = markers::is_topology_aware(child);
    if (aware > 0) aware = markers::child_enable_topo(child);
    if (aware > 0) aware = repath::follows(child, inst);
    if (aware < 0 || (aware && each(PyTuple_GET_ITEM(pair, 0), child) < 0)) return -1;
  }
  return 0;
}

// The place of the child `name` (null: the view) under `path` (new
// reference).
PyObject* place_of(const ObjectBridge& b, PyObject* name, PyObject* path) noexcept {
  return name ? PyObject_CallFunctionObjArgs(b.keypath_cls(), name, path, nullptr) : Py_NewRef(path);
}

// The record's own re-path (when it runs this one through the host's code)
// takes its view's or each child's re-path as a step of its frame on the
// walk, and puts the children back when a loop is refused.
int repath_children(PyObject* inst, PyObject* new_path) noexcept {
  const ObjectBridge* b = bridge();
  if (!b || topology::require_key_path(new_path) < 0) return -1;
  int tree = attr_truth(inst, Name::enable_topo);
  if (tree <= 0) return tree;
  PyObject* setpath = interned(Name::topo_setpath);
  if (!setpath) return -1;
  repath::Frame own(inst, new_path);
  repath::Frame& at = repath::Frame::continued(inst, own);
  // Run on its own, the children stand under the record's own path, which
  // stays (read first: it may name none).
  bool alone = &at == &own;
  Ref was, under;
  if (alone && (topology::node_get(inst, role::kPath, was) < 0 || repath::stood_under(inst, was.get(), under) < 0)) {
    return -1;
  }
  int r = each_followed(inst, [&](PyObject* name, PyObject* child) {
    Ref path = Ref::steal(place_of(*b, name, new_path));
    return path ? at.step(setpath, child, path.get()) : -1;
  });
  if (r == 0 || !alone) return r;
  return repath::Frame::put_back([&] { return put_children_back(inst, under ? under.get() : was.get(), new_path); });
}

PyObject* f_repath(PyObject*, RepathArgs& a) { return none_or_null(repath_children(a.inst, a.new_path)); }

}  // namespace

int put_children_back(PyObject* inst, PyObject* old, PyObject* path) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  return each_followed(inst, [&](PyObject* name, PyObject* child) {
    Ref there = Ref::steal(place_of(*b, name, path));
    Ref back = Ref::steal(there ? place_of(*b, name, old ? old : Py_None) : nullptr);
    return back ? repath::put_child_back(child, there.get(), back.get()) : -1;
  });
}

int adopt_children(PyObject* inst, PyObject* field_names, const std::vector<Ref>* clones) noexcept {
  int tree = attr_truth(inst, Name::enable_topo);
  if (tree < 0 || adopt_paths(inst, field_names, tree, clones) < 0) return -1;
  return tree ? adopt_parents(inst, field_names) : 0;
}

PyObject* materialize(PyObject* inst, PyObject* field_names) noexcept {
  if (materialize_blank_test(inst, field_names) < 0) return nullptr;
  if (record_meta::reserved_count(inst) < kernel::layout::kTopologyReserved) return region_error(inst), nullptr;
  Ref view = view_of(inst);
  if (view) return view.release();
  return build_view(inst, field_names);
}

bool is_materialized(PyObject* inst) noexcept { return bool(view_of(inst)); }

PyObject* symbolic_children(PyObject* inst) noexcept {
  RecordMetaPtr meta;
  int r = record_meta::of(Py_TYPE(inst), meta);
  if (r < 0) return nullptr;
  Ref names = r ? Ref::borrow(meta->symbolic_names_obj.get())
                : Ref::steal(get_attr(type_of(inst), Name::dunder_slot_symbolic_field_names));
  Ref it = Ref::steal(names ? PyObject_GetIter(names.get()) : nullptr);
  Ref out = Ref::steal(it ? PyList_New(0) : nullptr);
  if (!out) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str");
    Ref value = Ref::steal(cells::read_record_slot(inst, name.get()));
    Ref pair = Ref::steal(value ? PyTuple_Pack(2, name.get(), value.get()) : nullptr);
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

PyMethodDef materialize_def() noexcept {
  return module_def<FieldsArgs, kMaterialize, f_materialize>("A record's `_sym_attributes` view, built once.");
}
PyMethodDef is_materialized_def() noexcept {
  return module_def<InstArg, kIsMaterialized, f_is_materialized>("Whether a record's view is built.");
}
PyMethodDef adopt_children_def() noexcept {
  return module_def<FieldsArgs, kAdopt, f_adopt>("Adopt a record's symbolic children.");
}
PyMethodDef repath_children_def() noexcept {
  return module_def<RepathArgs, kRepath, f_repath>("Re-path a record's symbolic children.");
}

}  // namespace vn::symbolic::object::record_adopt
