// The funnel's tiers, cheapest first: byte flags, class identity, a float
// conversion, one `_validate` call, the Object classes, the native
// container walk.
#include "funnel.hpp"

#include "../../hold.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "../root.hpp"
#include "../value_spec/base.hpp"
#include "../value_spec/engine/container_fast.hpp"
#include "../value_spec/inline_check.hpp"
#include "../value_spec/leaf_probes.hpp"

namespace vn::typing::funnel {

namespace {

namespace vs = value_spec;

PyObject* class_of(PyObject* value) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(value)); }

// The spec of the first checked pair for `cls`, or nullptr.
PyObject* checked_spec(const field::FieldMeta& meta, PyObject* cls) noexcept {
  for (const auto& pair : meta.checked)
    if (pair.first.get() == cls) return pair.second.get();
  return nullptr;
}

// A spec of exactly one of the module's final classes whose values have
// checks: its `_validate` is the native one, called without a method call.
bool native_validate(PyObject* spec) noexcept {
  constexpr vs::SpecClassId kIds[] = {vs::SpecClassId::Str, vs::SpecClassId::Int,
                                      vs::SpecClassId::Float, vs::SpecClassId::Enum};
  for (vs::SpecClassId id : kIds)
    if (Py_TYPE(spec) == vs::spec_class(id)) return true;
  return false;
}

// Whether the native spec's checks pass inline for `value` (of its exact
// value type): 1, 0 when they fail or cannot run inline, or -1.
int passes_inline(PyObject* spec, PyObject* value) noexcept {
  vs::SpecObject* s = vs::as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  vs::InlineCheck check;
  int r = vs::inline_check_of(s->engine, check);
  if (r <= 0 || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(s->engine.value_type.get())) return r;
  return check.passes(value);
}

// spec._validate(path, value), its result dropped. 0, or -1. A native
// spec's checks run inline first: the path is built, and `_validate` called,
// only when they fail and a message is due.
int run_validate(PyObject* spec, PyObject* value, PyObject* key, const FunnelContext& ctx) noexcept {
  if (native_validate(spec)) {
    int passed = passes_inline(spec, value);
    if (passed != 0) return passed < 0 ? -1 : 0;
  }
  Ref path = Ref::steal(check_path(key, ctx));
  if (!path) return -1;
  if (native_validate(spec)) {
    Ref r = Ref::steal(vs::spec_validate(spec, path.get(), value));
    return r ? 0 : -1;
  }
  PyObject* name = interned(Name::_validate);
  if (!name) return -1;
  PyObject* args[] = {spec, path.get(), value};
  Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return r ? 0 : -1;
}

// The Object tier: 1 when some class accepts, 0, or -1. A Union runs the
// hook of a custom-typed value itself before any candidate sees it, so such a
// value is left to Field.apply unless the field's spec is the Object spec.
int object_tier(PyObject* value, const field::FieldMeta& meta, bool allow_partial) noexcept {
  for (const Ref& cls : meta.subclass) {
    Ref accepted;
    if (vs::object_accept(cls.get(), value, allow_partial, accepted) < 0) return -1;
    if (!accepted) continue;
    if (vs::is_spec_instance(meta.value_spec.get(), vs::SpecClassId::Object)) return 1;
    int custom = is_custom_typing(value);
    return custom < 0 ? -1 : !custom;
  }
  return 0;
}

// The wrap tier: the native fast path of a List, Tuple or Dict value spec,
// run under a shared hold of the spec. `out` set on accept.
int wrap_tier(PyObject* value, const field::FieldMeta& meta, bool inplace, Ref& out) noexcept {
  PyObject* spec = meta.value_spec.get();
  if (!meta.wrap || !vs::is_native_spec(spec)) return 0;
  vs::SpecObject* s = vs::as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  switch (s->engine.kind.tag()) {
    case vs::KindTag::List:
    case vs::KindTag::Tuple:
      return vs::container_fast_path(s->engine, value, nullptr, false, inplace, out);
    case vs::KindTag::Dict:
      return vs::dict_fast_path(s->engine, value, nullptr, false, inplace, out);
    default:
      return 0;
  }
}

}  // namespace

const char* accept_tag_text(Accept::Tag tag) noexcept {
  switch (tag) {
    case Accept::Tag::Verbatim: return "verbatim";
    case Accept::Tag::Produced: return "produced";
    case Accept::Tag::Wrap: return "wrap";
    case Accept::Tag::Deferred: break;
  }
  return "deferred";
}

PyObject* check_path(PyObject* key, const FunnelContext& ctx) noexcept {
  PyObject* root = ctx.root_path == Py_None ? nullptr : ctx.root_path;
  if (ctx.omit_paths) return Py_NewRef(Py_None);
  if (ctx.path_is_child) return Py_NewRef(root ? root : Py_None);
  return topology::child_key_path(key, root);
}

VN_HOT int funnel_leaf(PyObject* value, const field::FieldMeta& meta, Accept& out) noexcept {
  out.value.reset();
  out.tag = Accept::Tag::Verbatim;
  if (meta.accept_any) return 0;
  PyObject* cls = class_of(value);
  for (const Ref& t : meta.exact)
    if (t.get() == cls) return 0;
  if (meta.widen_to_float && Py_IS_TYPE(value, &PyLong_Type)) {
    out.value = Ref::steal(PyNumber_Float(value));
    if (!out.value) return -1;
    out.tag = Accept::Tag::Produced;
    return 0;
  }
  out.tag = Accept::Tag::Deferred;
  return 0;
}

VN_HOT int funnel_accept(PyObject* value, const field::FieldMeta& meta, PyObject* key,
                  const FunnelContext& ctx, Accept& out) noexcept {
  if (funnel_leaf(value, meta, out) < 0) return -1;
  if (out.tag == Accept::Tag::Verbatim) return 0;
  if (out.tag == Accept::Tag::Produced) {
    PyObject* spec = checked_spec(meta, class_of(out.value.get()));
    if (spec && run_validate(spec, out.value.get(), key, ctx) < 0) {
      out.value.reset();
      return -1;
    }
    return 0;
  }
  if (PyObject* spec = checked_spec(meta, class_of(value))) {
    if (run_validate(spec, value, key, ctx) < 0) return -1;
    out.tag = Accept::Tag::Verbatim;
    return 0;
  }
  int r = object_tier(value, meta, ctx.allow_partial);
  if (r != 0) {
    if (r == 1) out.tag = Accept::Tag::Verbatim;
    return r < 0 ? -1 : 0;
  }
  Ref wrapped;
  if (wrap_tier(value, meta, ctx.inplace, wrapped) < 0) return -1;
  if (wrapped) {
    out.tag = Accept::Tag::Wrap;
    out.value = std::move(wrapped);
  }
  return 0;
}

}  // namespace vn::typing::funnel
