// SymDict's single-pass schemaful constructs: the fused construct (scalar
// values of an all-constant schema accepted by the funnel and stored in one
// commit) and the single-pass construct (each value formalized once). Each
// decides before its first store, so a decline leaves the dict untouched.
#include <utility>
#include <vector>

#include "../../bind_claim.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/schema/drivers.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/value_spec/base.hpp"
#include "../bridge.hpp"
#include "../formalize.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace schema_ns = typing::schema;
namespace spec_ns = typing::value_spec;
using schema_ns::DictWalk;

namespace {

// The schema of a native dict-kind spec, read under a shared hold of the
// spec: 1 with `out` set, 0 when the spec is of another kind or has none.
VN_HOT int native_dict_schema(PyObject* spec, Ref& out) noexcept {
  if (!spec_ns::is_native_spec(spec)) return 0;
  spec_ns::SpecObject* s = spec_ns::as_spec(spec);
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return -1;
  const auto* payload = s->engine.kind.get_if<spec_ns::kind::Dict>();
  if (!payload || !payload->has_schema()) return 0;
  out = Ref::borrow(payload->schema.get());
  return schema_ns::Schema::check(out.get()) ? 1 : 0;
}

// The dict's path (empty for none) and the effective partial flag.
VN_HOT int read_fill_side(PyObject* d, Ref& path, bool& allow_partial) noexcept {
  SharedHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  path = Ref::borrow(state(d).node.topo_path.get());
  allow_partial = flags::resolve(flags::kAllowPartial, state(d).node.allow_partial);
  return 0;
}

struct Candidate {
  Ref key, value;
  schema_ns::FieldMetaPtr meta;
};

// The first pass: every given key a constant of the schema, once, with a
// scalar value. 1 with `out` filled, 0 to decline, -1.
int collect_candidates(const schema_ns::SchemaMeta& meta, PyObject* normalized, std::vector<Candidate>& out) {
  std::vector<bool> taken(meta.const_fields.size(), false);
  DictWalk walk(normalized);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (!schema_ns::is_scalar_value(value.get()) || !PyUnicode_Check(key.get())) return 0;
    size_t pos = 0;
    int found = meta.field_meta_index.find_str(key.get(), &pos);
    if (found <= 0) return found;
    if (taken[pos]) return 0;
    taken[pos] = true;
    schema_ns::FieldMetaPtr fm = schema_ns::field_meta_for(meta.const_fields[pos].get());
    if (!fm) return -1;
    out.push_back({std::move(key), std::move(value), std::move(fm)});
  }
  return more < 0 ? -1 : 1;
}

// The second pass: the funnel's verdict on each candidate. 1 with `out`
// holding the values to store, 0 to decline, -1 (a failed validation).
int accept_candidates(std::vector<Candidate>& candidates, PyObject* path, bool allow_partial) {
  schema_ns::FieldApplyContext ctx;
  ctx.root_path = path;
  ctx.allow_partial = allow_partial;
  ctx.omit_paths = false;
  ctx.wrap_child_path = true;
  for (Candidate& c : candidates) {
    schema_ns::Accept acc;
    if (typing::funnel::funnel_accept(c.value.get(), *c.meta, c.key.get(), ctx, acc) < 0) return -1;
    switch (acc.tag) {
      case schema_ns::Accept::Tag::Verbatim: break;
      case schema_ns::Accept::Tag::Produced: c.value = std::move(acc.value); break;
      default: return 0;
    }
  }
  return 1;
}

// The common case without the funnel: every given key a constant of the
// schema, once, with a value of exactly the type of the schema's exact-type
// bulk check (every field eligible for it), which the funnel would keep as
// it is. 1 with `out` filled, 0 when the funnel must decide. Runs no Python code.
int bulk_accept(const schema_ns::SchemaMeta& meta, PyObject* normalized, std::vector<Candidate>& out) {
  PyObject* bulk = meta.const_bulk_check.get();
  if (!bulk || static_cast<size_t>(PyTuple_GET_SIZE(bulk)) != meta.const_fields.size()) return 0;
  std::vector<bool> taken(meta.const_fields.size(), false);
  Py_ssize_t at = 0;
  PyObject *key, *value;
  for (size_t i = 0; PyDict_Next(normalized, &at, &key, &value); ++i) {
    if (!schema_ns::is_scalar_value(value) || !PyUnicode_Check(key)) return 0;
    // Keys given in schema order are often the very text objects of the
    // schema (interned names): then no lookup is needed.
    size_t pos = i;
    if (i >= taken.size() || PyTuple_GET_ITEM(PyTuple_GET_ITEM(bulk, i), 0) != key) {
      int found = meta.field_meta_index.find_str(key, &pos);
      if (found <= 0) return found;
    }
    PyObject* type = PyTuple_GET_ITEM(PyTuple_GET_ITEM(bulk, pos), 1);
    if (taken[pos] || reinterpret_cast<PyObject*>(Py_TYPE(value)) != type) return 0;
    taken[pos] = true;
    out.push_back({Ref::borrow(key), Ref::borrow(value), nullptr});
  }
  return 1;
}

// Decides under a shared hold of the schema: 1 with `accepted` ready, 0, -1.
VN_HOT int fused_decide(PyObject* schema, PyObject* normalized, PyObject* path, bool allow_partial,
                 std::vector<Candidate>& accepted) {
  SharedHold h(schema_ns::schema_hold(schema), HoldPolicy::Internal);
  if (!h) return -1;
  schema_ns::MetaPtr meta = schema_ns::Schema::cast(schema)->meta();
  if (!meta || meta->has_nonconst_keys) return 0;
  if (meta->const_fields.size() != static_cast<size_t>(PyDict_GET_SIZE(normalized))) return 0;
  accepted.reserve(meta->const_fields.size());
  int r = bulk_accept(*meta, normalized, accepted);
  if (r != 0) return r;
  accepted.clear();
  r = collect_candidates(*meta, normalized, accepted);
  return r <= 0 ? r : accept_candidates(accepted, path, allow_partial);
}

// The extra-key check of the single-pass construct, under a shared hold of the schema.
int refuse_extra_keys(PyObject* schema, PyObject* normalized, PyObject* path) noexcept {
  SharedHold h(schema_ns::schema_hold(schema), HoldPolicy::Internal);
  if (!h) return -1;
  schema_ns::MetaPtr meta = schema_ns::Schema::cast(schema)->meta();
  Ref allowed = meta && meta->const_text_set ? Ref::borrow(meta->const_text_set.get()) : Ref::steal(PyFrozenSet_New(nullptr));
  if (!allowed) return -1;
  return schema_ns::raise_if_extra_keys(allowed.get(), normalized, path);
}

// The field `schema.get_field(key)` gives (empty for None).
int get_field(PyObject* schema, PyObject* key, Ref& out) noexcept {
  out = Ref::steal(call_method(schema, Name::get_field, key));
  if (!out) return -1;
  if (out.get() == Py_None) out.reset();
  return 0;
}

int formalize_into(PyObject* d, PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                   PyObject* seen) noexcept {
  Ref v = Ref::steal(formalize_field(key, field, value, ctx, seen));
  return v ? store_adopted(d, key, v.get()) : -1;
}

// The single-pass and fused constructs bind their spec without an apply
// over the entries they store into the dict, which is unbound until then
// (empty when they begin) and which their fields' user code, or a key's own
// hash, may write into meanwhile (a validator that holds the dict). What
// they see of it when they begin: a write since shows in the count of its
// writes (a gated write, or a construct of it) or in its size (an ungated
// one that adds or takes out an entry).
struct WritesSeen {
  explicit WritesSeen(PyObject* d) noexcept : writes(writes_of(d)) {}
  // Whether `d` holds `count` entries, all the construct's, and no write reached it.
  bool alone(PyObject* d, size_t count) const noexcept {
    return writes_of(d) == writes && PyDict_GET_SIZE(d) == static_cast<Py_ssize_t>(count);
  }
  uint32_t writes;
};

// Other writes reached the dict while the construct stored: the spec's
// apply over the whole dict binds it, checking what they left (the fields
// of the code that reached into the construct run again on what it
// stored). 1, or -1.
[[gnu::cold, gnu::noinline]] int bind_over_written(PyObject* d, PyObject* spec) noexcept {
  bool partial = false;
  {
    SharedHold h(hold_of(d), HoldPolicy::Internal);
    if (!h) return -1;
    partial = state(d).node.allow_partial;
  }
  return bind_over(d, spec, partial) < 0 ? -1 : 1;
}

// The absent fields, in schema order, from the missing value.
int fill_absent(PyObject* d, PyObject* schema, PyObject* normalized, const FormalizeContext& ctx, PyObject* seen,
                PyObject* missing, size_t& stored) noexcept {
  struct Fill {
    PyObject *d, *seen, *missing;
    const FormalizeContext& ctx;
    size_t& stored;
  } fill{d, seen, missing, ctx, stored};
  return each_absent(schema, normalized, &fill, [](void* arg, PyObject* key, PyObject* field) noexcept {
    auto* f = static_cast<Fill*>(arg);
    ++f->stored;
    return formalize_into(f->d, key, field, f->missing, f->ctx, f->seen);
  });
}

// --- the Python surface ---

struct ConstructArgs {
  PyObject* value_spec;
  PyObject* normalized;
  PyObject* seen;
};
constexpr Arg<ConstructArgs> kFusedArgs[] = {{{"value_spec", true}, &ConstructArgs::value_spec},
                                             {{"normalized", true}, &ConstructArgs::normalized}};
constexpr Arg<ConstructArgs> kSinglePassArgs[] = {{{"value_spec", true}, &ConstructArgs::value_spec},
                                                  {{"normalized", true}, &ConstructArgs::normalized},
                                                  {{"seen", true, nullptr, true}, &ConstructArgs::seen}};
constexpr Entry<ConstructArgs> kFused{"SymDict.try_fused_schemaful_construct", kFusedArgs, 2};
constexpr Entry<ConstructArgs> kSinglePass{"SymDict.try_single_pass_schemaful_construct", kSinglePassArgs, 3};

PyObject* as_bool(int r) noexcept { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject* fused_entry(PyObject* self, ConstructArgs& a) {
  if (!PyDict_Check(a.normalized)) return raise_arg_cast_error("normalized", a.normalized, "dict");
  return as_bool(try_fused_schemaful_construct(self, a.value_spec, a.normalized));
}

PyObject* single_pass_entry(PyObject* self, ConstructArgs& a) {
  if (!PyDict_Check(a.normalized)) return raise_arg_cast_error("normalized", a.normalized, "dict");
  if (a.seen && !PySet_Check(a.seen)) return raise_arg_cast_error("seen", a.seen, "set");
  return as_bool(try_single_pass_schemaful_construct(self, a.value_spec, a.normalized, a.seen));
}

PyMethodDef kMethods[] = {
    method_def<ConstructArgs, kFused, fused_entry>(
        "try_fused_schemaful_construct", 0, "$self",
        "Store scalar values of an all-constant schema in one pass and bind the spec; False when declined."),
    method_def<ConstructArgs, kSinglePass, single_pass_entry>(
        "try_single_pass_schemaful_construct", 0, "$self",
        "Formalize each value of an all-constant schema once and bind the spec; False when declined."),
};

}  // namespace

std::span<const PyMethodDef> schemaful_methods() noexcept { return kMethods; }

VN_HOT int try_fused_schemaful_construct(PyObject* d, PyObject* spec, PyObject* normalized) noexcept {
  return guarded<int>(-1, [&]() -> int {
    Ref schema;
    int r = native_dict_schema(spec, schema);
    if (r <= 0) return r;
    Ref path;
    bool allow_partial = false;
    if (read_fill_side(d, path, allow_partial) < 0) return -1;
    std::vector<Candidate> accepted;
    r = fused_decide(schema.get(), normalized, path.get(), allow_partial, accepted);
    if (r <= 0) return r;
    WritesSeen seen(d);
    for (const Candidate& c : accepted) {
      if (PyDict_SetItem(d, c.key.get(), c.value.get()) < 0) return -1;
    }
    if (!seen.alone(d, accepted.size())) return bind_over_written(d, spec);
    return bind_value_spec(d, spec) < 0 ? -1 : 1;
  });
}

int try_single_pass_schemaful_construct(PyObject* d, PyObject* spec, PyObject* normalized, PyObject* seen) noexcept {
  Ref schema = Ref::steal(get_attr(spec, Name::schema));
  if (!schema) return -1;
  if (!schema_ns::Schema::check(schema.get())) return 0;
  int open = attr_truth(schema.get(), Name::_has_nonconst_keys);
  if (open != 0) return open < 0 ? -1 : 0;
  Ref path = Ref::steal(path_arg(d));
  if (!path || refuse_extra_keys(schema.get(), normalized, path.get()) < 0) return -1;
  FormalizeContext ctx;
  if (formalize_context(d, ctx) < 0) return -1;
  int auto_wrap = own_auto_wrap(spec);
  if (auto_wrap < 0) return -1;
  ctx.auto_wrap = auto_wrap;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  WritesSeen writes(d);
  size_t stored = 0;
  DictWalk walk(normalized);
  Ref key, value, field;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (get_field(schema.get(), key.get(), field) < 0) return -1;
    if (formalize_into(d, key.get(), field.get(), value.get(), ctx, seen) < 0) return -1;
    ++stored;
  }
  if (more < 0 || fill_absent(d, schema.get(), normalized, ctx, seen, br->missing_value(), stored) < 0) return -1;
  if (!writes.alone(d, stored)) return bind_over_written(d, spec);
  return bind_value_spec(d, spec) < 0 ? -1 : 1;
}

int each_absent(PyObject* schema, PyObject* normalized, void* arg,
                int (*fill)(void* arg, PyObject* key, PyObject* field) noexcept) noexcept {
  Ref fields = Ref::steal(get_attr(schema, Name::fields));
  if (!fields) return -1;
  if (!PyDict_Check(fields.get())) return raise_cast_error(fields.get(), "dict"), -1;
  DictWalk walk(fields.get());
  Ref key_spec, field;
  int more;
  while ((more = walk.next(key_spec, field)) > 0) {
    Ref text = Ref::steal(get_attr(key_spec.get(), Name::const_text));
    int given = text ? PyDict_Contains(normalized, text.get()) : -1;
    if (given < 0) return -1;
    if (!given && fill(arg, text.get(), field.get()) < 0) return -1;
  }
  return more;
}

VN_HOT int bind_value_spec(PyObject* d, PyObject* spec, uint64_t stamp) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(d), HoldPolicy::Internal);
  if (!h || bind_claim::forget(state(d).node.claim(), stamp) < 0) return -1;
  old = std::exchange(state(d).value_spec, Ref::borrow(spec));
  return 0;
}

}  // namespace vn::symbolic::sym_dict
