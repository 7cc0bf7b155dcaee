// Computation of a schema's derived caches from its fields dict.
#include "caches.hpp"

#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../bridge.hpp"
#include "../key_specs.hpp"
#include "dict_walk.hpp"
#include "messages.hpp"

namespace vn::typing::schema {

namespace {

// The non-constant key specs of a snapshot of the dict's keys, in order.
Ref nonconst_key_list(PyObject* fields) {
  Ref keys = Ref::steal(PyDict_Keys(fields));
  Ref out = Ref::steal(PyList_New(0));
  if (!keys || !out) return Ref();
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    int c = attr_truth(key, Name::is_const);
    if (c < 0) return Ref();
    if (!c && PyList_Append(out.get(), key) < 0) return Ref();
  }
  return out;
}

// Adds a field's (text, value type) pair to `bulk` while every field so far
// was eligible for the exact-type bulk check: 1 still eligible, 0 not, -1 error.
int add_bulk_pair(PyObject* bulk, PyObject* text, PyObject* field, PyObject* value_spec) {
  Ref validator = Ref::steal(get_attr(field, Name::validator));
  if (!validator) return -1;
  if (validator.get() != Py_None) return 0;
  Ref info = Ref::steal(get_attr(value_spec, Name::fast_apply_info));
  if (!info) return -1;
  int ok = attr_truth(info.get(), Name::is_eligible);
  if (ok <= 0) return ok;
  Ref type = Ref::steal(get_attr(info.get(), Name::value_type));
  if (!type) return -1;
  Ref pair = Ref::steal(PyTuple_Pack(2, text, type.get()));
  return pair && PyList_Append(bulk, pair.get()) == 0 ? 1 : -1;
}

// One entry of an all-constant schema.
struct ConstBuild {
  explicit ConstBuild(SchemaMeta& meta) : m(meta) {}
  SchemaMeta& m;
  Ref groups = Ref::steal(PyDict_New());
  Ref texts = Ref::steal(PyList_New(0));
  Ref apply = Ref::steal(PyList_New(0));
  Ref bulk = Ref::steal(PyList_New(0));
  Ref by_text = Ref::steal(PyDict_New());
  bool eligible = true;

  bool made() const { return groups && texts && apply && bulk && by_text; }

  // Keys the field by its text, so that a probe runs no Python code. Only a
  // native ConstStrKey of an exact str text is found in the fields dict by
  // exactly that text (its hash and equality are the text's), so any other
  // key leaves the schema without the map.
  int add_by_text(PyObject* key, PyObject* text, PyObject* field) {
    if (!by_text) return 0;
    if (!key_specs::is_const_str_key(key) || !PyUnicode_CheckExact(text)) return by_text.reset(), 0;
    return PyDict_SetItem(by_text.get(), text, field);
  }

  int add(PyObject* key, PyObject* field) {
    Ref text = Ref::steal(get_attr(key, Name::const_text));
    if (!text) return -1;
    Ref group = Ref::steal(PyList_New(1));
    if (!group) return -1;
    PyList_SET_ITEM(group.get(), 0, Py_NewRef(text.get()));
    if (PyDict_SetItem(groups.get(), key, group.get()) < 0) return -1;
    if (PyList_Append(texts.get(), text.get()) < 0) return -1;
    Ref v = Ref::steal(get_attr(field, Name::value));
    if (!v) return -1;
    Ref entry = Ref::steal(PyTuple_Pack(3, text.get(), field, v.get()));
    if (!entry || PyList_Append(apply.get(), entry.get()) < 0) return -1;
    if (m.field_meta_index.insert(text.get(), m.const_fields.size()) < 0) return -1;
    if (add_by_text(key, text.get(), field) < 0) return -1;
    m.const_fields.push_back(Ref::borrow(field));
    if (!eligible) return 0;
    int e = add_bulk_pair(bulk.get(), text.get(), field, v.get());
    if (e < 0) return -1;
    eligible = e == 1;
    return 0;
  }

  int finish() {
    m.const_text_set = Ref::steal(PyFrozenSet_New(texts.get()));
    if (!m.const_text_set) return -1;
    if (eligible) {
      m.const_bulk_check = Ref::steal(PyList_AsTuple(bulk.get()));
      if (!m.const_bulk_check) return -1;
    }
    m.const_key_groups = std::move(groups);
    m.const_field_by_text = std::move(by_text);
    m.const_apply_fields = std::move(apply);
    m.has_const_keys = !m.const_fields.empty();
    return 0;
  }
};

int build_all_const(PyObject* fields, SchemaMeta& m) {
  ConstBuild b(m);
  // Stamped before the walk: any change from here on retires the text map.
  if (!b.made() || stamp_fields(fields, m.fields_stamp) < 0) return -1;
  DictWalk walk(fields);
  Ref key, field;
  int r;
  while ((r = walk.next(key, field)) > 0) {
    if (b.add(key.get(), field.get()) < 0) return -1;
  }
  return r < 0 ? -1 : b.finish();
}

int add_plan_entry(open_plan::OpenSchemaPlan& p, PyObject* key, PyObject* field) {
  int init = attr_truth(field, Name::enable_init);
  if (init < 0) return -1;
  Ref v = Ref::steal(get_attr(field, Name::value));
  if (!v) return -1;
  int c = attr_truth(key, Name::is_const);
  if (c < 0) return -1;
  if (!c) {
    p.wildcard_field = Ref::borrow(field);
    p.wildcard_value_spec = std::move(v);
    p.wildcard_init = init;
    p.wildcard_pos = p.const_fields.size();
    return 0;
  }
  Ref text = Ref::steal(get_attr(key, Name::const_text));
  if (!text || p.const_index.insert(text.get(), p.const_fields.size()) < 0) return -1;
  p.const_value_specs.emplace_back(std::move(text), std::move(v));
  p.const_fields.push_back(Ref::borrow(field));
  p.const_init.push_back(init != 0);
  return 0;
}

std::unique_ptr<open_plan::OpenSchemaPlan> build_plan(PyObject* fields) {
  auto plan = std::make_unique<open_plan::OpenSchemaPlan>();
  DictWalk walk(fields);
  Ref key, field;
  int r;
  while ((r = walk.next(key, field)) > 0) {
    if (add_plan_entry(*plan, key.get(), field.get()) < 0) return nullptr;
  }
  if (r < 0) return nullptr;
  if (!plan->wildcard_field) {
    internal_error(msg::kNonconstCarried);
    return nullptr;
  }
  return plan;
}

// Settles the plan of a schema with exactly one non-constant key: 0 (the
// plan set or none), -1 with the error set.
int settle_plan(PyObject* fields, PyObject* key, SchemaMeta& m) {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  if (reinterpret_cast<PyObject*>(Py_TYPE(key)) != br->str_key_cls()) return 0;
  Ref regex = Ref::steal(get_attr(key, Name::regex));
  if (!regex) return -1;
  if (regex.get() != Py_None) return 0;
  m.open_plan = build_plan(fields);
  return m.open_plan ? 0 : -1;
}

int build_open(PyObject* fields, Ref nonconst, SchemaMeta& m) {
  Py_ssize_t n = PyList_GET_SIZE(nonconst.get());
  if (n == 1 && settle_plan(fields, PyList_GET_ITEM(nonconst.get(), 0), m) < 0) return -1;
  m.has_nonconst_keys = true;
  m.has_const_keys = PyDict_GET_SIZE(fields) > n;
  m.nonconst_keys = std::move(nonconst);
  return 0;
}

MetaPtr compute(PyObject* fields) {
  auto m = std::make_shared<SchemaMeta>();
  Ref nonconst = nonconst_key_list(fields);
  if (!nonconst) return nullptr;
  if (PyList_GET_SIZE(nonconst.get()) == 0) {
    m->nonconst_keys = std::move(nonconst);
    if (build_all_const(fields, *m) < 0) return nullptr;
  } else if (build_open(fields, std::move(nonconst), *m) < 0) {
    return nullptr;
  }
  return m;
}

int visit_refs(const std::vector<Ref>& refs, visitproc visit, void* arg) {
  for (const Ref& r : refs) Py_VISIT(r.get());
  return 0;
}

}  // namespace

MetaPtr compute_caches(PyObject* fields) noexcept {
  return guarded(MetaPtr(), [&] { return compute(fields); });
}

int SchemaMeta::traverse(visitproc visit, void* arg) const noexcept {
  if (int r = visit_refs(const_fields, visit, arg)) return r;
  if (open_plan) {
    if (int r = open_plan->traverse(visit, arg)) return r;
  }
  Py_VISIT(nonconst_keys.get());
  Py_VISIT(const_text_set.get());
  Py_VISIT(const_key_groups.get());
  Py_VISIT(const_apply_fields.get());
  Py_VISIT(const_bulk_check.get());
  Py_VISIT(const_field_by_text.get());
  return 0;
}

VN_HOT int SchemaMeta::const_field_of(PyObject* text, PyObject*& field) const noexcept {
  field = nullptr;
  if (!const_field_by_text || !fields_stamp.unchanged()) return 0;
  // The dict is the snapshot's own, never handed out: a borrowed read. A
  // text it lacks is left to the live dict, the refusal being the cold road.
  field = PyDict_GetItemWithError(const_field_by_text.get(), text);
  return field ? 1 : PyErr_Occurred() ? -1 : 0;
}

namespace open_plan {

int OpenSchemaPlan::traverse(visitproc visit, void* arg) const noexcept {
  if (int r = visit_refs(const_fields, visit, arg)) return r;
  for (const auto& [text, spec] : const_value_specs) {
    Py_VISIT(text.get());
    Py_VISIT(spec.get());
  }
  Py_VISIT(wildcard_field.get());
  Py_VISIT(wildcard_value_spec.get());
  return 0;
}

}  // namespace open_plan

}  // namespace vn::typing::schema
