// The class frame shared by the native value-spec classes.
#include "class_common.hpp"

#include <cstring>
#include <utility>

#include "../../args.hpp"
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "class_messages.hpp"
#include "messages.hpp"

namespace vn::typing::value_spec {

HoldCounter& spec_hold(PyObject* self) noexcept { return as_spec(self)->hold; }

bool tri_arg(const char* name, PyObject* value, TriState* out) noexcept {
  if (!value || value == Py_None) {
    *out = TriState::Unset;
    return true;
  }
  int b = strict_bool_arg(name, value);
  if (b < 0) return false;
  *out = tri_from_bool(b != 0);
  return true;
}

std::optional<SpecCommon> convert_common(const CommonIn& in, bool noneable) noexcept {
  SpecCommon c;
  if (in.default_value) {
    c.default_value = Ref::borrow(in.default_value);
  } else {
    const TypingBridge* br = bridge();
    if (!br) return std::nullopt;
    c.default_value = Ref::borrow(br->missing_value());
  }
  c.default_factory = Ref::borrow(absent_if_none(in.default_factory));
  c.transform = Ref::borrow(absent_if_none(in.transform));
  c.is_noneable = noneable;
  if (!opt_bool_arg("is_noneable", in.is_noneable, &c.is_noneable)) return std::nullopt;
  if (!opt_bool_arg("frozen", in.frozen, &c.frozen)) return std::nullopt;
  if (!tri_arg("strict", in.strict, &c.strict)) return std::nullopt;
  return c;
}

PyObject* wrap_engine(PyTypeObject* type, std::optional<SpecEngine> e) noexcept {
  if (!e) return nullptr;
  return reinterpret_cast<PyObject*>(spec_alloc(type, std::move(*e)));
}

PyObject* wrap_engine(SpecClassId id, std::optional<SpecEngine> e) noexcept {
  if (!e) return nullptr;
  PyTypeObject* type = spec_class(id);
  if (!type) {
    SpecEngine dropped(std::move(*e));
    return internal_error(msg::kClassNotRegistered);
  }
  return wrap_engine(type, std::move(e));
}

int set_serialization_key(PyTypeObject* type, const char* key) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(key));
  return text ? set_class_attr(type, "__serialization_key__", text.get()) : -1;
}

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
