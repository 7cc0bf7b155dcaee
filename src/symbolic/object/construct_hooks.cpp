// Construct adoption, partiality and the construct hooks of a SymObject.
#include "construct_hooks.hpp"

#include <utility>

#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../messages.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../typing/root.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/value_spec/schema_link.hpp"
#include "../adopt.hpp"
#include "../markers.hpp"
#include "adopt_shortcut.hpp"
#include "ctor_meta.hpp"
#include "messages.hpp"
#include "mod.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::construct_hooks {

namespace {

using typing::schema::DictWalk;

// The object's path, or the bridge's empty key path when it has none.
int path_or_empty(PyObject* self, const ObjectBridge& b, Ref& out) noexcept {
  SharedHold h(sym_object::hold_of(self), HoldPolicy::Internal);
  if (!h) return -1;
  PyObject* path = sym_object::as_object(self)->node.topo_path.get();
  out = Ref::borrow(path ? path : b.empty_key_path());
  return 0;
}

// Whether the policy text is exactly "ref".
bool is_ref_policy(PyObject* policy) noexcept {
  return policy && PyUnicode_Check(policy) && PyUnicode_CompareWithASCIIString(policy, "ref") == 0;
}

// What one adoption shares across its fields and passes.
struct Adoption {
  PyObject* self;
  PyObject* fields;
  Ref path;           // the object's path, or the bridge's empty key path
  Ref seen;           // made when the shared adoption first needs it
  bool general = false;  // some field took the shared adoption or asked the class for its policy
  const std::vector<Ref>* clones = nullptr;  // the construct's own clones of given values

  bool own_clone(PyObject* value) const noexcept {
    if (!clones) return false;
    for (const Ref& c : *clones) {
      if (c.get() == value) return true;
    }
    return false;
  }
};

// The shared adoption of `value` under `key`, stored back into the fields.
// A clone the construct made itself has had its policy.
int adopt_general(Adoption& st, PyObject* key, Ref value, PyObject* policy) noexcept {
  st.general = true;
  if (st.own_clone(value.get())) policy = nullptr;
  if (!st.seen && !(st.seen = Ref::steal(PySet_New(nullptr)))) return -1;
  adopt::Adopter a{true, st.path.get(), st.self, st.self, st.seen.get(), true, policy};
  Ref adopted = Ref::steal(adopt::assign_child_impl(key, std::move(value), a));
  return adopted && PyDict_SetItem(st.fields, key, adopted.get()) == 0 ? 0 : -1;
}

// D[key], or the "key present" internal error when it has vanished.
int present_value(PyObject* fields, PyObject* key, Ref& out) noexcept {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(fields, key, &found);
  out = Ref::steal(found);
  if (r == 0) internal_error(msg::kKeyPresent);
  return r > 0 ? 0 : -1;
}

int adopt_paths(Adoption& st) noexcept {
  Ref keys = Ref::steal(PyDict_Keys(st.fields));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i)), value, policy;
    if (present_value(st.fields, key.get(), value) < 0) return -1;
    if (adopt::class_field_assign(st.self, key.get(), policy) < 0) return -1;
    if (adopt_general(st, key.get(), std::move(value), policy.get()) < 0) return -1;
  }
  return 0;
}

// Whether the policy fields the metadata keeps are still the class schema's
// answers: a schema whose fields dict has changed since they were read is
// asked again for every field, as the metadata keeps none.
bool policies_current(const CtorMeta& meta) noexcept {
  PyObject* schema = meta.schema.get();
  if (schema == Py_None || !typing::schema::is_exact_schema(schema)) return true;
  return typing::schema::schema_fields_unchanged(schema, meta.policy_stamp);
}

// The policy of a compiled field: natively from the field the metadata
// keeps, or asked of the class.
int compiled_policy(PyObject* self, const CompiledField& f, Ref& out) noexcept {
  if (!f.policy_field) return adopt::class_field_assign(self, f.name.get(), out);
  return adopt::field_policy(f.policy_field.get(), out);
}

// The first pass over the compiled fields, the very keys and order the fast
// fill stored. A field whose policy the metadata knows passes a builtin
// value over, and stores a native node that already sits at its place back
// unchanged: the shared adoption would return both untouched.
//
// Until some Python code may have run (a policy asked of the class, a shared
// adoption), the fields hold what the fill stored: a field it stored a fixed
// builtin in is passed over without reading it again.
int adopt_paths_compiled(Adoption& st, const std::vector<CompiledField>& plan, uint64_t fixed_builtins) noexcept {
  bool as_filled = true;
  for (size_t j = 0; j < plan.size(); ++j) {
    const CompiledField& f = plan[j];
    if (as_filled && f.policy_field && j < 64 && (fixed_builtins >> j & 1)) continue;
    Ref value, policy;
    if (present_value(st.fields, f.name.get(), value) < 0) return -1;
    if (f.policy_field && markers::is_fixed_builtin(value.get())) continue;
    if (!f.policy_field) as_filled = false;
    if (compiled_policy(st.self, f, policy) < 0) return -1;
    if (f.policy_field && !policy) {
      int in_place = adopt_shortcut::sits_at(value.get(), f.name.get(), st.self, st.path.get());
      if (in_place < 0) return -1;
      if (in_place) continue;
    }
    as_filled = false;
    if (adopt_general(st, f.name.get(), std::move(value), policy.get()) < 0) return -1;
  }
  return 0;
}

int changed_size() noexcept {
  PyErr_SetString(PyExc_RuntimeError, ::vn::msg::kDictChangedSize);
  return -1;
}

// Gives `value` the object as its parent when it needs one.
int parent_one(PyObject* self, PyObject* value, PyObject* policy) noexcept {
  int needs = adopt::needs_parenting(value);
  if (needs > 0) {
    int stays = adopt::stays_with_owner(self, value, policy);
    if (stays < 0) return -1;
    needs = !stays;
  }
  if (needs <= 0) return needs;
  Ref done = Ref::steal(call_method(value, Name::topo_setparent, self));
  return done ? 0 : -1;
}

int adopt_parents(PyObject* self, PyObject* fields) noexcept {
  Ref keys = Ref::steal(PyDict_Keys(fields));
  if (!keys) return -1;
  Py_ssize_t size = PyDict_GET_SIZE(fields);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (PyDict_GET_SIZE(fields) != size) return changed_size();
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(fields, key.get(), &found);
    if (r <= 0) {
      if (r < 0) return -1;
      continue;
    }
    Ref value = Ref::steal(found), policy;
    if (adopt::class_field_assign(self, key.get(), policy) < 0 || parent_one(self, value.get(), policy.get()) < 0)
      return -1;
  }
  return PyDict_GET_SIZE(fields) != size ? changed_size() : 0;
}

// The second pass over the compiled fields, after a first pass that ran no
// Python code (so the fields hold the plan's keys in its order, and every
// policy is known natively). Builtin values are passed over (those the fill
// stored without reading them again, until a parent is given), and a native
// node the object already parents is not given it again.
int adopt_parents_compiled(PyObject* self, PyObject* fields, const std::vector<CompiledField>& plan,
                           uint64_t fixed_builtins) noexcept {
  Py_ssize_t size = PyDict_GET_SIZE(fields);
  bool as_filled = true;
  for (size_t j = 0; j < plan.size(); ++j) {
    const CompiledField& f = plan[j];
    if (PyDict_GET_SIZE(fields) != size) return changed_size();
    if (as_filled && j < 64 && (fixed_builtins >> j & 1)) continue;
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(fields, f.name.get(), &found);
    Ref value = Ref::steal(found), policy;
    if (r <= 0) {
      if (r < 0) return -1;
      continue;
    }
    if (markers::is_fixed_builtin(value.get())) continue;
    if (adopt::field_policy(f.policy_field.get(), policy) < 0) return -1;
    if (is_ref_policy(policy.get())) continue;
    int in_place = adopt_shortcut::parented_in_place(value.get(), self);
    if (in_place < 0) return -1;
    if (in_place) continue;
    as_filled = false;
    if (parent_one(self, value.get(), policy.get()) < 0) return -1;
  }
  return PyDict_GET_SIZE(fields) != size ? changed_size() : 0;
}

// The instance `__dict__`, or empty when the object has none.
int instance_dict(PyObject* obj, Ref& out) noexcept {
  out = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  if (out) return 0;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

int cache_puresymbolic(PyObject* self, bool value) noexcept {
  Ref d = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  PyObject* key = d ? interned(Name::_sym_puresymbolic) : nullptr;
  return key ? PyDict_SetItem(d.get(), key, value ? Py_True : Py_False) : -1;
}

Tri from_int(int r) noexcept { return r < 0 ? Tri::Error : r ? Tri::True : Tri::False; }

// The child rule: the scan, and the host's answer where it is undecided.
Tri child_puresymbolic(PyObject* child, const ObjectBridge& b) noexcept {
  Tri t = puresymbolic_scan(child);
  if (t != Tri::Undecided) return t;
  Ref r = Ref::steal(PyObject_CallOneArg(b.is_pure_symbolic(), child));
  return r ? from_int(PyObject_IsTrue(r.get())) : Tri::Error;
}

// The first yes among the values of `values` (a dict or list), else no.
Tri any_puresymbolic(PyObject* values) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return Tri::Error;
  Ref seq = Ref::steal(PyDict_Check(values) ? PyDict_Values(values) : PySequence_List(values));
  if (!seq) return Tri::Error;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    Tri t = child_puresymbolic(PyList_GET_ITEM(seq.get(), i), *b);
    if (t != Tri::False) return t;
  }
  return Tri::False;
}

Tri object_puresymbolic(PyObject* value) noexcept {
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(value));
  if (!meta) return Tri::Error;
  if (!meta->default_pure_symbolic_test) return Tri::Undecided;
  Ref d;
  if (instance_dict(value, d) < 0) return Tri::Error;
  if (d) {
    PyObject* cached = nullptr;
    int r = PyDict_GetItemRef(d.get(), interned(Name::_sym_puresymbolic), &cached);
    Ref held = Ref::steal(cached);
    if (r < 0) return Tri::Error;
    if (r && cached != Py_None) return from_int(PyObject_IsTrue(cached));
  }
  Ref fields;
  if (sym_object::inline_storage(value, fields) < 0) return Tri::Error;
  return fields ? any_puresymbolic(fields.get()) : Tri::Undecided;
}

Tri scan_body(PyObject* value) noexcept {
  if (markers::is_primitive_type(value)) return Tri::False;
  int pure = type_has_attr(value, Name::dunder_vorn_pure_symbolic);
  if (pure) return from_int(pure);
  if (sym_object::check(value)) return object_puresymbolic(value);
  PyObject* types = typing::symbolic_container_types();
  if (!types) return Tri::Undecided;
  PyTypeObject* t = Py_TYPE(value);
  auto at = [types](int i) { return reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, i)); };
  if (t == at(0) || t == at(1)) return any_puresymbolic(value);
  return Tri::Undecided;
}

Tri probe_values(PyObject* fields, const ObjectBridge& b) noexcept {
  Ref values = Ref::steal(PyDict_Values(fields));
  if (!values) return Tri::Error;
  PyTypeObject* missing = Py_TYPE(b.missing_value());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* v = PyList_GET_ITEM(values.get(), i);
    if (Py_TYPE(v) == missing) return Tri::True;
    if (markers::is_primitive_type(v)) continue;
    int sym = markers::is_symbolic(v);
    if (sym < 0) return Tri::Error;
    if (!sym) continue;
    Tri t = sym_partial_native(v);
    if (t == Tri::Undecided) t = from_int(attr_truth(v, Name::sym_partial));
    if (t != Tri::False) return t;
  }
  return Tri::False;
}

// Whether the object counts as abstract for the hooks: 1 / 0, or -1.
int construct_is_abstract(PyObject* self, bool all_scalar) noexcept {
  if (all_scalar) return cache_puresymbolic(self, false) < 0 ? -1 : 0;
  bool partial;
  {
    SharedHold h(sym_object::hold_of(self), HoldPolicy::Internal);
    if (!h) return -1;
    partial = sym_object::as_object(self)->node.allow_partial;
  }
  if (partial) {
    int r = typing::read_sym_partial(self);
    if (r != 0) return r;
  }
  Tri scan = puresymbolic_scan(self);
  if (scan == Tri::Error) return -1;
  if (scan == Tri::Undecided) return attr_truth(self, Name::sym_puresymbolic);
  bool pure = scan == Tri::True;
  return cache_puresymbolic(self, pure) < 0 ? -1 : pure;
}

int call_hook(PyObject* self, Name hook) noexcept {
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(self, interned(hook)));
  return r ? 0 : -1;
}

}  // namespace

int adopt_children_inline(PyObject* self, PyObject* fields, const CtorMeta& meta, bool compiled_order,
                          uint64_t fixed_builtins, const std::vector<Ref>* clones) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  Adoption st{self, fields, Ref(), Ref()};
  st.clones = clones && !clones->empty() ? clones : nullptr;
  if (path_or_empty(self, *b, st.path) < 0) return -1;
  const auto& plan = meta.compiled;
  if (!compiled_order || !plan || PyDict_GET_SIZE(fields) != static_cast<Py_ssize_t>(plan->size()) ||
      !policies_current(meta)) {
    if (adopt_paths(st) < 0) return -1;
    return adopt_parents(self, fields);
  }
  if (adopt_paths_compiled(st, *plan, fixed_builtins) < 0) return -1;
  return st.general ? adopt_parents(self, fields) : adopt_parents_compiled(self, fields, *plan, fixed_builtins);
}

namespace {

// Whether some value of `fields` may be symbolic; runs no Python code.
bool any_maybe_symbolic(PyObject* fields) noexcept {
  Py_ssize_t pos = 0;
  PyObject* value;
  while (PyDict_Next(fields, &pos, nullptr, &value)) {
    if (!markers::is_fixed_builtin(value)) return true;
  }
  return false;
}

// Told from the class's flags: a node's class is made at run time (the
// host's classes, this module's own), never one of the static classes of
// the interpreter or an extension.
inline bool may_be_node(PyObject* v) noexcept { return Py_TYPE(v)->tp_flags & Py_TPFLAGS_HEAPTYPE; }

}  // namespace

int vet_keywords(PyObject* self, PyObject* path, PyObject* kwargs, bool root_owner, Ref& out,
                 std::vector<Ref>& clones) noexcept {
  DictWalk walk(kwargs);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (!may_be_node(value.get())) continue;
    adopt::Adopter a{true, path, self, self, nullptr, true, nullptr};
    a.root_owner = root_owner;
    adopt::Vetted v;
    if (adopt::vet_child(key.get(), value.get(), a, adopt::class_field_assign, v) < 0) return -1;
    if (!v.value) continue;
    if (!out && !(out = Ref::steal(PyDict_Copy(kwargs)))) return -1;
    if (PyDict_SetItem(out.get(), key.get(), v.value.get()) < 0 || !try_push_back(clones, std::move(v.value)))
      return -1;
  }
  return more;
}

bool any_node(PyObject* kwargs) noexcept {
  Py_ssize_t pos = 0;
  PyObject* value;
  while (PyDict_Next(kwargs, &pos, nullptr, &value)) {
    if (may_be_node(value)) return true;
  }
  return false;
}

bool any_node(const Ref* values, size_t n) noexcept {
  for (size_t j = 0; j < n; ++j) {
    if (may_be_node(values[j].get())) return true;
  }
  return false;
}

int unstamp_flat_members_inline(PyObject* self, PyObject* fields) noexcept {
  const ObjectBridge* b = bridge();
  Ref path;
  if (!b || path_or_empty(self, *b, path) < 0) return -1;
  if (PyDict_Check(fields) && !any_maybe_symbolic(fields)) return 0;
  // The members' path reads and `topo_setpath` may write the object's fields.
  DictWalk walk(fields, DictWalk::Report::Runtime);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    int sym = markers::is_symbolic(value.get());
    if (sym < 0 || (sym && adopt::unstamp_phantom_path(key.get(), value.get(), path.get()) < 0)) return -1;
  }
  return more;
}

VN_HOT int run_construct_hooks(PyObject* self, const HookFlags& f) noexcept {
  int abstract = -2;  // not computed yet
  if (f.validate) {
    abstract = construct_is_abstract(self, f.all_scalar);
    if (abstract < 0 || (!abstract && call_hook(self, Name::on_sym_validate) < 0)) return -1;
  }
  if (f.post_init) return call_hook(self, Name::on_sym_post_init);
  if (f.bound && call_hook(self, Name::on_sym_bound) < 0) return -1;
  if (!f.ready) return 0;
  if (abstract == -2) abstract = construct_is_abstract(self, f.all_scalar);
  if (abstract < 0) return -1;
  return abstract ? 0 : call_hook(self, Name::on_sym_ready);
}

Tri puresymbolic_scan(PyObject* value) noexcept {
  if (Py_EnterRecursiveCall(" in a pure-symbolic scan")) return Tri::Error;
  Tri t = scan_body(value);
  Py_LeaveRecursiveCall();
  return t;
}

Tri sym_partial_native(PyObject* obj) noexcept {
  if (!sym_object::check(obj)) return Tri::Undecided;
  CtorMetaPtr meta = ctor_meta::of(Py_TYPE(obj));
  if (!meta) return Tri::Error;
  if (!meta->default_missing_test) return Tri::Undecided;
  Ref fields;
  if (sym_object::inline_storage(obj, fields) < 0) return Tri::Error;
  if (!fields) return Tri::Undecided;
  const ObjectBridge* b = bridge();
  if (!b) return Tri::Error;
  if (Py_EnterRecursiveCall(" in a partiality probe")) return Tri::Error;
  Tri t = probe_values(fields.get(), *b);
  Py_LeaveRecursiveCall();
  return t;
}

}  // namespace vn::symbolic::object::construct_hooks
