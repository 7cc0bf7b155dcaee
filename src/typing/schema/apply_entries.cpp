// The Python entries of the schema apply: apply, validate, the open-plan
// introspection and the funnel probes.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../topology/keypath.hpp"
#include "apply.hpp"
#include "apply_messages.hpp"
#include "entries.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// apply(dict_obj, allow_partial=False, child_transform=None, root_path=None,
//       respect_raw_storage=None, inplace=True)

struct ApplyArgs {
  PyObject* dict_obj;
  PyObject* allow_partial;
  PyObject* child_transform;
  PyObject* root_path;
  PyObject* respect_raw_storage;
  PyObject* inplace;
};
constexpr Arg<ApplyArgs> kApplyArgs[] = {
    {{"dict_obj", true}, &ApplyArgs::dict_obj},
    {{"allow_partial", false, "False"}, &ApplyArgs::allow_partial},
    {{"child_transform", false, "None", true}, &ApplyArgs::child_transform},
    {{"root_path", false, "None", true}, &ApplyArgs::root_path},
    {{"respect_raw_storage", false, "None", true}, &ApplyArgs::respect_raw_storage},
    {{"inplace", false, "True"}, &ApplyArgs::inplace},
};
constexpr Entry<ApplyArgs> kApply{"Schema.apply", kApplyArgs, 6};

// Turns the parsed arguments into an ApplyRequest and hands it to apply_schema, whose result is
// returned unchanged, null included. Every argument check comes before the entry guard is built,
// so a bad argument never reaches the schema.
PyObject* apply(PyObject* self, ApplyArgs& a) {
  ApplyRequest req;
  req.child_transform = a.child_transform;
  req.root_path = a.root_path;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &req.allow_partial) ||
      !opt_bool_arg("inplace", a.inplace, &req.inplace))
    return nullptr;
  // A null argument leaves the request's own default in place. A given one is stored as a number,
  // False as 0 and True as 1, and a negative result means the conversion failed.
  if (a.respect_raw_storage) {
    int b = strict_bool_arg("respect_raw_storage", a.respect_raw_storage);
    if (b < 0) return nullptr;
    req.respect_raw_storage = static_cast<int8_t>(b);
  }
  // Scoped object: it has to be built before apply_schema and stay alive until that call has
  // returned.
  made_check::ApplyEntry entry(self);
  return apply_schema(self, a.dict_obj, req);
}

// validate(dict_obj, allow_partial=False, root_path=None)

struct ValidateArgs {
  PyObject* dict_obj;
  PyObject* allow_partial;
  PyObject* root_path;
};
constexpr Arg<ValidateArgs> kValidateArgs[] = {
    {{"dict_obj", true}, &ValidateArgs::dict_obj},
    {{"allow_partial", false, "False"}, &ValidateArgs::allow_partial},
    {{"root_path", false, "None", true}, &ValidateArgs::root_path},
};
constexpr Entry<ValidateArgs> kValidate{"Schema.validate", kValidateArgs, 3};

// Runs the same apply_schema on a deep copy and throws the result away, so the transforms and
// filled defaults land in the copy and the caller's dict keeps its contents. Only success or the
// raised error gets out.
PyObject* validate(PyObject* self, ValidateArgs& a) {
  ApplyRequest req;
  req.root_path = a.root_path;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &req.allow_partial)) return nullptr;
  Ref copy_mod = Ref::steal(PyImport_ImportModule("copy"));
  PyObject* name = interned(Name::deepcopy);
  if (!copy_mod || !name) return nullptr;
  // Copying can run Python code of the values, such as `__deepcopy__`, and its errors reach the
  // caller as they are. It happens before the entry guard is built, which therefore covers the
  // apply alone.
  Ref copy = Ref::steal(PyObject_CallMethodOneArg(copy_mod.get(), name, a.dict_obj));
  if (!copy) return nullptr;
  made_check::ApplyEntry entry(self);
  Ref applied = Ref::steal(apply_schema(self, copy.get(), req));
  if (!applied) return nullptr;
  Py_RETURN_NONE;
}

// _open_plan_info()

constexpr Entry<NoArgs> kOpenPlanInfo{"Schema._open_plan_info"};

// Answers None for an all-constant schema, for one with several non-constant keys, and for one
// whose single non-constant key has a regex or is not exactly of the bridge's str key class.
PyObject* open_plan_info(PyObject* self, NoArgs&) {
  MetaPtr m = Schema::cast(self)->meta();
  if (!m) return internal_error(msg::kNoCaches);
  // A plain pointer into the snapshot: `m` must outlive every use of `plan`, since a recompute may
  // swap the schema's cell to another snapshot.
  const OpenSchemaPlan* plan = m->open_plan.get();
  if (!plan) Py_RETURN_NONE;
  Ref keys = Ref::steal(PyList_New(0));
  Ref inits = Ref::steal(PyList_New(0));
  if (!keys || !inits) return nullptr;
  // const_fields and const_init run in parallel. With constants a (init on) and b (init off) ahead
  // of the wildcard, the result has const_keys [a, b], const_init [True, False] and wildcard_pos
  // 2, the number of constants met before it.
  for (size_t i = 0; i < plan->const_fields.size(); ++i) {
    FieldMetaPtr f = field_meta_for(plan->const_fields[i].get());
    if (!f || PyList_Append(keys.get(), f->key.get()) < 0) return nullptr;
    if (PyList_Append(inits.get(), plan->const_init[i] ? Py_True : Py_False) < 0) return nullptr;
  }
  // The O codes take their own references, so both lists may still be released by their Refs on
  // return.
  return Py_BuildValue("{sOsOsOsn}", "const_keys", keys.get(), "const_init", inits.get(), "wildcard_init",
                       plan->wildcard_init ? Py_True : Py_False, "wildcard_pos",
                       static_cast<Py_ssize_t>(plan->wildcard_pos));
}

}  // namespace

namespace entries {

PyMethodDef kApplyMethods[] = {
    method_def<ApplyArgs, kApply, apply, Reader>("apply", 0, "$self",
                                                 "Validate and transform a dict against the schema."),
    method_def<ValidateArgs, kValidate, validate, Reader>("validate", 0, "$self",
                                                          "Validate a deep copy of a dict; return None."),
    method_def<NoArgs, kOpenPlanInfo, open_plan_info, Reader>("_open_plan_info", 0, "$self",
                                                              "The open-schema plan, or None."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
