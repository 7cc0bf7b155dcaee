// Rebuilding a value spec from its JSON form. The entries are read in a
// fixed order per serialization key, converted, and handed to the class's
// own constructor as keyword arguments, so a rebuilt spec passes exactly
// the checks (and messages) of one made by hand.
#include <initializer_list>

#include "../../args.hpp"
#include "../../errors.hpp"
#include "../bridge.hpp"
#include "../json_field.hpp"
#include "ops_messages.hpp"
#include "spec_ops.hpp"

namespace vn::typing::value_spec {

namespace {

enum class Way : uint8_t {
  Object,      // the host's reader; absent: not passed
  BoolObject,  // the host's reader, then a strict bool; absent: not passed
  Size,        // the host's reader, then an int64
};

struct EntryRow {
  const char* name;
  Way way = Way::Object;
  const char* missing = nullptr;  // ValueError when absent (required entries)
};

struct KindRow {
  SpecClassId id;
  bool has_noneable;  // the constructor takes is_noneable
  std::initializer_list<EntryRow> entries;
};

const KindRow* row_of(SpecClassId id) noexcept {
  constexpr Way S = Way::Size, B = Way::BoolObject;
  static const KindRow kRows[] = {
      {SpecClassId::Bool, true, {}},
      {SpecClassId::Str, true, {{"regex"}}},
      {SpecClassId::Int, true, {{"min_value"}, {"max_value"}, {"gt"}, {"ge"}, {"lt"}, {"le"}}},
      {SpecClassId::Float, true, {{"min_value"}, {"max_value"}, {"gt"}, {"ge"}, {"lt"}, {"le"}}},
      {SpecClassId::Enum, false, {{"values", Way::Object, msg::kJsonMissingValues}}},
      {SpecClassId::Any, false, {{"annotation"}, {"transform"}}},
      {SpecClassId::List,
       true,
       {{"element_value", Way::Object, msg::kJsonMissingElementValue},
        {"min_size", S},
        {"max_size", S},
        {"min_length", S},
        {"max_length", S},
        {"transform"},
        {"symbolic", B},
        {"auto_wrap", B}}},
      {SpecClassId::Tuple,
       true,
       {{"element_values", Way::Object, msg::kJsonMissingElementValues},
        {"min_size", S},
        {"max_size", S},
        {"min_length", S},
        {"max_length", S},
        {"transform"}}},
      {SpecClassId::Dict, true, {{"schema"}, {"transform"}, {"symbolic", B}, {"auto_wrap", B}}},
      {SpecClassId::Object, true, {{"t", Way::Object, msg::kJsonMissingObjectT}, {"transform"}}},
      {SpecClassId::Type, true, {{"t", Way::Object, msg::kJsonMissingTypeT}}},
      {SpecClassId::Union, true, {{"candidates", Way::Object, msg::kJsonMissingCandidates}}},
      {SpecClassId::Callable, true, {{"args"}, {"kw"}, {"returns"}, {"transform"}, {"callable_type"}}},
      {SpecClassId::Functor, true, {{"args"}, {"kw"}, {"returns"}, {"transform"}}},
  };
  for (const KindRow& r : kRows)
    if (r.id == id) return &r;
  return nullptr;
}

// The converted value of a present entry (new reference).
PyObject* convert(Way way, Ref value) noexcept {
  switch (way) {
    case Way::Object: return value.release();
    case Way::BoolObject: {
      int b = strict_bool(value.get());
      return b < 0 ? nullptr : Py_NewRef(b ? Py_True : Py_False);
    }
    case Way::Size: {
      long long n = PyLong_AsLongLong(value.get());
      return n == -1 && PyErr_Occurred() ? nullptr : PyLong_FromLongLong(n);
    }
  }
  return nullptr;
}

// Reads one entry into the constructor's keywords; 0 or -1.
int read_entry(PyObject* json, const EntryRow& e, PyObject* kwargs, PyObject* ctor_kwargs) noexcept {
  Ref value;
  int found = json_field(json, e.name, kwargs, value);
  if (found < 0) return -1;
  if (!found) return e.missing ? (PyErr_SetString(PyExc_ValueError, e.missing), -1) : 0;
  Ref converted = Ref::steal(convert(e.way, std::move(value)));
  return converted ? PyDict_SetItemString(ctor_kwargs, e.name,
                                          converted.get())
                   : -1;
}

// "default", "is_noneable", "frozen", "strict", in this order.
int read_common(PyObject* json, PyObject* kwargs, const KindRow& row, PyObject* out) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  Ref value;
  int found = json_field(json, "default", kwargs, value);
  if (found < 0) return -1;
  if (PyDict_SetItemString(out, "default", found ? value.get() : br->missing_value()) < 0) return -1;
  int noneable = json_bool(json, "is_noneable");
  int frozen = noneable < 0 ? -1 : json_bool(json, "frozen");
  if (frozen < 0) return -1;
  PyObject* raw = nullptr;
  found = PyDict_GetItemStringRef(json, "strict", &raw);
  Ref strict = Ref::steal(raw);
  if (found < 0) return -1;
  int strict_value = found ? strict_bool(strict.get()) : 0;
  if (strict_value < 0) return -1;
  PyObject* strict_arg = !found ? Py_None : strict_value ? Py_True : Py_False;
  if (row.has_noneable && PyDict_SetItemString(out, "is_noneable", noneable ? Py_True : Py_False) < 0) return -1;
  if (PyDict_SetItemString(out, "frozen", frozen ? Py_True : Py_False) < 0) return -1;
  return PyDict_SetItemString(out, "strict", strict_arg);
}

}  // namespace

PyObject* spec_from_json(SpecClassId id, PyObject* json_value, PyObject* kwargs) noexcept {
  if (!PyDict_Check(json_value)) return raise_cast_error(json_value, "dict");
  const KindRow* row = row_of(id);
  PyTypeObject* cls = spec_class(id);
  if (!row || !cls) return internal_error(msg::kClassNotRegisteredForJson);
  Ref own_kwargs = Ref::steal(kwargs ? Py_NewRef(kwargs) : PyDict_New());
  Ref ctor_kwargs = Ref::steal(own_kwargs ? PyDict_New() : nullptr);
  if (!ctor_kwargs || read_common(json_value, own_kwargs.get(), *row, ctor_kwargs.get()) < 0) return nullptr;
  for (const EntryRow& e : row->entries)
    if (read_entry(json_value, e, own_kwargs.get(), ctor_kwargs.get()) < 0) return nullptr;
  Ref no_args = Ref::steal(PyTuple_New(0));
  return no_args ? PyObject_Call(reinterpret_cast<PyObject*>(cls), no_args.get(), ctor_kwargs.get()) : nullptr;
}

}  // namespace vn::typing::value_spec
