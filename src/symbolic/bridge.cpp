// The container bridge's default origin and single-update delivery.
#include "bridge.hpp"

#include <climits>

#include "../args.hpp"
#include "../errors.hpp"
#include "../flags.hpp"
#include "../hot.hpp"
#include "../names.hpp"
#include "../topology/missing.hpp"
#include "fast_calls.hpp"
#include "markers.hpp"

namespace vn::symbolic {

// Puts calls to the host package's Python objects behind small C++ helpers that report failure as
// -1 or null with the Python error pending. Where an object's exact type already settles the
// answer, the helpers skip the call, so no Python code runs. They build on one another:
// `equals_missing` asks the native test first, and `repath_bridge` goes through `require_key_path`
// to `is_key_path`. Nothing is kept between calls except what the installed bridge and the flags
// hold.
VN_HOT bool missing_test_is_native(const ContainerBridge& br, PyObject* value) noexcept {
  PyTypeObject* missing = topology::missing_type();
  return missing && Py_TYPE(br.missing_value()) == missing && markers::is_primitive_type(value);
}

VN_HOT bool missing_test_is_native(PyObject* value) noexcept {
  const ContainerBridge* br = ContainerBridgeCell::if_installed();
  return br && missing_test_is_native(*br, value);
}

VN_HOT int equals_missing(const ContainerBridge& br, PyObject* value, bool* compared) noexcept {
  // The native missing value never equals a primitive, and no code of
  // either side would run: known without the comparison.
  if (missing_test_is_native(br, value)) return 0;
  // Set before the call, so a comparison that raises still counts as having run. The native path
  // leaves the flag untouched, so the caller must start it at false.
  if (compared) *compared = true;
  Ref eq = Ref::steal(PyObject_RichCompare(br.missing_value(), value, Py_EQ));
  // `==` may return an object that is not a bool, and its truth test can raise as well.
  return eq ? PyObject_IsTrue(eq.get()) : -1;
}

VN_HOT int default_origin(Ref& out) noexcept {
  out.reset();
  // Tested before the bridge is fetched, so a container made without forced tracking needs no
  // bridge.
  if (!flags::forced_true(flags::kOriginTracking)) return 0;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref tag = Ref::steal(PyUnicode_FromString(msg::kOriginInitTag));
  if (!tag) return -1;
  out = Ref::steal(PyObject_CallFunctionObjArgs(br->origin_cls(), Py_None, tag.get(), nullptr));
  return out ? 0 : -1;
}

int is_key_path(PyObject* keypath_cls, PyObject* path) noexcept {
  // The key path class itself answers without the instance test's call.
  if (path && Py_TYPE(path) == reinterpret_cast<PyTypeObject*>(keypath_cls)) return 1;
  // Subclass instances get their answer here; a metaclass's `__instancecheck__` may run and raise.
  return PyObject_IsInstance(path ? path : Py_None, keypath_cls);
}

int require_key_path(PyObject* keypath_cls, PyObject* path) noexcept {
  int is_path = is_key_path(keypath_cls, path);
  if (is_path > 0) return 1;
  // Only a plain "no" raises here; on -1 the test's own error is already pending and must not be
  // replaced.
  if (is_path == 0) PyErr_SetNone(PyExc_AssertionError);
  return -1;
}

const ContainerBridge* repath_bridge(PyObject* new_path) noexcept {
  const ContainerBridge* br = container_bridge();
  return br && require_key_path(br->keypath_cls(), new_path) > 0 ? br : nullptr;
}

int origin_stacktop(PyObject* stacktop, Ref& out) noexcept {
  long long top = -1;
  if (stacktop) {
    if (!int64_arg("stacktop", stacktop, top)) return -1;
    // Checked before the subtraction, because `LLONG_MIN - 1` is signed overflow, which is
    // undefined in C++. Any other value fits: 5 gives 4.
    if (top == LLONG_MIN) return PyErr_Format(PyExc_OverflowError, msg::kStacktopOverflow, top), -1;
  }
  out = Ref::steal(PyLong_FromLongLong(top - 1));
  return out ? 0 : -1;
}

int origin_source_matches(PyObject* origin, PyObject* source) noexcept {
  if (!origin) return 0;
  Ref stored = Ref::steal(get_attr(origin, Name::source));
  if (!stored) return -1;
  // Sources are compared by identity, so an equal but distinct object is refused.
  if (stored.get() == Py_None || stored.get() == source) return 0;
  PyErr_Format(PyExc_ValueError, msg::kOriginSource, stored.get(), source);
  return -1;
}

PyObject* make_origin(PyObject* source, PyObject* tag, PyObject* trace, PyObject* limit, PyObject* top) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  // A null argument would end the variadic list early and drop those after it, hence None in its
  // place.
  return PyObject_CallFunctionObjArgs(br->origin_cls(), source, tag, trace ? trace : Py_None,
                                      limit ? limit : Py_None, top, nullptr);
}

PyObject* raise_incompatible(const char* format, PyObject* bound, PyObject* given, PyObject* path) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref text = Ref::steal(PyUnicode_FromFormat(format, bound, given));
  if (!text) return nullptr;
  Ref message = Ref::steal(PyObject_CallFunctionObjArgs(br->message_on_path(), text.get(), path, nullptr));
  if (!message) return nullptr;
  // The host callable may return any object; only a str becomes the ValueError's argument.
  if (!PyUnicode_Check(message.get())) return raise_cast_error(message.get(), "str");
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

namespace {

// Whether an update is delivered while notification is forced off: its
// target's `_sym_validate_overridden` (a failing read counts as false).
int wants_update_anyway(PyObject* update) noexcept {
  Ref target = Ref::steal(get_attr(update, Name::target));
  if (!target) return -1;
  Ref flag;
  int found = has_attr(target.get(), Name::_sym_validate_overridden, &flag);
  // A missing attribute means no; a failed read means no only once its error is swallowed.
  if (found <= 0) return found == 0 || swallow_error() ? 0 : -1;
  return PyObject_IsTrue(flag.get());
}

}  // namespace

VN_HOT int notify_single_update(PyObject* node, Ref update) noexcept {
  if (flags::forced_false(flags::kChangeNotification)) {
    int wanted = wants_update_anyway(update.get());
    // A 0 drops the update and reports success to the caller.
    if (wanted <= 0) return wanted;
  }
  Ref updates = Ref::steal(PyList_New(1));
  if (!updates) return -1;
  // The list slot takes over the reference, so `release()` keeps `update` from dropping it a
  // second time.
  PyList_SET_ITEM(updates.get(), 0, update.release());
  Ref r = Ref::steal(fast_calls::call_method(node, Name::_notify_field_updates, updates.get()));
  return r ? 0 : -1;
}

}  // namespace vn::symbolic
