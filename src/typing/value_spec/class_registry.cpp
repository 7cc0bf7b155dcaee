// The registry of the native value-spec classes and the instance of the
// class matching an engine.
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../set_once.hpp"
#include "base.hpp"
#include "messages.hpp"

namespace vn::typing::value_spec {

namespace {
// One slot per SpecClassId, indexed by the enum's integer value, with Count as the array size. A
// slot reads as null until its class has been offered, so readers of the table must handle null.
SetOnceObj g_classes[static_cast<int>(SpecClassId::Count)];
}

// The type arrives borrowed; Ref::borrow takes a reference of the table's own, so the caller keeps
// its reference.
void offer_spec_class(SpecClassId id, PyTypeObject* type) noexcept {
  g_classes[static_cast<int>(id)].offer(Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

PyTypeObject* spec_class(SpecClassId id) noexcept {
  return reinterpret_cast<PyTypeObject*>(g_classes[static_cast<int>(id)].get());
}

// The tag settles the class except for Number and Callable, where one kind serves two classes and
// a flag decides: a Number with is_float false is Int. SpecBase is returned only for a tag that no
// case matches.
SpecClassId class_id_for_kind(const SpecKind& kind) noexcept {
  switch (kind.tag()) {
    case KindTag::Bool: return SpecClassId::Bool;
    case KindTag::Str: return SpecClassId::Str;
    case KindTag::Number:
      return kind.get_if<kind::Number>()->is_float ? SpecClassId::Float : SpecClassId::Int;
    case KindTag::Enum: return SpecClassId::Enum;
    case KindTag::Any: return SpecClassId::Any;
    case KindTag::List: return SpecClassId::List;
    case KindTag::Tuple: return SpecClassId::Tuple;
    case KindTag::Union: return SpecClassId::Union;
    case KindTag::Object: return SpecClassId::Object;
    case KindTag::Type: return SpecClassId::Type;
    case KindTag::Dict: return SpecClassId::Dict;
    case KindTag::Callable:
      return kind.get_if<kind::Callable>()->is_functor ? SpecClassId::Functor : SpecClassId::Callable;
  }
  return SpecClassId::SpecBase;
}

PyObject* spec_new_for_kind(SpecEngine&& e) noexcept {
  // The class is looked up before the engine is moved from, because the lookup reads e.kind.
  PyTypeObject* type = spec_class(class_id_for_kind(e.kind));
  if (!type) {
    // Takes the engine over so that it is consumed on this path too; the caller's `e` is moved
    // from whether or not the call succeeds.
    SpecEngine released(std::move(e));
    return internal_error(msg::kClassNotRegistered);
  }
  return reinterpret_cast<PyObject*>(spec_alloc(type, std::move(e)));
}

VN_HOT bool is_native_spec(PyObject* obj) noexcept { return is_spec_instance(obj, SpecClassId::SpecBase); }

VN_HOT bool is_spec_instance(PyObject* obj, SpecClassId id) noexcept {
  PyTypeObject* t = spec_class(id);
  // An unregistered class gives false without setting an error. Instances of subclasses match too,
  // which is what lets is_native_spec test against SpecBase alone.
  return t && PyObject_TypeCheck(obj, t);
}

}  // namespace vn::typing::value_spec
