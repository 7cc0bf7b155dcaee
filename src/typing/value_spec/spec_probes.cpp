// The leaf, candidate, scalar and container-fill probes over one spec.
#include "spec_probes.hpp"

#include "../../hold.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "base.hpp"
#include "leaf_probes.hpp"

namespace vn::typing::value_spec {

namespace {

namespace vs = value_spec;

// Runs reader(engine) under a short shared hold of a native spec; `fallback`
// for any other object. -1 on a hold conflict.
template <class Reader>
int read_native(PyObject* spec, int fallback, Reader&& reader) noexcept {
  // The reader's own result is passed on unchanged, so a reader that returns -1 looks the same to
  // the caller as a hold conflict.
  if (!vs::is_native_spec(spec)) return fallback;
  vs::SpecObject* s = vs::as_spec(spec);
  // The hold ends when this function returns, so a reader must take its own reference to whatever
  // it wants to keep, as the callers do with Ref::borrow.
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  return reader(s->engine);
}

// The object, container and checked-leaf probes share this test: a frozen spec or one with a
// transform does more than check the value's class.
bool plain(const vs::SpecEngine& e) noexcept { return !e.frozen && !e.transform; }

// A Str with a pattern, a bounded number or an Enum: kinds whose value
// checks run after the exact-class test.
bool has_value_checks(const vs::SpecKind& k) noexcept {
  switch (k.tag()) {
    // Only a pattern counts: a Str with a regex gives true, a Str without one gives false.
    case vs::KindTag::Str: return static_cast<bool>(k.get_if<vs::kind::Str>()->regex);
    case vs::KindTag::Number: {
      const vs::kind::Number& n = *k.get_if<vs::kind::Number>();
      // One bound is enough, so a number with just `min_value` set already has checks to run.
      return n.min_value || n.max_value;
    }
    case vs::KindTag::Enum: return true;
    default: return false;
  }
}

// Every element field's `value` passes proven_scalar_leaf (first failure stops).
int tuple_elements_scalar(PyObject* elements) noexcept {
  if (!elements) return 1;
  if (!PyList_Check(elements)) return 0;  // not proven
  // The size is read again on each turn and items are taken as strong references, because the
  // attribute lookups below can run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i) {
    Ref field = Ref::steal(PyList_GetItemRef(elements, i));
    if (!field) return -1;
    Ref spec = Ref::steal(get_attr(field.get(), Name::value));
    if (!spec) return -1;
    int r = proven_scalar_leaf(spec.get());
    // Both 0 (not proven) and -1 (error) end the walk: results 1, 1, 0 for three elements give 0
    // for the tuple.
    if (r <= 0) return r;
  }
  return 1;
}

}  // namespace

int checked_leaf_type(PyObject* spec, Ref& out) noexcept {
  // Cleared first, so a caller never sees a class left over from an earlier probe.
  out.reset();
  if (vs::is_native_spec(spec)) {
    return read_native(spec, 0, [&](const vs::SpecEngine& e) {
      // A Number with `min_value` set yields its value type, while an unbounded one leaves `out`
      // empty because it has no further checks to run.
      if (plain(e) && e.value_type && has_value_checks(e.kind) &&
          is_primitive_value_type(e.value_type.get()))
        out = Ref::borrow(e.value_type.get());
      return 0;
    });
  }
  // Other objects can offer the class through an attribute; a missing attribute and None both
  // leave `out` empty.
  if (has_attr(spec, Name::_checked_leaf_type, &out) < 0) return -1;
  if (out.get() == Py_None) out.reset();
  return 0;
}

int is_object_candidate(PyObject* spec, Ref& out) noexcept {
  out.reset();
  return read_native(spec, 0, [&](const vs::SpecEngine& e) {
    // The value type is tested with PyType_Check because `out` promises a class. The return value
    // reports only errors; the answer itself is in `out`.
    if (e.kind.tag() == vs::KindTag::Object && plain(e) && e.value_type &&
        PyType_Check(e.value_type.get()))
      out = Ref::borrow(e.value_type.get());
    return 0;
  });
}

VN_HOT int is_container_candidate(PyObject* spec) noexcept {
  return read_native(spec, 0, [](const vs::SpecEngine& e) {
    vs::KindTag t = e.kind.tag();
    return static_cast<int>(plain(e) && (t == vs::KindTag::List || t == vs::KindTag::Tuple ||
                                         t == vs::KindTag::Dict));
  });
}

int frozen_rule_holds(PyObject* spec) noexcept {
  if (!vs::is_native_spec(spec)) {
    Ref flag;
    int has = has_attr(spec, Name::frozen, &flag);
    // The truth test can run Python code and fail, in which case its -1 is returned as is.
    return has <= 0 ? has : PyObject_IsTrue(flag.get());
  }
  return read_native(spec, 0, [](const vs::SpecEngine& e) {
    if (!e.frozen) return 0;
    const TypingBridge* br = bridge();
    // Compared by identity: a spec that is frozen while its default is still the placeholder gives
    // 0.
    return br ? static_cast<int>(e.default_value.get() != br->frozen_placeholder()) : -1;
  });
}

int proven_scalar_leaf(PyObject* spec) noexcept {
  Ref t;
  if (spec_exact_leaf_type(spec, t) < 0) return -1;
  // Null when the spec has no exact leaf type, which matches none of the classes below and gives
  // 0.
  PyObject* c = t.get();
  return c == reinterpret_cast<PyObject*>(&PyLong_Type) ||
         c == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
         c == reinterpret_cast<PyObject*>(&PyFloat_Type) ||
         c == reinterpret_cast<PyObject*>(&PyBool_Type) ||
         c == reinterpret_cast<PyObject*>(&PyBytes_Type) ||
         c == reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
}

int container_fill_info(PyObject* spec, FillInfo& out) noexcept {
  out = FillInfo{};
  // The payload objects are taken under the hold; the element probes run
  // after it is released.
  Ref element;
  // An object that is not a native spec skips the reader and keeps FillKind::None, which returns
  // below with `scalar_elements` false.
  int r = read_native(spec, 0, [&](const vs::SpecEngine& e) {
    switch (e.kind.tag()) {
      case vs::KindTag::List:
        out.kind = FillKind::ListOrDict;
        element = Ref::borrow(e.kind.get_if<vs::kind::List>()->element_spec.get());
        break;
      case vs::KindTag::Dict:
        out.kind = FillKind::ListOrDict;
        element = Ref::borrow(e.kind.get_if<vs::kind::Dict>()->open_str_value_spec.get());
        break;
      case vs::KindTag::Tuple:
        out.kind = FillKind::Tuple;
        element = Ref::borrow(e.kind.get_if<vs::kind::Tuple>()->elements.get());
        break;
      default: break;
    }
    return 0;
  });
  if (r < 0) return -1;
  if (out.kind == FillKind::None) return 0;
  if (out.kind == FillKind::Tuple) {
    // A missing element list counts as proven for a tuple, whereas a List or Dict without an
    // element spec counts as not proven.
    r = tuple_elements_scalar(element.get());
  } else {
    r = element ? proven_scalar_leaf(element.get()) : 0;
  }
  if (r < 0) return -1;
  // Only a definite 1 sets the flag: a List whose element spec is an exact int leaf gives
  // ListOrDict with true.
  out.scalar_elements = r == 1;
  return 0;
}

}  // namespace vn::typing::value_spec
