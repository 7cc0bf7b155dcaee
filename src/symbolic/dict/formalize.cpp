// SymDict's side of formalization: the context it gives formalize_field,
// `_formalized_value` and `_formalized_value_with_assign`, its partial and
// auto-wrap readers, its path-prefixed messages, and the wrap-node builder.
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../flags.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/value_spec/base.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../container_class.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../markers.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// The dict's fields a context is built from, read under one shared hold.
struct ContextSide {
  Ref assign, path, spec;
  bool enable_topo, node_partial, wrap, attrs;
};

int read_context_side(PyObject* d, ContextSide& out) noexcept {
  SharedHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  const SymDictState& s = state(d);
  out.assign = Ref::borrow(s.assign.get());
  out.path = Ref::borrow(s.node.topo_path.get());
  out.spec = Ref::borrow(s.value_spec.get());
  out.enable_topo = s.enable_topo;
  out.node_partial = s.node.allow_partial;
  out.wrap = s.wrap;
  out.attrs = s.as_object_attributes_container;
  return 0;
}

// The whole context for a primitive side whose field made a value to adopt;
// the side's `assign` is the caller's override, if any.
int complete_side(const FormalizeContext& side, FormalizeContext& out) noexcept {
  return formalize_context(side.owner, out, side.assign.get());
}

VN_HOT int read_primitive_side(PyObject* d, PyObject* assign_override, FormalizeContext& out) noexcept {
  out.assign = Ref::borrow(assign_override);
  out.complete = complete_side;
  Hold h = light_read(d);
  if (!h) return -1;
  out.owner = d;
  out.path = Ref::borrow(state(d).node.topo_path.get());
  out.node_allow_partial = state(d).node.allow_partial;
  out.bound_spec = state(d).value_spec.get();
  out.allow_partial = flags::resolve(flags::kAllowPartial, out.node_allow_partial);
  return 0;
}

// --- the Python surface ---

struct FormalizeArgs {
  PyObject* name;
  PyObject* field;
  PyObject* value;
  PyObject* seen;
  PyObject* assign_override;
};
constexpr Arg<FormalizeArgs> kFormalizeArgs[] = {{{"name", true}, &FormalizeArgs::name},
                                                 {{"field", true, nullptr, true}, &FormalizeArgs::field},
                                                 {{"value", true}, &FormalizeArgs::value},
                                                 {{"seen", false, "None", true}, &FormalizeArgs::seen}};
constexpr Arg<FormalizeArgs> kWithAssignArgs[] = {
    {{"name", true}, &FormalizeArgs::name},
    {{"field", true, nullptr, true}, &FormalizeArgs::field},
    {{"value", true}, &FormalizeArgs::value},
    {{"seen", true, nullptr, true}, &FormalizeArgs::seen},
    {{"assign_override", true, nullptr, true}, &FormalizeArgs::assign_override}};
constexpr Entry<FormalizeArgs> kFormalize{"SymDict._formalized_value", kFormalizeArgs, 4};
constexpr Entry<FormalizeArgs> kWithAssign{"SymDict._formalized_value_with_assign", kWithAssignArgs, 5};

PyObject* formalized_entry(PyObject* self, FormalizeArgs& a) {
  if (a.seen && !PySet_Check(a.seen)) return raise_arg_cast_error("seen", a.seen, "set");
  if (a.assign_override && !PyUnicode_Check(a.assign_override)) {
    return raise_arg_cast_error("assign_override", a.assign_override, "str");
  }
  return formalized_value(self, a.name, a.field, a.value, a.seen, a.assign_override);
}

PyMethodDef kMethods[] = {
    method_def<FormalizeArgs, kFormalize, formalized_entry>(
        "_formalized_value", 0, "$self", "The member value to store for `value` under `name`."),
    method_def<FormalizeArgs, kWithAssign, formalized_entry>(
        "_formalized_value_with_assign", 0, "$self",
        "The member value to store for `value` under `name`, with the container's assign policy overridden."),
};

using Wrap = WrapNodeState<SymDictState, state, hold_of>;

// Adopts every non-primitive entry of a fresh node; a clone replaces the value.
int adopt_entries(PyObject* node) noexcept {
  Ref pending = Ref::steal(PyList_New(0));
  if (!pending) return -1;
  typing::schema::DictWalk walk(node);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (markers::is_primitive_type(value.get())) continue;
    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
    if (!pair || PyList_Append(pending.get(), pair.get()) < 0) return -1;
  }
  if (more < 0) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pending.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pending.get(), i);
    PyObject* k = PyTuple_GET_ITEM(pair, 0);
    PyObject* v = PyTuple_GET_ITEM(pair, 1);
    Ref r = Ref::steal(assign_child(node, k, v, nullptr, adopt::Place{}));
    if (!r) return -1;
    if (r.get() != v && store_adopted(node, k, r.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace

std::span<const PyMethodDef> formalize_methods() noexcept { return kMethods; }

VN_HOT int own_auto_wrap(PyObject* spec) noexcept {
  if (!spec || spec == Py_None) return 1;
  // The native class's own property reads the payload; a subclass may override it.
  PyTypeObject* dict_spec = typing::value_spec::dict_type();
  if (dict_spec && Py_TYPE(spec) == dict_spec) {
    namespace vs = typing::value_spec;
    vs::SpecObject* s = vs::as_spec(spec);
    // A spec held exclusively fails the read, which counts as true.
    SharedHold h(s->hold, HoldPolicy::Silent);
    if (!h) return 1;
    const auto* payload = s->engine.kind.get_if<vs::kind::Dict>();
    if (payload) return payload->auto_wrap;
  }
  Ref v = Ref::steal(get_attr(spec, Name::auto_wrap));
  if (!v) return swallow_error() ? 1 : -1;
  return PyBool_Check(v.get()) ? v.get() == Py_True : 1;
}

int accepts_partial(PyObject* d) noexcept {
  SharedHold h(hold_of(d), HoldPolicy::Internal);
  if (!h) return -1;
  return flags::resolve(flags::kAllowPartial, state(d).node.allow_partial);
}

int formalize_context(PyObject* d, FormalizeContext& out, PyObject* assign_override) noexcept {
  ContextSide side;
  if (read_context_side(d, side) < 0) return -1;
  Ref parent = Ref::steal(topo_parent_for_children(d));
  if (!parent) return -1;
  int auto_wrap = own_auto_wrap(side.spec.get());
  if (auto_wrap < 0) return -1;
  out.assign = assign_override ? Ref::borrow(assign_override) : std::move(side.assign);
  out.owner = d;
  out.parent_for_children = parent.get() == Py_None ? Ref() : std::move(parent);
  out.enable_topo = side.enable_topo;
  out.path = std::move(side.path);
  out.allow_partial = flags::resolve(flags::kAllowPartial, side.node_partial);
  out.node_allow_partial = side.node_partial;
  out.bound_spec = side.spec.get();
  out.wrap = side.wrap;
  out.auto_wrap = auto_wrap;
  out.fill_default = true;
  out.const_key_wrap = side.attrs ? static_cast<int8_t>(side.enable_topo) : int8_t{-1};
  out.place = adopt::Place{adopt::holds_at_key, d};
  return 0;
}

VN_HOT PyObject* formalized_value(PyObject* d, PyObject* key, PyObject* field, PyObject* value, PyObject* seen,
                                  PyObject* assign_override, bool* quiet, WriteBasis* basis) noexcept {
  if (quiet) *quiet = false;
  FormalizeContext ctx;
  if (markers::is_primitive_type(value)) {
    if (!field && quiet) *quiet = true;
    // The primitive road reads only the path, the two partial flags and the binding.
    if (read_primitive_side(d, assign_override, ctx) < 0) return nullptr;
    ctx.quiet = quiet;
  } else if (formalize_context(d, ctx, assign_override) < 0) {
    return nullptr;
  }
  if (basis) *basis = WriteBasis{ctx.bound_spec, ctx.node_allow_partial};
  return formalize_field(key, field, value, ctx, seen);
}

PyObject* error_message(PyObject* d, PyObject* message) noexcept {
  Ref path = Ref::steal(path_arg(d));
  if (!path) return nullptr;
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref text = Ref::steal(PyObject_CallFunctionObjArgs(br->message_on_path(), message, path.get(), nullptr));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return text.release();
}

PyObject* raise_on_path(PyObject* d, PyObject* exc_type, PyObject* message) noexcept {
  Ref text = Ref::steal(error_message(d, message));
  if (text) PyErr_SetObject(exc_type, text.get());
  return nullptr;
}

PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial,
                          PyObject* path, PyObject* parent) noexcept {
  Ref node = Ref::steal(call_method(cls, Name::dunder_new, cls));
  if (!node) return nullptr;
  if (!check(node.get())) return raise_cast_error(node.get(), "SymDict");
  if (Wrap::reset(cls, node.get(), value_spec, allow_partial, path) < 0) return nullptr;
  adopt::GiveBack give_back(node.get(), adopt::kDictStorage, adopt::Keeping::None, true);
  if (PyDict_Update(node.get(), items) < 0) return nullptr;
  if (adopt_entries(node.get()) < 0 || Wrap::set_parent(node.get(), parent) < 0 || give_back.commit() < 0 ||
      give_back.end_ok() < 0)
    return nullptr;
  return node.release();
}

}  // namespace vn::symbolic::sym_dict
