// The value-spec engine: the native state of every value spec (one
// SpecEngine per spec object) and the operations that build, copy, apply
// and validate it. The Python classes (SpecBase and the concrete kinds) sit
// on top of this header; they parse arguments, take holds and call in here.
//
// Conventions of every function below:
// - the interpreter lock is held;
// - PyObject* parameters are borrowed unless the comment says "consumes";
// - PyObject* results are new references, nullptr with the error set;
// - int results are 0 / 1 (or 0 for success) and -1 with the error set;
// - std::optional results are nullopt with the error set;
// - a Ref parameter taken by value is consumed (released on every path).
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "../../hold.hpp"
#include "../../ref.hpp"

namespace vn::bind_claim {
struct Change;
}  // namespace vn::bind_claim

namespace vn::typing::value_spec {

// ---------------------------------------------------------------------------
// Small value types

// Unset / false / true (the `strict` bit and the `symbolic` storage flag).
enum class TriState : int8_t { Unset = -1, False = 0, True = 1 };
// None for Unset, else the bool (new reference).
PyObject* tri_to_py(TriState t) noexcept;
inline TriState tri_from_bool(bool b) noexcept { return b ? TriState::True : TriState::False; }

// The second result of resolve_default: the default came from a Dict's
// schema (True), a Dict default that did not (False), or any other kind.
enum class Derived : int8_t { NotApplicable = -1, False = 0, True = 1 };

// ---------------------------------------------------------------------------
// SpecKind: the kind-specific payload. Object fields are owned (Ref); an
// empty Ref is "absent" where the field is optional.

class NativeRegex;  // regex_match.hpp

namespace kind {

struct Bool {};
struct Str {
  Ref regex;  // compiled pattern, or empty
  std::shared_ptr<const NativeRegex> matcher;  // the native matcher of `regex`, when it has one
};
struct Number {
  Ref min_value;  // optional bound
  Ref max_value;  // optional bound
  bool is_float = false;  // Float (true) or Int (false)
};
struct Enum {
  Ref values;  // list of candidate values
};
struct Any {
  Ref annotation;  // the bridge's missing value when none was given
};
struct List {
  std::optional<Py_ssize_t> max_size;
  Ref element_spec;   // spec of the elements
  Ref element_field;  // the Field wrapping element_spec (the `element` getter)
  Py_ssize_t min_size = 0;
  bool auto_wrap = true;
  TriState symbolic = TriState::Unset;
};
struct Tuple {
  std::optional<Py_ssize_t> max_size;
  Ref elements;  // list of element Fields (one per position, or exactly one)
  Py_ssize_t min_size = 0;
  bool fixed_length = false;
};
struct Union {
  Ref candidates;          // list of candidate specs
  Ref candidate_type_map;  // optional dict class -> candidate (build_candidate_type_map)
};
struct Object {
  Ref forward_ref;  // present when the class was given by name / as a forward reference
};
struct Type {
  Ref t;            // the given base: class, typing.Any, generic alias or name text
  Ref forward_ref;  // optional, made from a name
};
struct Dict {
  Ref open_str_value_spec;  // optional (compute_open_str_value_spec)
  Ref open_str_field;       // the field whose value spec that is; present with it
  Ref schema;               // the Schema; empty or Py_None for a schema-less Dict
  TriState symbolic = TriState::Unset;
  bool derived_default = false;
  bool auto_wrap = true;
  bool has_schema() const noexcept { return schema && schema.get() != Py_None; }
};
struct Callable {
  Ref args;          // list of specs of positional arguments
  Ref kw;            // list of (name, spec) pairs
  Ref return_value;  // optional spec
  bool is_functor = false;
};

}  // namespace kind

// Variant order is fixed: KindTag values are the variant indices.
enum class KindTag : uint8_t { Bool, Str, Number, Enum, Any, List, Tuple, Union, Object, Type, Dict, Callable };

struct SpecKind {
  std::variant<kind::Bool, kind::Str, kind::Number, kind::Enum, kind::Any, kind::List,
               kind::Tuple, kind::Union, kind::Object, kind::Type, kind::Dict, kind::Callable>
      v;

  KindTag tag() const noexcept { return static_cast<KindTag>(v.index()); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&v); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v); }
  // The same variant with new references to the same objects; scalars copied.
  SpecKind clone_ref() const noexcept;
};

// ---------------------------------------------------------------------------
// Construction arguments shared by every concrete class.

struct SpecCommon {
  Ref default_factory;  // optional
  Ref transform;        // optional
  Ref default_value;    // the bridge's missing value for "no default"
  TriState strict = TriState::Unset;
  bool is_noneable = false;
  bool frozen = false;

  // The defaults (default = the bridge's missing value); nullopt with the
  // internal error when the bridge is not installed.
  static std::optional<SpecCommon> defaults() noexcept;
};

// ---------------------------------------------------------------------------
// The options of one apply call. Borrowed pointers: they live for the call.

struct ApplyOptions {
  PyObject* child_transform = nullptr;  // nullptr: none (None is normalised to nullptr)
  PyObject* root_path = nullptr;        // nullptr: none
  bool allow_partial = false;
  bool apply_user_transform = true;
  bool inplace = true;
};

struct ResolvedDefault {
  Ref value;
  Derived derived = Derived::NotApplicable;
};

// ---------------------------------------------------------------------------
// SpecEngine

struct SpecEngine {
  SpecKind kind;
  Ref default_value;    // never empty once built; the missing value stands for "none"
  Ref value_type;       // optional
  Ref default_factory;  // optional
  Ref transform;        // optional
  mutable CacheCell<Ref> repr_cache;  // compact repr text of Bool, Str, Number and Enum specs (not moved)
  bool is_noneable = false;
  bool frozen = false;
  TriState strict = TriState::Unset;

  SpecEngine() noexcept = default;
  // A moved engine starts with an empty repr cache; moves happen only while
  // the engine is private to one thread (being built or replaced).
  SpecEngine(SpecEngine&& o) noexcept { *this = std::move(o); }
  SpecEngine& operator=(SpecEngine&& o) noexcept;

  bool is_strict() const noexcept { return strict == TriState::True; }

  // --- state (base.cpp) ---------------------------------------------------
  // A copy sharing every object: kind by clone_ref, same default, value type,
  // factory, transform and flags, empty repr cache (__copy__,
  // skip_user_transform after clearing `transform`).
  SpecEngine clone_shallow() const noexcept;
  // Resolves a default for this engine: a Dict with a schema derives it from
  // the schema when `value` is missing; a missing value stays missing;
  // otherwise the value is run through apply (spec_object may be nullptr)
  // when use_default_apply is true. root_path may be nullptr or None.
  std::optional<ResolvedDefault> resolve_default(PyObject* value, bool use_default_apply,
                                                 PyObject* root_path,
                                                 PyObject* spec_object) const noexcept;
  // Stores a resolved default (drops the repr cache, keeps the
  // default/factory invariant). Consumes `value` (also on error).
  int store_default(Ref value, Derived derived) noexcept;
  // Replaces the factory (nullptr or None clears it); TypeError for a
  // non-callable. Drops the repr cache first.
  int set_default_factory(PyObject* factory) noexcept;
  // The engine of a __deepcopy__ result (memo may be nullptr).
  std::optional<SpecEngine> deep_clone(PyObject* memo) const noexcept;

  // --- apply pipeline (engine/apply.cpp) ------------------------------------
  // The whole pipeline. spec_object is the spec object owning this engine
  // (or standing for it), or nullptr. The caller holds the engine shared.
  PyObject* apply(PyObject* spec_object, PyObject* value, ApplyOptions opts) const noexcept;
  // The pipeline from the value's own hook on (step 7), for a value that
  // carries the custom-typing marker.
  PyObject* apply_hooked(PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                         PyObject* path_text) const noexcept;
  // The pipeline from the user transform on; `hooked`: what the value's
  // hook told of its binding, when it ran (else null).
  PyObject* apply_from_transform(PyObject* spec_object, PyObject* value, const ApplyOptions& opts,
                                 PyObject* path_text, const bind_claim::Change* hooked) const noexcept;
  // Type check and coercion, per-kind application, value checks.
  PyObject* apply_after_value(PyObject* value, const ApplyOptions& opts,
                              PyObject* path_text) const noexcept;
  // The spec's checks alone, as its apply runs them after the user
  // transform (the child transform dropped where the kind does not wrap).
  PyObject* apply_checks(PyObject* value, ApplyOptions opts) const noexcept;
  // Per-kind application (the one dispatch on the kind; engine/apply_kind.cpp).
  PyObject* apply_kind(PyObject* value, const ApplyOptions& opts,
                       PyObject* path_text) const noexcept;

  // --- type check and coercion (engine/type_check.cpp) ----------------------
  // The value, a coerced value, or the type error.
  PyObject* type_check(PyObject* value, const ApplyOptions& opts,
                       PyObject* path_text) const noexcept;
  PyObject* coerce_or_raise(PyObject* value, PyObject* value_type, PyObject* root_path,
                            PyObject* path_text) const noexcept;

  // --- value checks (engine/validate.cpp) -----------------------------------
  // 0 when the value passes, -1 with the ValueError (or a callee's error).
  int validate(PyObject* value, PyObject* path_text) const noexcept;

  // --- forward references (engine/forward_refs.cpp) -------------------------
  // A set of forward references (the shared empty frozenset for leaf kinds).
  PyObject* forward_refs() const noexcept;
  int type_resolved() const noexcept;
  // The effective value type: `out` set (may stay empty when there is none);
  // -1 with the error set.
  int value_type_obj(Ref& out) const noexcept;

  // --- formatting (engine/format.cpp) ---------------------------------------
  // The kvlist text of the spec; nullopt: no `list_wrap_threshold` given
  // (a Union then passes 20).
  PyObject* format(bool compact, bool verbose, int64_t root_indent,
                   std::optional<int64_t> list_wrap_threshold) const noexcept;
  // The compact text (cached for Bool, Str, Number and Enum).
  PyObject* repr() const noexcept;
  void invalidate_repr() const noexcept { repr_cache.clear(); }
};

// The first error of a failed build releases every argument.
std::optional<SpecEngine> build_base(Ref value_type, SpecKind kind, SpecCommon common) noexcept;

// The object handed out for a stored default (scalars and plain objects as
// they are, containers / dataclasses / marked classes deep-copied). memo may
// be nullptr.
PyObject* copy_default_value(PyObject* value, PyObject* memo) noexcept;

// What a fill hands a missing value of a field of `spec` whose stored
// default is `stored`: a frozen spec's stored value itself (what its frozen
// rule hands out), any other spec's copy of it (copy_default_value).
PyObject* fill_value(PyObject* spec, PyObject* stored) noexcept;

// A new empty builtin `set`.
PyObject* py_set() noexcept;

// ---------------------------------------------------------------------------
// The spec object and the class registry

struct SpecObject {
  PyObject_HEAD
  SpecEngine engine;
  HoldCounter hold;
};

// The fifteen native classes of value specs, SpecBase first, in
// registration order. The class objects are filled by the classes' own
// registration (offer_spec_class) and read with spec_class.
enum class SpecClassId : uint8_t {
  SpecBase, Bool, Str, Int, Float, Enum, Any, List, Tuple, Union, Object, Type, Dict, Callable,
  Functor,
  Count
};
// Records a class (first fill wins; a new reference is taken).
void offer_spec_class(SpecClassId id, PyTypeObject* type) noexcept;
// The class (borrowed), or nullptr without an error when not registered.
PyTypeObject* spec_class(SpecClassId id) noexcept;
// The native class matching a kind (Number -> Int/Float, Callable -> Callable/Functor).
SpecClassId class_id_for_kind(const SpecKind& kind) noexcept;

// Allocates an instance of `type` (a SpecBase subclass) through the class
// (spec_base.cpp) and moves `e` into it; the hold starts free. Returns a new
// reference, or nullptr with the error (the engine's references are then
// released).
SpecObject* spec_alloc(PyTypeObject* type, SpecEngine&& e) noexcept;
// The same, with the native class of the engine's kind.
PyObject* spec_new_for_kind(SpecEngine&& e) noexcept;

// Whether `obj` is an instance of SpecBase (or a subclass); false while the
// class is not registered.
bool is_native_spec(PyObject* obj) noexcept;
inline SpecObject* as_spec(PyObject* obj) noexcept { return reinterpret_cast<SpecObject*>(obj); }
// Instance test against one of the registered classes (subclasses count);
// false while that class is not registered.
bool is_spec_instance(PyObject* obj, SpecClassId id) noexcept;

// ---------------------------------------------------------------------------
// Python entry points of the pipeline, without argument parsing (the
// SpecBase methods parse and convert, then call these). `self` is a spec
// object; each takes its own hold as the pipeline's rules say.

// SpecBase.apply: shared hold (a conflict is the internal error), whole pipeline.
PyObject* spec_apply(PyObject* self, PyObject* value, ApplyOptions opts) noexcept;
// The spec's checks on a value (SpecEngine::apply_checks) under a shared
// hold (a conflict is the internal error). `made_already`: the value is
// what an apply made, so the user transforms and field validators of its
// fields stay off meanwhile (made_check.hpp).
PyObject* spec_apply_checks(PyObject* self, PyObject* value, ApplyOptions opts, bool made_already) noexcept;
// SpecBase._apply: shared hold (Receiver policy), per-kind application only.
PyObject* spec_apply_kind(PyObject* self, PyObject* value, ApplyOptions opts) noexcept;
// One entry of the symbolic dict or list `container` as the apply of the
// Dict or List spec `self` over the whole container walks it (kind_apply.hpp:
// `apply_kind_entry`), under a shared hold of the spec: `key` is the dict
// key, or the list index as an int. 0, or -1. `out`, when given, gets what
// the walk leaves for a list element (its result, or the element).
int spec_apply_entry(PyObject* self, PyObject* container, PyObject* key, ApplyOptions opts,
                     Ref* out = nullptr) noexcept;
// SpecBase._validate(path, value): shared hold (Receiver policy); returns None.
PyObject* spec_validate(PyObject* self, PyObject* path, PyObject* value) noexcept;
// SpecBase.__call__ (tp_call signature; kwargs may be nullptr).
PyObject* spec_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace vn::typing::value_spec
