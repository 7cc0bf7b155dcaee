// Entry readers of JSON forms shared by the spec, field and schema rebuilds.
#include "json_field.hpp"

#include "../args.hpp"
#include "bridge.hpp"

namespace vn::typing {

// Both readers look the entry up as a strong reference and hand it to a Ref, so the value stays
// alive while the host's reader or the strict bool conversion works on it.
int json_field(PyObject* json_dict, const char* name, PyObject* kwargs, Ref& out) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(json_dict, name, &raw);
  Ref value = Ref::steal(raw);
  if (found <= 0) return found;
  const TypingBridge* br = bridge();
  if (!br) return -1;
  Ref args = Ref::steal(PyTuple_Pack(1, value.get()));
  if (!args) return -1;
  out = Ref::steal(PyObject_Call(br->from_json(), args.get(), kwargs));
  return out ? 1 : -1;
}

int json_bool(PyObject* json_dict, const char* name, bool absent) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(json_dict, name, &raw);
  Ref value = Ref::steal(raw);
  // A missing entry answers the caller's default as 0 or 1, while a failed lookup stays -1.
  if (found <= 0) return found < 0 ? -1 : absent;
  return strict_bool(value.get());
}

}  // namespace vn::typing
