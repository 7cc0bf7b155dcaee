// The Python entries on a spec object (after argument parsing): the call of
// the pipeline (apply, _apply, _validate and __call__, each under its hold)
// and the clone (the copy family of class_common.hpp: __copy__,
// __deepcopy__ and skip_user_transform).
#include <cstring>
#include <utility>

#include "../../../errors.hpp"
#include "../../../made_check.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../base.hpp"
#include "../class_common.hpp"
#include "../messages.hpp"
#include "../util.hpp"
#include "kind_apply.hpp"
#include "pipeline.hpp"

namespace vn::typing::value_spec {

namespace {

// Applies the whole pipeline with the default options of __call__.
PyObject* apply_default(const SpecEngine& e, PyObject* self, PyObject* value) noexcept {
  return e.apply(self, value, ApplyOptions{});
}

PyObject* call_leaf(const SpecEngine& e, PyObject* self, PyObject* args) noexcept {
  if (PyTuple_GET_SIZE(args) == 0) {
    if (e.default_factory) {
      // What materialize_default(False) gives: the factory's value, applied.
      Ref made = Ref::steal(PyObject_CallNoArgs(e.default_factory.get()));
      return made ? apply_default(e, self, made.get()) : nullptr;
    }
    int missing = is_missing(e.default_value.get());
    if (missing < 0) return nullptr;
    // Handed out as a fill hands it out: a mutable default is a copy, so
    // nothing done to what the call returns reaches the spec's own.
    if (!missing) return fill_value(self, e.default_value.get());
  }
  if (e.frozen) return e.default_value.new_ref();
  if (e.kind.tag() == KindTag::Enum) {
    Ref apply = Ref::steal(get_attr(self, Name::apply));
    return apply ? PyObject_Call(apply.get(), args, nullptr) : nullptr;
  }
  if (!e.value_type) return internal_error(msg::kCallWithoutValueType);
  Ref built = Ref::steal(PyObject_Call(e.value_type.get(), args, nullptr));
  return built ? apply_default(e, self, built.get()) : nullptr;
}

PyObject* raise_not_instantiable(const SpecEngine& e) noexcept {
  Ref text = Ref::steal(e.repr());
  if (text) PyErr_Format(PyExc_TypeError, msg::kCannotInstantiate, text.get());
  return nullptr;
}

}  // namespace

PyObject* spec_apply(PyObject* self, PyObject* value, ApplyOptions opts) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return nullptr;
  return s->engine.apply(self, value, opts);
}

PyObject* spec_apply_checks(PyObject* self, PyObject* value, ApplyOptions opts, bool made_already) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return nullptr;
  if (!made_already) return s->engine.apply_checks(value, opts);
  made_check::Scope check;
  return s->engine.apply_checks(value, opts);
}

PyObject* spec_apply_kind(PyObject* self, PyObject* value, ApplyOptions opts) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  Ref path = Ref::steal(root_path_str(opts.root_path));
  return path ? s->engine.apply_kind(value, opts, path.get()) : nullptr;
}

int spec_apply_entry(PyObject* self, PyObject* container, PyObject* key, ApplyOptions opts, Ref* out) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  return apply_kind_entry(s->engine, container, key, opts, out);
}

PyObject* spec_validate(PyObject* self, PyObject* path, PyObject* value) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  Ref text = Ref::steal(root_path_str(path));
  if (!text || s->engine.validate(value, text.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* spec_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  if (!PyTuple_Check(args)) return raise_arg_cast_error("args", args, "tuple");
  if (kwargs == Py_None) kwargs = nullptr;
  if (kwargs && !PyDict_Check(kwargs)) return raise_arg_cast_error("kwargs", kwargs, "dict");
  made_check::ApplyEntry entry(self);
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return nullptr;
  const SpecEngine& e = s->engine;
  switch (e.kind.tag()) {
    case KindTag::Any:
    case KindTag::Union:
    case KindTag::Callable:
      return raise_not_instantiable(e);
    case KindTag::Object: {
      Ref cls;
      if (e.value_type_obj(cls) < 0) return nullptr;
      if (!cls) return internal_error(msg::kObjectWithoutValueType);
      Ref built = Ref::steal(PyObject_Call(cls.get(), args, kwargs));
      return built ? apply_default(e, self, built.get()) : nullptr;
    }
    case KindTag::Type: {
      const kind::Type& t = *e.kind.get_if<kind::Type>();
      return t.forward_ref ? get_attr(t.forward_ref.get(), Name::cls) : t.t.new_ref();
    }
    case KindTag::Dict: {
      Ref built = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyDict_Type), args, kwargs));
      return built ? apply_default(e, self, built.get()) : nullptr;
    }
    default:
      return call_leaf(e, self, args);
  }
}

// --- the clone ---

PyObject* copy_spec(SpecClassId id, PyObject* self) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  return wrap_engine(id, s->engine.clone_shallow());
}

namespace {

// A memo hit must be of the method's own class.
PyObject* checked_hit(SpecClassId id, Ref hit) noexcept {
  PyTypeObject* type = spec_class(id);
  if (type && PyObject_TypeCheck(hit.get(), type)) return hit.release();
  const char* name = type ? type->tp_name : "SpecBase";
  const char* dot = std::strrchr(name, '.');
  return raise_cast_error(hit.get(), dot ? dot + 1 : name);
}

// Puts the deep engine into the copy under an exclusive hold; the engine it
// replaces is released after the hold.
int install_engine(PyObject* copy, SpecEngine&& deep) noexcept {
  SpecObject* c = as_spec(copy);
  SpecEngine old;
  ExclusiveHold hold(c->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  old = std::move(c->engine);
  c->engine = std::move(deep);
  return 0;
}

}  // namespace

PyObject* deepcopy_spec(SpecClassId id, PyObject* self, PyObject* memo) noexcept {
  if (PyObject* hit = deepcopy_memo_hit(memo, self)) return checked_hit(id, Ref::steal(hit));
  if (PyErr_Occurred()) return nullptr;
  SpecObject* s = as_spec(self);
  Ref copy;
  {
    SharedHold hold(s->hold, HoldPolicy::Internal);
    if (!hold) return nullptr;
    copy = Ref::steal(wrap_engine(id, s->engine.clone_shallow()));
  }
  if (!copy || deepcopy_memo_register(memo, self, copy.get()) < 0) return nullptr;
  std::optional<SpecEngine> deep;
  {
    SharedHold hold(s->hold, HoldPolicy::Internal);
    if (!hold) return nullptr;
    deep = s->engine.deep_clone(memo);
  }
  if (!deep || install_engine(copy.get(), std::move(*deep)) < 0) return nullptr;
  return copy.release();
}

PyObject* skip_transform_spec(SpecClassId id, PyObject* self) noexcept {
  SpecObject* s = as_spec(self);
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  if (!s->engine.transform) return Py_NewRef(self);
  SpecEngine e = s->engine.clone_shallow();
  e.transform.reset();
  return wrap_engine(id, std::move(e));
}

}  // namespace vn::typing::value_spec
