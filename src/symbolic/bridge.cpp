// The container bridge's default origin and single-update delivery.
#include "bridge.hpp"

#include "../errors.hpp"
#include "../flags.hpp"
#include "../names.hpp"

namespace vn::symbolic {

int equals_missing(const ContainerBridge& br, PyObject* value) noexcept {
  Ref eq = Ref::steal(PyObject_RichCompare(br.missing_value(), value, Py_EQ));
  return eq ? PyObject_IsTrue(eq.get()) : -1;
}

int default_origin(Ref& out) noexcept {
  out.reset();
  if (!flags::forced_true(flags::kOriginTracking)) return 0;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref tag = Ref::steal(PyUnicode_FromString(msg::kOriginInitTag));
  if (!tag) return -1;
  out = Ref::steal(PyObject_CallFunctionObjArgs(br->origin_cls(), Py_None, tag.get(), nullptr));
  return out ? 0 : -1;
}

namespace {

// Whether an update is delivered while notification is forced off: its
// target's `_sym_validate_overridden` (a failing read counts as false).
int wants_update_anyway(PyObject* update) noexcept {
  Ref target = Ref::steal(get_attr(update, Name::target));
  if (!target) return -1;
  Ref flag;
  int found = has_attr(target.get(), Name::_sym_validate_overridden, &flag);
  if (found <= 0) return found == 0 || swallow_error() ? 0 : -1;
  return PyObject_IsTrue(flag.get());
}

}  // namespace

int notify_single_update(PyObject* node, Ref update) noexcept {
  if (flags::forced_false(flags::kChangeNotification)) {
    int wanted = wants_update_anyway(update.get());
    if (wanted <= 0) return wanted;
  }
  Ref updates = Ref::steal(PyList_New(1));
  if (!updates) return -1;
  PyList_SET_ITEM(updates.get(), 0, update.release());
  Ref r = Ref::steal(call_method(node, Name::_notify_field_updates, updates.get()));
  return r ? 0 : -1;
}

}  // namespace vn::symbolic
