// ListKey: an integer list index in [min_value, max_value).
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../key_specs.hpp"
#include "messages.hpp"
#include "key_class.hpp"

namespace vn::typing::key_specs {

namespace {

// Keeps a half-open integer range and the routines that test, narrow, print, rebuild and compare
// it. Most routines copy the state into a Bounds through read, which drops its shared hold on
// return, and then work on the copy, so errors and text are built with no hold taken here. The
// match routine and the two property getters read the fields directly and rely on the Reader hold
// named in the class trait. The only write after construction is extend filling in a missing
// maximum, under an exclusive hold.
ListKeyObject* as_key(PyObject* o) noexcept { return reinterpret_cast<ListKeyObject*>(o); }
HoldCounter& hold_of(PyObject* o) noexcept { return key_hold<ListKeyObject>(o); }

struct Bounds {
  int64_t min_value = 0;
  std::optional<int64_t> max_value;
};

// The state, read under a shared hold; false when the hold fails (the
// error is set unless the policy is Silent).
bool read(PyObject* self, HoldPolicy policy, Bounds& out) noexcept {
  SharedHold h(hold_of(self), policy);
  if (!h) return false;
  ListKeyObject* k = as_key(self);
  out.min_value = k->min_value;
  out.max_value = k->has_max ? std::optional<int64_t>(k->max_value) : std::nullopt;
  return true;
}

// A blank instance of `type` (defined with the class below).
PyObject* alloc_key(PyTypeObject* type) noexcept;

PyObject* make(PyTypeObject* type, const Bounds& b) noexcept {
  PyObject* self = alloc_key(type);
  if (!self) return nullptr;
  ListKeyObject* k = as_key(self);
  k->min_value = b.min_value;
  k->has_max = b.max_value.has_value();
  // The 0 is only a filler when there is no maximum; has_max tells it from a real maximum of 0, so
  // readers must test the flag first.
  k->max_value = b.max_value.value_or(0);
  return self;
}

PyObject* render_bounds(const Bounds& b) noexcept {
  // max_text has to outlive the format call, which reads the UTF-8 buffer that this str owns.
  Ref max_text = Ref::steal(opt_int_text(b.max_value));
  if (!max_text) return nullptr;
  return PyUnicode_FromFormat(msg::kListKeyText, static_cast<long long>(b.min_value),
                              PyUnicode_AsUTF8(max_text.get()));
}

struct CtorArgs {
  PyObject* min_value;
  PyObject* max_value;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"min_value", false, "0"}, &CtorArgs::min_value},
                                       {{"max_value", false, "None", true}, &CtorArgs::max_value}};
constexpr Entry<CtorArgs> kNew{"ListKey.__new__", kCtorArgs, 2};

PyObject* construct(PyTypeObject* type, CtorArgs& a) {
  Bounds b;
  // A null pointer keeps the default from Bounds: minimum 0, no maximum.
  if (a.min_value && !arg_int64("min_value", a.min_value, b.min_value)) return nullptr;
  if (a.max_value) {
    int64_t max;
    if (!arg_int64("max_value", a.max_value, max)) return nullptr;
    // A negative maximum means no upper limit: ListKey(2, -1) accepts 2 and everything above that
    // fits in int64. Zero is kept, so ListKey(0, 0) accepts no index.
    if (max >= 0) b.max_value = max;
  }
  return make(type, b);
}
using Ctor = Constructor<CtorArgs, kNew, construct>;

PyObject* match(PyObject* self, KeyArg& a) {
  // Subclasses of int pass this test, so True is matched as 1. Other types answer False without an
  // error.
  if (!PyLong_Check(a.key)) Py_RETURN_FALSE;
  int64_t key;
  // An int that does not convert to int64 fails the call instead of answering False.
  if (!to_int64(a.key, key)) return nullptr;
  ListKeyObject* k = as_key(self);
  // With the range [2, 5), the keys 2 and 4 match but 5 does not.
  return PyBool_FromLong(k->min_value <= key && (!k->has_max || key < k->max_value));
}

// Checks in order: class, minimum, then the maximum fill-in or refusal.
PyObject* extend(PyObject* self, BaseArg& a) {
  // extend_reject returns -1 with the error set; the comma operator drops that value so the method
  // returns nullptr.
  if (!is_list_key(a.base)) return extend_reject(PyExc_TypeError, self, a.base, msg::kIncompatibleType), nullptr;
  Bounds mine, base;
  // Each read ends its hold before the next step, so a key can extend itself and the exclusive
  // hold below does not meet a shared one taken here.
  if (!read(self, HoldPolicy::Internal, mine) || !read(a.base, HoldPolicy::Internal, base)) return nullptr;
  // A smaller minimum would accept indices the base refuses: a minimum of 1 against a base minimum
  // of 3 would let in 1 and 2.
  if (mine.min_value < base.min_value) {
    return extend_reject(PyExc_TypeError, self, a.base, msg::kMinSmaller), nullptr;
  }
  // A base without a maximum sets no limit. Against a base [0, 5), a receiver with minimum 2 and
  // no maximum becomes [2, 5) in place, while [2, 8) is refused because 8 > 5.
  if (base.max_value) {
    if (!mine.max_value) {
      // Both fields change under one exclusive hold, so a reader that takes a shared hold cannot
      // see the flag without its value.
      ExclusiveHold h(hold_of(self), HoldPolicy::Internal);
      if (!h) return nullptr;
      as_key(self)->max_value = *base.max_value;
      as_key(self)->has_max = true;
    } else if (*mine.max_value > *base.max_value) {
      return extend_reject(PyExc_TypeError, self, a.base, msg::kMaxGreater), nullptr;
    }
  }
  return Py_NewRef(self);
}

PyObject* render(PyObject* self) {
  Bounds b;
  return read(self, HoldPolicy::Receiver, b) ? render_bounds(b) : nullptr;
}

int json_entries(PyObject* self, PyObject* d) noexcept {
  Bounds b;
  if (!read(self, HoldPolicy::Receiver, b)) return -1;
  if (set_int_entry(d, "min_value", b.min_value) < 0) return -1;
  // A missing maximum is left out of the dict, and from_json reads the absent entry back as no
  // maximum.
  return b.max_value ? set_int_entry(d, "max_value", *b.max_value) : 0;
}

// Unlike the constructor, a negative "max_value" is kept as it is.
PyObject* from_json(PyTypeObject* type, PyObject* json_value) noexcept {
  Bounds b;
  std::optional<int64_t> min;
  if (!json_opt_int(json_value, "min_value", min)) return nullptr;
  if (!json_opt_int(json_value, "max_value", b.max_value)) return nullptr;
  b.min_value = min.value_or(0);
  return make(type, b);
}

PyObject* copy(PyObject* self) noexcept {
  Bounds b;
  return read(self, HoldPolicy::Receiver, b) ? make(Py_TYPE(self), b) : nullptr;
}

int key_eq(PyObject* self, PyObject* other) noexcept {
  Bounds a, b;
  // A Silent failure sets no error, so the answer can be 2, NotImplemented. The other operand is
  // read under a policy that does set one, hence -1 there.
  if (!read(self, HoldPolicy::Silent, a)) return 2;
  if (!is_list_key(other)) return 0;
  if (!read(other, HoldPolicy::Internal, b)) return -1;
  // Two missing maximums are equal, and a missing one differs from every number, 0 included.
  return a.min_value == b.min_value && a.max_value == b.max_value;
}

PyObject* get_min(PyObject* self) noexcept { return PyLong_FromLongLong(as_key(self)->min_value); }
PyObject* get_max(PyObject* self) noexcept {
  ListKeyObject* k = as_key(self);
  return k->has_max ? PyLong_FromLongLong(k->max_value) : Py_NewRef(Py_None);
}

using Reader = KeyReader<ListKeyObject>;

// No hash is supplied, so instances are unhashable; this fits a key whose equality can change when
// extend fills in the maximum.
struct ListKeyClass : KeyClassDefaults {
  using Object = ListKeyObject;
  static constexpr Text kName{"ListKey"};
  static constexpr const char* kDoc =
      "ListKey(min_value=0, max_value=None)\n--\n\n"
      "A key spec that accepts list indices in [min_value, max_value).";
  using Ctor = key_specs::Ctor;
  using MatchHold = Reader;
  static constexpr const char* kMatchDoc = "Whether `key` is an int within the range.";
  static constexpr const char* kExtendDoc = "Narrow `base`: return self, taking its max_value when unset.";
  static constexpr Text kCopyDoc{"A new key spec with the same range."};
  static constexpr KeyOps kOps{match, extend, render, json_entries, from_json, copy, key_eq};
  static constexpr std::array<PyGetSetDef, 2> kProperties{
      property_def<get_min, Reader>("min_value", "The smallest index accepted (int)."),
      property_def<get_max, Reader>("max_value", "The first index above the range (int), or None.")};
  template <const ClassDef& D>
  using Native = NativeClass<D, &ListKeyObject::hold>;
};
using Class = KeyClass<ListKeyClass>::Class;

// Defined this late because Class is built from the trait, whose routines reach alloc_key through
// make.
PyObject* alloc_key(PyTypeObject* type) noexcept { return Class::alloc(type); }

}  // namespace

PyTypeObject* list_key_type() noexcept { return Class::type(); }
bool is_list_key(PyObject* obj) noexcept { return Class::exact(obj); }

// The maximum is taken as given: a negative one is not turned into no maximum as in the
// constructor.
PyObject* new_list_key(int64_t min_value, std::optional<int64_t> max_value) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make(t, Bounds{min_value, max_value}) : nullptr;
}

}  // namespace vn::typing::key_specs
