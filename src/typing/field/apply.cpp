// Field.apply: the value spec, then the per-field transform, then the
// validator. Also the missing-value walk over defaults and the validator probe.
#include <type_traits>
#include <vector>

#include "../../errors.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../topology/keypath.hpp"
#include "../root.hpp"
#include "../value_spec/engine/helpers.hpp"
#include "internal.hpp"

namespace vn::typing::field {

namespace {

using namespace detail;

// value_spec.apply(value, allow_partial=, child_transform=, root_path=, inplace=).
PyObject* spec_apply(PyObject* spec, PyObject* value, const ApplyArgs& a) noexcept {
  PyObject* name = interned(Name::apply);
  PyObject* kwnames = names_tuple<Name::allow_partial, Name::child_transform, Name::root_path, Name::inplace>();
  if (!name || !kwnames) return nullptr;
  PyObject* args[] = {spec, value, a.allow_partial ? Py_True : Py_False, borrowed_or_none(a.transform_fn),
                      borrowed_or_none(a.root_path), a.inplace ? Py_True : Py_False};
  made_check::Child child(spec);
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// The transform's path: root_path when given and truthy, else a new empty path.
PyObject* transform_path(PyObject* root_path) noexcept {
  if (root_path) {
    int truth = PyObject_IsTrue(root_path);
    if (truth < 0) return nullptr;
    if (truth) return Py_NewRef(root_path);
  }
  return topology::root_key_path();
}

// Re-raises the pending validator error as its own class with the message
// "{str(error)} (path={str(root_path) or ''})".
void rethrow_on_path(PyObject* root_path) noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref path = Ref::steal(root_path ? PyObject_Str(root_path) : PyUnicode_FromString(""));
  if (!path) return;  // the failure to render the path stands instead
  PyErr_SetRaisedException(exc.release());
  value_spec::wrap_transform_error(path.get());
}

// Re-raises the pending validator error with the path `path` builds; a
// failure to build it stands instead.
void rethrow_on_lazy_path(const LazyPath& path) noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref built = Ref::steal(path.build(path.arg));
  if (!built) return;
  PyErr_SetRaisedException(exc.release());
  rethrow_on_path(built.get());
}

// The validator on the final value; a missing value skips it, and so does
// the check of a value made already. Inlined into Field.apply, whose every
// call runs it. `Path` is the root path, or a LazyPath.
template <class Path>
[[gnu::always_inline]] inline int validator_step(PyObject* field, PyObject* value, const Path& root_path) noexcept {
  if (made_check::active()) return 0;
  Ref validator;
  {
    SharedHold h(hold_of(field), HoldPolicy::Internal);
    if (!h) return -1;
    validator = Ref::borrow(state_of(field).validator.get());
  }
  if (validator.get() == Py_None) return 0;
  int missing = is_missing(value);
  if (missing != 0) return missing < 0 ? -1 : 0;
  Ref r = Ref::steal(PyObject_CallOneArg(validator.get(), value));
  if (r) return 0;
  if constexpr (std::is_same_v<Path, LazyPath>) {
    rethrow_on_lazy_path(root_path);
  } else {
    rethrow_on_path(root_path);
  }
  return -1;
}

// One level of the missing-value walk: counted against the recursion limit,
// and a container already on the current path is not entered again.
class Walk {
 public:
  int carries(PyObject* value) noexcept {
    int missing = is_missing(value);
    if (missing != 0) return missing;
    bool is_dict = PyDict_Check(value);
    if (!is_dict && !PyList_Check(value) && !PyTuple_Check(value)) return 0;
    for (PyObject* seen : path_) {
      if (seen == value) return 0;
    }
    if (Py_EnterRecursiveCall(" while looking for missing values in a default")) return -1;
    int r = enter(value, is_dict);
    Py_LeaveRecursiveCall();
    return r;
  }

 private:
  int enter(PyObject* value, bool is_dict) noexcept {
    if (!try_push_back(path_, value)) return -1;
    int r = is_dict ? dict_values(value) : PyList_Check(value) ? list_items(value) : tuple_items(value);
    path_.pop_back();
    return r;
  }
  // A snapshot of the values: user code run by the tests may change the dict.
  int dict_values(PyObject* d) noexcept {
    Ref values = Ref::steal(PyDict_Values(d));
    return values ? list_items(values.get()) : -1;
  }
  int list_items(PyObject* list) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::steal(PyList_GetItemRef(list, i));
      if (!item) return -1;
      int r = carries(item.get());
      if (r != 0) return r;
    }
    return 0;
  }
  int tuple_items(PyObject* tuple) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
      int r = carries(PyTuple_GET_ITEM(tuple, i));
      if (r != 0) return r;
    }
    return 0;
  }
  std::vector<PyObject*> path_;
};

}  // namespace

int run_validator(PyObject* field, PyObject* value, PyObject* root_path) noexcept {
  return validator_step(field, value, root_path);
}

int run_element_validator(PyObject* field, PyObject* value, const LazyPath& path) noexcept {
  // The walk's child call names the field, and the field's apply entry takes it up.
  made_check::Child child(field);
  made_check::ApplyEntry entry(field);
  return validator_step(field, value, path);
}

PyObject* apply(PyObject* field, PyObject* value, const ApplyArgs& a) noexcept {
  Ref spec = Ref::steal(value_spec_of(field));
  if (!spec) return nullptr;
  Ref v = Ref::steal(spec_apply(spec.get(), value, a));
  if (!v) return nullptr;
  if (a.transform_fn) {
    Ref path = Ref::steal(transform_path(a.root_path));
    if (!path) return nullptr;
    PyObject* args[] = {path.get(), field, v.get()};
    v = Ref::steal(PyObject_Vectorcall(a.transform_fn, args, 3, nullptr));
    if (!v) return nullptr;
  }
  return validator_step(field, v.get(), a.root_path) < 0 ? nullptr : v.release();
}

int default_carries_missing(PyObject* value) noexcept { return Walk().carries(value); }

int field_has_validator(PyObject* field) noexcept {
  if (is_field(field)) {
    // What the `validator` getter answers, read in place: no Python code
    // runs between the test and the read.
    Hold h(hold_of(field), HoldMode::Light, HoldPolicy::Receiver);
    return h ? state_of(field).validator.get() != Py_None : -1;
  }
  Ref v = Ref::steal(get_attr(field, Name::validator));
  return v ? v.get() != Py_None : -1;
}

int element_validator_lookup(PyObject* field) noexcept {
  if (!field) return 0;
  if (is_field(field)) return field_has_validator(field);
  Ref v;
  int has = has_attr(field, Name::validator, &v);
  return has <= 0 ? has : v.get() != Py_None;
}

namespace detail {

PyObject* apply_entry(PyObject* self, ApplyEntryArgs& e) {
  ApplyArgs a;
  a.transform_fn = e.transform_fn;
  a.root_path = e.root_path;
  if (!opt_bool_arg("allow_partial", e.allow_partial, &a.allow_partial) ||
      !opt_bool_arg("inplace", e.inplace, &a.inplace)) {
    return nullptr;
  }
  made_check::ApplyEntry entry(self);
  return apply(self, e.value, a);
}

}  // namespace detail

}  // namespace vn::typing::field
