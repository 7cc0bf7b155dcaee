// The comparing, describing and rebuilding operations of value specs: JSON
// form and rebuild, annotations, equality and `|`, compatibility and
// extension. Each takes the receiver's holds itself; the SpecBase and class
// tables only bind arguments and call in here. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <span>

#include "../../entry.hpp"
#include "base.hpp"

namespace vn::typing::value_spec {

// --- JSON form (engine/json.cpp) ------------------------------------------------
// SpecBase.to_json(**kwargs): kwargs may be nullptr (an empty dict is used).
PyObject* spec_to_json(PyObject* self, PyObject* kwargs) noexcept;
// SpecBase.to_json_schema(**kwargs) through the installed JSON-schema function.
PyObject* spec_to_json_schema(PyObject* self, PyObject* kwargs) noexcept;

// --- annotations (engine/annotate.cpp) ------------------------------------------
// The `annotation` property (takes its own shared hold).
PyObject* spec_annotation(PyObject* self) noexcept;

// --- equality and compatibility (engine/eq_compat.cpp) --------------------------
PyObject* spec_richcompare(PyObject* self, PyObject* other, int op) noexcept;
// The or-slot: a Union of the two operands, left first.
PyObject* spec_or(PyObject* left, PyObject* right) noexcept;
// SpecBase.is_compatible(other): True / False.
PyObject* spec_is_compatible_entry(PyObject* self, PyObject* other) noexcept;

// --- extension (engine/extend_entry.cpp, extend.cpp) ------------------------------
// SpecBase.extend(base): the receiver, or a new frozen Enum spec.
PyObject* spec_extend(PyObject* self, PyObject* base) noexcept;
// The per-kind rules, after the common checks; 0 or -1.
int extend_kind(PyObject* spec, PyObject* base) noexcept;
// The writers of extension: exclusive hold (the mutation message on a
// conflict), repr cache dropped. "not a native value spec" for other objects.
int with_base_strict(PyObject* spec, bool strict) noexcept;
int with_base_transform(PyObject* spec, PyObject* transform) noexcept;

// --- rebuild from JSON (from_json.cpp) --------------------------------------------
// X.from_json(json_value, **kwargs) for the native class `id`.
PyObject* spec_from_json(SpecClassId id, PyObject* json_value, PyObject* kwargs) noexcept;

// The method rows SpecBase gains (without the terminating row).
std::span<const PyMethodDef> spec_ops_methods() noexcept;

struct JsonValueArg {
  PyObject* json_value;
};
inline constexpr Arg<JsonValueArg> kJsonValueArgs[] = {{{"json_value", true}, &JsonValueArg::json_value}};

constexpr const char* from_json_name(SpecClassId id) noexcept {
  constexpr const char* names[] = {"SpecBase.from_json", "Bool.from_json",  "Str.from_json",
                                   "Int.from_json",      "Float.from_json", "Enum.from_json",
                                   "Any.from_json",      "List.from_json",  "Tuple.from_json",
                                   "Union.from_json",    "Object.from_json", "Type.from_json",
                                   "Dict.from_json",     "Callable.from_json", "Functor.from_json"};
  return names[static_cast<int>(id)];
}
template <SpecClassId Id>
inline constexpr Entry<JsonValueArg> kFromJsonEntry{from_json_name(Id), kJsonValueArgs, 1, false, true};

template <SpecClassId Id>
PyObject* from_json_impl(PyObject*, JsonValueArg& a, ParsedExtras& extras) {
  return spec_from_json(Id, a.json_value, extras.kwargs.get());
}

// The `from_json` class-method row of a concrete class.
template <SpecClassId Id>
PyMethodDef from_json_row() noexcept {
  return method_def<JsonValueArg, kFromJsonEntry<Id>, from_json_impl<Id>>(
      "from_json", METH_CLASS, "$cls", "Rebuilds a spec of this class from its JSON form.");
}

}  // namespace vn::typing::value_spec
