// The object bridge, the registration of the object classes and functions,
// and the shared operations of the object layer.
#include "mod.hpp"

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../markers.hpp"
#include "../node_kinds.hpp"
#include "ctor_meta.hpp"
#include "field_read.hpp"
#include "record.hpp"
#include "record_adopt.hpp"
#include "record_meta.hpp"
#include "repr_fast.hpp"
#include "serde.hpp"
#include "slot_bodies.hpp"
#include "storage.hpp"
#include "sym_object.hpp"
#include "topology.hpp"

namespace vn::symbolic::object {

namespace {

// Calls the host's symbolic-mode error class with `message` and raises
// what it returns; always returns nullptr.
PyObject* raise_symbolic_mode(PyObject* message) noexcept {
  // Without an installed bridge, `bridge()` has already set the internal error, so the null `exc`
  // just lets that error stand; a failed call of the error class takes the same way out.
  const ObjectBridge* b = bridge();
  Ref exc = Ref::steal(b ? PyObject_CallOneArg(b->symbolic_mode_error(), message) : nullptr);
  return exc ? raise_built(exc.get()) : nullptr;
}

// `type(obj).__name__`, which must be a str.
PyObject* class_name(PyObject* obj) noexcept {
  // A metaclass may answer `__name__` with any object, and the `%U` formats this name goes into
  // take only a str, hence the test. A failed lookup releases null with its error set.
  Ref name = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), Name::dunder_name));
  if (name && !PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str");
  return name.release();
}

}  // namespace

int require_topo(PyObject* node, bool enabled, const char* op) noexcept {
  if (enabled) return 0;
  Ref cls = Ref::steal(class_name(node));
  if (!cls) return -1;
  Ref message = Ref::steal(PyUnicode_FromFormat(msg::kRequiresTopo, op, cls.get()));
  // The result is always null and is dropped: the caller gets -1 whether the host's error was
  // raised or the text could not be built.
  if (message) raise_symbolic_mode(message.get());
  return -1;
}

int defer_positional_to_python_init(PyObject* self, PyObject* args, PyObject* kwargs, const char* label) noexcept {
  if (!args) return 0;
  if (!PyTuple_Check(args)) return raise_cast_error(args, "tuple"), -1;
  // An empty tuple is the usual keyword-only call, so nothing is deferred.
  if (PyTuple_GET_SIZE(args) == 0) return 0;
  Ref init = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), Name::dunder_init));
  if (!init) return -1;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  // `__init__` was read from the type and is therefore unbound, so `self` has to lead the
  // arguments: for (a, b), n is 2 and the call gets the three items (self, a, b).
  Ref full = Ref::steal(PyTuple_New(n + 1));
  if (!full) return -1;
  PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(self));
  // `PyTuple_SET_ITEM` takes over a reference, so each borrowed item needs a new one of its own.
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  if (kwargs && !PyDict_Check(kwargs)) return raise_cast_error(kwargs, "dict"), -1;
  Ref r = Ref::steal(PyObject_Call(init.get(), full.get(), kwargs));
  // An exception from the Python `__init__` is the expected outcome and goes to the caller
  // unchanged.
  if (!r) return -1;
  // A normal return is the error case. The tail holds a non-ASCII dash, which a `PyErr_Format`
  // format string may not contain, so it is decoded into a str first and passed through `%U`.
  Ref tail = Ref::steal(PyUnicode_FromString(msg::kPositionalInitReturned));
  if (tail) PyErr_Format(PyExc_RuntimeError, "%s%U", label, tail.get());
  return -1;
}

int pop_kw(PyObject* kwargs, PyObject* key, Ref& out) noexcept {
  PyObject* v = nullptr;
  int r = PyDict_GetItemRef(kwargs, key, &v);
  if (r <= 0) return r;
  // The reference is owned before the deletion, so the value outlives its dict entry; `out`
  // changes only once the key is really gone.
  Ref value = Ref::steal(v);
  if (PyDict_DelItem(kwargs, key) < 0) return -1;
  out = std::move(value);
  return 1;
}

int pop_option(PyObject* kwargs, Name name, bool none_is_absent, Ref& out) noexcept {
  PyObject* key = interned(name);
  if (!key || pop_kw(kwargs, key, out) < 0) return -1;
  // The key has left `kwargs` by now even when its None counts as absent, so `sealed=None` does
  // not turn up later among the unexpected keywords.
  if (none_is_absent && out.get() == Py_None) out.reset();
  return 0;
}

int refuse_tree_walking_inferential(PyObject* inst, PyObject* key, PyObject* value) noexcept {
  // Scalars pass at once, without the two marker tests below.
  if (typing::value_spec::is_scalar_value(value)) return 0;
  int inferential = markers::is_inferential(value);
  // 0 (not inferential, so allowed) and -1 (the test failed) both fit this function's own result
  // and are returned as they are. The next test does the same for an inferential value that needs
  // no tree.
  if (inferential <= 0) return inferential;
  int needs = markers::inferential_needs_topo(value);
  if (needs <= 0) return needs;
  record_inferential_sym_false_err(inst, key);
  return -1;
}

int refuse_tree_walking_inferentials(PyObject* inst, PyObject* values) noexcept {
  typing::schema::DictWalk walk(values);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    if (refuse_tree_walking_inferential(inst, key.get(), value.get()) < 0) return -1;
  }
  // The walk ends with 0 after the last entry and -1 on an error, which is exactly the result owed
  // here.
  return more;
}

PyObject* record_inferential_sym_false_err(PyObject* inst, PyObject* key) noexcept {
  Ref cls = Ref::steal(class_name(inst));
  // A key need not be a str, so its `str()` goes into the `%U` format. When `cls` is null the
  // conversion is skipped, which keeps the first error in place.
  Ref text = Ref::steal(cls ? PyObject_Str(key) : nullptr);
  if (!text) return nullptr;
  Ref message = Ref::steal(PyUnicode_FromFormat(msg::kInferentialNeedsTopo, text.get(), cls.get()));
  return message ? raise_symbolic_mode(message.get()) : nullptr;
}

namespace {

using FunctionRow = PyMethodDef (*)() noexcept;

// The order here is the order in which the functions are added to the module. Each row is a
// function that returns its definition, called when `register_module` fills its table.
constexpr FunctionRow kFunctions[] = {
    ObjectBridgeCell::method_def,
    repr_fast::render_def,
    storage::inline_fields_def,
    storage::clone_inline_shallow_def,
    storage::clone_construct_def,
    storage::set_item_no_check_def,
    record_adopt::materialize_def,
    record::init_node_state_def,
    record::inline_fields_def,
    record_adopt::is_materialized_def,
    record_adopt::adopt_children_def,
    record_adopt::repath_children_def,
    record::node_read_def,
    topology::setparent_def,
    topology::setpath_def,
    topology::setorigin_def,
    topology::seal_def,
    ctor_meta::candidate_fields_def,
    ctor_meta::wrap_fields_def,
    serde::to_json_def,
    serde::to_json_open_def,
    serde::all_plain_def,
    record::construct_def,
    storage::is_inline_def,
    topology::probe_get_def,
    topology::probe_set_def,
};
constexpr size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);
// Adding or removing a row means changing this number too.
static_assert(kFunctionCount == 26);

}  // namespace

int register_module(PyObject* module) noexcept {
  // Static because its address is handed out below and must stay valid after this call. The
  // initialisers go by position, so they have to follow the field order of `ObjectKind`.
  static constexpr ObjectKind kKind{sym_object::native_parent, sym_object::native_path, object::require_topo,
                                    topology::held_parent, sym_object::node_state,
                                    topology::walked_fields, sym_object::peek_fields, sym_object::peek_parent,
                                    record_adopt::symbolic_children};
  offer_object_kind(&kKind);
  offer_kernel_slots();
  offer_json_roads();
  if (sym_object::add_to(module) < 0 || ctor_meta::add_to(module) < 0 || record_meta::add_to(module) < 0 ||
      field_read::add_getter_to(module) < 0) {
    return -1;
  }
  // The extra zeroed row is the sentinel at which `PyModule_AddFunctions` stops. The table is
  // static because the function objects made from it keep pointers to its rows.
  static PyMethodDef methods[kFunctionCount + 1] = {};
  // Only the first call fills the table. A later one finds the first name set and reuses the rows,
  // which existing function objects may still point to.
  if (!methods[0].ml_name) {
    for (size_t i = 0; i < kFunctionCount; ++i) {
      methods[i] = kFunctions[i]();
    }
  }
  return PyModule_AddFunctions(module, methods);
}

}  // namespace vn::symbolic::object
