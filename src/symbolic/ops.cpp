// The to-JSON walk's entry points, its dispatch over the kinds of values and
// their cells, its guard, the list road and the wire predicates.
#include "ops.hpp"

#include <algorithm>
#include <string_view>

#include "../entry.hpp"
#include "../hot.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "../set_once.hpp"
#include "json_walk.hpp"
#include "markers.hpp"

namespace vn::symbolic::ops {

namespace {

// The host's default object `sym_jsonify`; the first one handed over stays.
SetOnceObj g_default_jsonify;

// The kinds offered by the classes' registrations, in the walk's test order.
SetOnceValue<const WalkKind*> g_kinds[static_cast<int>(Walked::Count)];
SetOnceValue<Road> g_record_road;

// Whether `v` is an instance of a record class: the truth of the class's
// `__slot_storage__`, where a class without one is no record class. 1 / 0 / -1.
int is_record(PyObject* v) {
  Ref flag;
  int r = has_attr(reinterpret_cast<PyObject*>(Py_TYPE(v)), Name::dunder_slot_storage, &flag);
  return r <= 0 ? r : PyObject_IsTrue(flag.get());
}

}  // namespace

PyObject* default_object_jsonify() noexcept { return g_default_jsonify.get(); }

void offer_walk_kind(Walked which, const WalkKind* kind) noexcept {
  if (kind && which < Walked::Count) g_kinds[static_cast<int>(which)].offer(kind);
}

void offer_record_road(Road road) noexcept {
  if (road) g_record_road.offer(road);
}

bool is_wire_marker_like(PyObject* v) noexcept {
  if (!PyUnicode_Check(v)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (!s) {
    // A lone surrogate: a text no reader could take for a plain key.
    PyErr_Clear();
    return true;
  }
  std::string_view text(s, static_cast<size_t>(n));
  if (text.empty() || (text[0] != '_' && text[0] != '\\')) return false;
  text.remove_prefix(std::min(text.find_first_not_of('\\'), text.size()));
  for (Name marker : {Name::_type, Name::dunder_ref, Name::dunder_root, Name::dunder_tuple, Name::dunder_context}) {
    if (text == text_of(marker)) return true;
  }
  return false;
}

int Walker::walk(PyObject* value, Ref& out) {
  if (is_wire_primitive(value)) {
    out = Ref::borrow(value);
    return kServed;
  }
  int inferential = markers::is_inferential(value);
  if (inferential != 0) return inferential < 0 ? kFailed : kDeclined;
  for (const SetOnceValue<const WalkKind*>& cell : g_kinds) {
    const WalkKind* kind = cell.get();
    if (kind && kind->test(value)) return nested(value, kind->road, out);
  }
  int record = is_record(value);
  if (record <= 0) return record < 0 ? kFailed : kDeclined;
  Road record_road = g_record_road.get();
  return record_road ? nested(value, record_road, out) : kDeclined;
}

bool Walker::on_path(PyObject* c) const {
  auto scanned_end = path_.begin() + static_cast<std::ptrdiff_t>(std::min(path_.size(), kScanned));
  return std::find(path_.begin(), scanned_end, c) != scanned_end || deep_.contains(c);
}

bool Walker::enter(PyObject* c) {
  return guarded(false, [&] {
    if (path_.size() >= kScanned) deep_.insert(c);
    try {
      path_.push_back(c);
    } catch (...) {
      deep_.erase(c);
      throw;
    }
    return true;
  });
}

void Walker::leave() {
  if (path_.size() > kScanned) deep_.erase(path_.back());
  path_.pop_back();
}

// On a page, and with it this unit's text, the first of the walk's units
// that the module links last (CMakeLists.txt): the walk's code keeps its
// cache sets whatever changes elsewhere.
VN_PAGE_ALIGNED int Walker::nested(PyObject* c, Road road, Ref& out) {
  if (static_cast<int>(path_.size()) >= limit_ || on_path(c)) return kDeclined;
  if (!enter(c)) return kFailed;
  if (Py_EnterRecursiveCall(" in the native to-JSON walk")) {
    leave();
    if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return kFailed;
    PyErr_Clear();
    return kDeclined;
  }
  int r = road(*this, c, out);
  Py_LeaveRecursiveCall();
  leave();
  return r;
}

int walk_list(Walker& w, PyObject* list, Ref& out) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n > 0) {
    Ref head = Ref::steal(PyList_GetItemRef(list, 0));
    if (!head) return kFailed;
    if (is_wire_marker_like(head.get())) return kDeclined;
  }
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return kFailed;
  // Walking an element may run Python code that shortens the list.
  for (Py_ssize_t i = 0; i < std::min(n, PyList_GET_SIZE(list)); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) return kFailed;
    Ref json;
    int r = w.walk(item.get(), json);
    if (r != kServed) return r;
    if (PyList_Append(result.get(), json.get()) < 0) return kFailed;
  }
  out = std::move(result);
  return kServed;
}

int walk_to_json(PyObject* value, Ref& out) noexcept {
  Walker w;
  return w.walk(value, out);
}

namespace {

struct ValueArg {
  PyObject* value;
};
struct FuncArg {
  PyObject* func;
};
constexpr Arg<ValueArg> kValueArgs[] = {{{"value", true}, &ValueArg::value}};
constexpr Arg<FuncArg> kFuncArgs[] = {{{"func", true}, &FuncArg::func}};
constexpr Entry<ValueArg> kWalkEntry{"_native_to_json_walk", kValueArgs, 1};
constexpr Entry<FuncArg> kSetDefaultEntry{"_set_default_object_sym_jsonify", kFuncArgs, 1};

PyObject* py_walk(PyObject*, ValueArg& a) {
  Ref out;
  int r = walk_to_json(a.value, out);
  if (r == kFailed) return nullptr;
  return r == kServed ? out.release() : Py_NewRef(Py_None);
}

PyObject* py_set_default(PyObject*, FuncArg& a) {
  g_default_jsonify.offer(Ref::borrow(a.func));
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef to_json_walk_def() noexcept {
  return method_def<ValueArg, kWalkEntry, py_walk>(
      "_native_to_json_walk", 0, "$module, /",
      "The JSON form of a symbolic tree built in one native pass, or None when the walk cannot serve it.");
}

PyMethodDef set_default_jsonify_def() noexcept {
  return method_def<FuncArg, kSetDefaultEntry, py_set_default>(
      "_set_default_object_sym_jsonify", 0, "$module, /",
      "Hand the host package's default object `sym_jsonify` to the native core (first call wins).");
}

}  // namespace vn::symbolic::ops
