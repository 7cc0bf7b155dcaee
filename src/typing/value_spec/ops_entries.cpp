// The SpecBase entries of the comparing, describing and extending
// operations: argument binding and the receiver's hold, then spec_ops.
#include "../../entry.hpp"
#include "class_common.hpp"
#include "spec_ops.hpp"

namespace vn::typing::value_spec {

namespace {

// is_compatible and __eq__ report a conflict on their receiver as the internal error.

constexpr Entry<NoArgs> kToJson{"SpecBase.to_json", false, true};
constexpr Entry<NoArgs> kToJsonSchema{"SpecBase.to_json_schema", false, true};

// Extra keyword arguments are collected in `extras` and handed to spec_to_json as one borrowed
// object; the schema entry below does the same.
PyObject* to_json_impl(PyObject* self, NoArgs&, ParsedExtras& extras) {
  return spec_to_json(self, extras.kwargs.get());
}
PyObject* to_json_schema_impl(PyObject* self, NoArgs&, ParsedExtras& extras) {
  return spec_to_json_schema(self, extras.kwargs.get());
}

struct OtherArg {
  PyObject* other;
};
constexpr Arg<OtherArg> kOtherArgs[] = {{{"other", true}, &OtherArg::other}};
constexpr Entry<OtherArg> kIsCompatible{"SpecBase.is_compatible", kOtherArgs, 1};

PyObject* is_compatible_impl(PyObject* self, OtherArg& a) { return spec_is_compatible_entry(self, a.other); }

struct BaseArg {
  PyObject* base;
};
constexpr Arg<BaseArg> kBaseArgs[] = {{{"base", true}, &BaseArg::base}};
constexpr Entry<BaseArg> kExtend{"SpecBase.extend", kBaseArgs, 1};

// The entry adds no checks of its own: spec_extend gets the receiver and the base as they were
// bound.
PyObject* extend_impl(PyObject* self, BaseArg& a) { return spec_extend(self, a.base); }

}  // namespace

// The rows are static because the returned span merely points at them. The span carries its own
// length, so there is no empty end row as in the class tables.
std::span<const PyMethodDef> spec_ops_methods() noexcept {
  // The hold differs by row: to_json runs under ReadHold and is_compatible under InternalReadHold,
  // while to_json_schema and extend name none here. An implementation that reads the engine
  // directly depends on its row's choice.
  static const PyMethodDef kRows[] = {
      method_def<NoArgs, kToJson, to_json_impl, ReadHold>("to_json", 0, "$self", "The JSON form of the spec."),
      method_def<NoArgs, kToJsonSchema, to_json_schema_impl>("to_json_schema", 0, "$self",
                                                             "The JSON schema of the spec (host function)."),
      method_def<OtherArg, kIsCompatible, is_compatible_impl, InternalReadHold>(
          "is_compatible", 0, "$self", "Whether every value `other` accepts is acceptable to this spec."),
      method_def<BaseArg, kExtend, extend_impl>("extend", 0, "$self",
                                                "Narrows this spec from a base spec; returns the result."),
  };
  return kRows;
}

}  // namespace vn::typing::value_spec
