// The class every key spec is made from: one method table, property table,
// slot table and class description, filled in from a per-class trait `K`.
//
// `K` derives from KeyClassDefaults and declares:
//   using Object = ...;                   the instance struct
//   static constexpr Text kName{"..."};   the class name
//   static constexpr const char* kDoc;    the class docstring with its signature
//   using Ctor = Constructor<...>;        tp_new / vectorcall
//   using MatchHold = ...;                the hold `match` runs under
//   static constexpr bool kConst, kStrKey;
//   static constexpr const char* kMatchDoc, kExtendDoc, kConstTextDoc;
//   static constexpr Text kCopyDoc{"..."};  the summary of __copy__ and __deepcopy__
//   static constexpr KeyOps kOps{...};   the class's own routines
//   static constexpr auto const_text;     the `const_text` getter (None by default)
//   static constexpr auto hash;           (unhashable by default)
//   static constexpr std::array<PyGetSetDef, N> kProperties;  further properties
//   static constexpr std::span<const OwnedRef> kOwned;
//   template <const ClassDef& D> using Native = NativeClass<D, ...>;
#pragma once
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "../../entry.hpp"
#include "../../types.hpp"
#include "surface.hpp"

namespace vn::typing::key_specs {

// A string literal usable as a template argument.
template <size_t N>
struct Text {
  char s[N]{};
  constexpr Text(const char (&t)[N]) noexcept {
    for (size_t i = 0; i < N; ++i) s[i] = t[i];
  }
  static constexpr size_t size = N - 1;
};

// The texts `Parts` joined, as a null-terminated array with static storage.
template <Text... Parts>
inline constexpr auto kJoined = [] {
  std::array<char, (decltype(Parts)::size + ... + 0) + 1> out{};
  size_t i = 0;
  auto put = [&](const auto& part) {
    for (size_t j = 0; j < part.size; ++j) out[i++] = part.s[j];
  };
  (put(Parts), ...);
  return out;
}();

// The routines each key-spec class supplies.
struct KeyOps {
  PyObject* (*match)(PyObject* self, KeyArg& a);
  PyObject* (*extend)(PyObject* self, BaseArg& a);
  PyObject* (*render)(PyObject* self);  // str, repr and `format`
  // Adds the class's entries to the JSON dict: 0 / -1.
  int (*json_entries)(PyObject* self, PyObject* dict);
  // The key spec of `type` rebuilt from a JSON dict.
  PyObject* (*from_json)(PyTypeObject* type, PyObject* json_value);
  PyObject* (*copy)(PyObject* self);  // a new key spec of the same class
  // 0 / 1, -1 with the error set, 2 for NotImplemented.
  int (*key_eq)(PyObject* self, PyObject* other);
};

// What a key-spec class has unless its trait says otherwise: a match
// without a hold, no single key, no hash, no further properties or owned
// references.
struct KeyClassDefaults {
  using MatchHold = NoHold;
  static constexpr bool kConst = false;
  static constexpr bool kStrKey = false;
  static constexpr const char* kConstTextDoc = "None: the key spec accepts more than one key.";
  static PyObject* const_text(PyObject*) noexcept { Py_RETURN_NONE; }
  static constexpr std::nullptr_t hash = nullptr;
  static constexpr std::array<PyGetSetDef, 0> kProperties{};
  static constexpr std::span<const OwnedRef> kOwned{};
};

template <class K>
struct KeyClass {
  static constexpr const char* kSerializationKey = kJoined<"vorn.typing.", K::kName>.data();

  static constexpr Entry<KeyArg> kMatch{kJoined<K::kName, ".match">.data(), kKeyArgs, 1};
  static constexpr Entry<BaseArg> kExtend{kJoined<K::kName, ".extend">.data(), kBaseArgs, 1};
  static constexpr Entry<NoArgs> kFormat{kJoined<K::kName, ".format">.data(), true, true};
  static constexpr Entry<NoArgs> kToJson{kJoined<K::kName, ".to_json">.data(), false, true};
  static constexpr Entry<JsonArg> kFromJson{kJoined<K::kName, ".from_json">.data(), kJsonArgs, 1, false, true};
  static constexpr Entry<MemoArg> kDeepcopy{kJoined<K::kName, ".__deepcopy__">.data(), kMemoArgs, 1};

  static PyObject* format(PyObject* self, NoArgs&, ParsedExtras&) { return K::kOps.render(self); }

  static PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras&) {
    Ref d = Ref::steal(json_dict(kSerializationKey));
    if (!d || K::kOps.json_entries(self, d.get()) < 0) return nullptr;
    return d.release();
  }

  static PyObject* from_json(PyObject*, JsonArg& a, ParsedExtras&) {
    if (!require_dict(a.json_value)) return nullptr;
    PyTypeObject* t = Class::type();
    return t ? K::kOps.from_json(t, a.json_value) : nullptr;
  }

  static PyObject* copy(PyObject* self, PyObject*) { return K::kOps.copy(self); }
  static PyObject* deepcopy(PyObject* self, MemoArg&) { return K::kOps.copy(self); }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return compare_result(K::kOps.key_eq(self, other), op);
  }

  static PyObject* is_const(PyObject*) noexcept { return Py_NewRef(K::kConst ? Py_True : Py_False); }

  static constexpr auto kGetSetRows = [] {
    std::array<PyGetSetDef, K::kProperties.size() + 3> out{};
    out[0] = property_def<is_const>("is_const", "Whether the key spec accepts exactly one key.");
    out[1] = property_def<+K::const_text>("const_text", K::kConstTextDoc);
    for (size_t i = 0; i < K::kProperties.size(); ++i) out[i + 2] = K::kProperties[i];
    return out;
  }();
  static inline auto getset = kGetSetRows;

  static inline PyMethodDef methods[] = {
      method_def<KeyArg, kMatch, K::kOps.match, typename K::MatchHold>("match", 0, "$self", K::kMatchDoc),
      method_def<BaseArg, kExtend, K::kOps.extend>("extend", 0, "$self", K::kExtendDoc),
      with_doc(method_def<NoArgs, kFormat, format>("format", 0, "$self", nullptr), kFormatDoc),
      with_doc(method_def<NoArgs, kToJson, to_json>("to_json", 0, "$self", nullptr), kToJsonDoc),
      with_doc(method_def<JsonArg, kFromJson, from_json>("from_json", METH_CLASS, "$cls", nullptr),
               kFromJsonDoc),
      noargs_def<copy>("__copy__", kJoined<"__copy__($self)\n--\n\n", K::kCopyDoc>.data()),
      method_def<MemoArg, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self", kJoined<K::kCopyDoc>.data()),
      {nullptr, nullptr, 0, nullptr},
  };

  // Without a hash the class keeps equality only: instances are unhashable.
  static PyType_Slot hash_slot() noexcept {
    if constexpr (K::hash != nullptr) return slot_def<Py_tp_hash, +K::hash>();
    return {0, nullptr};
  }

  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(K::Ctor::tp_new)},
      {Py_tp_vectorcall, reinterpret_cast<void*>(K::Ctor::vectorcall)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset.data()},
      slot_def<Py_tp_richcompare, richcompare>(),
      slot_def<Py_tp_str, K::kOps.render>(),
      slot_def<Py_tp_repr, K::kOps.render>(),
      hash_slot(),
      {0, nullptr},
  };

  static int init_class(PyTypeObject* t) noexcept { return init_key_class(t, kSerializationKey, K::kStrKey); }

  static inline const ClassDef kClass{.name = kJoined<"vorn_core._native.", K::kName>.data(),
                                      .doc = K::kDoc,
                                      .basicsize = sizeof(typename K::Object),
                                      .owned = K::kOwned,
                                      .slots = slots,
                                      .init_class = init_class};
  using Class = typename K::template Native<kClass>;
};

}  // namespace vn::typing::key_specs
