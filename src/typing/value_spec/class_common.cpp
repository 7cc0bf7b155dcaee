// The class frame shared by the native value-spec classes.
#include "class_common.hpp"

#include <utility>

#include "../../args.hpp"
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "class_messages.hpp"
#include "messages.hpp"

namespace vn::typing::value_spec {

// Holds the steps the spec classes share between parsed arguments and a finished object.
// convert_common turns raw option pointers into an owning SpecCommon, a kind's builder makes an
// engine from it, and wrap_engine moves that engine into a spec object, passing an earlier failure
// through as nullptr.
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
    // Only a null pointer means "no default"; None passed by the caller is kept as the default
    // value.
    c.default_value = Ref::borrow(in.default_value);
  } else {
    const TypingBridge* br = bridge();
    if (!br) return std::nullopt;
    c.default_value = Ref::borrow(br->missing_value());
  }
  c.default_factory = Ref::borrow(absent_if_none(in.default_factory));
  c.transform = Ref::borrow(absent_if_none(in.transform));
  // Must come before the parse below, which may overwrite it; the other way round, the class's
  // preset would erase an explicit argument.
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
    // Takes over the engine so that its references are released on leaving this block.
    SpecEngine dropped(std::move(*e));
    return internal_error(msg::kClassNotRegistered);
  }
  return wrap_engine(type, std::move(e));
}

int set_serialization_key(PyTypeObject* type, const char* key) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(key));
  return text ? set_class_attr(type, "__serialization_key__", text.get()) : -1;
}

}  // namespace vn::typing::value_spec
