// Object JSON: plain copies of field values under a seen set, the two
// to-JSON functions and the plain-JSON test, every walk bounded by the
// recursion limit.
#include "serde.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hold.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../typing/key_specs.hpp"
#include "../../typing/schema/mod.hpp"
#include "../ops.hpp"
#include "messages.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::serde {

namespace {

using ops::is_wire_primitive;

bool is_from_json_primitive(PyObject* v) noexcept { return is_wire_primitive(v) || Py_TYPE(v) == &PyBytes_Type; }

// The walk's own test: a wire marker after any leading backslashes, or a
// text without a UTF-8 form.
bool is_marker_like(PyObject* key) noexcept { return ops::is_wire_marker_like(key); }

// Enters one level of a recursive walk, counted against the recursion
// limit (and the interpreter's own C-stack guard): false with RecursionError set.
class Depth {
 public:
  Depth() noexcept {
    if (t_depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError, msg::kJsonWalkTooDeep);
      return;
    }
    if (Py_EnterRecursiveCall(msg::kJsonWalkWhere)) return;
    ++t_depth;
    ok_ = true;
  }
  ~Depth() {
    if (!ok_) return;
    --t_depth;
    Py_LeaveRecursiveCall();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
  explicit operator bool() const noexcept { return ok_; }

 private:
  static thread_local int t_depth;
  bool ok_ = false;
};

thread_local int Depth::t_depth = 0;

// --- to-JSON ---

enum class Copy { Done, Declined, Error };

using Seen = std::unordered_set<const PyObject*>;

// Adds `v` to the seen set: 1 added, 0 already there, -1 on MemoryError.
int first_sight(Seen& seen, PyObject* v) noexcept {
  return guarded(-1, [&] { return seen.insert(v).second ? 1 : 0; });
}

Copy plain_value_to_json(PyObject* value, Seen& seen, Ref& out) noexcept;

Copy copy_list(PyObject* list, Seen& seen, Ref& out) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n > 0 && is_marker_like(PyList_GET_ITEM(list, 0))) return Copy::Declined;
  bool all_wire = true;
  for (Py_ssize_t i = 0; all_wire && i < n; ++i) all_wire = is_wire_primitive(PyList_GET_ITEM(list, i));
  if (all_wire) {
    out = Ref::steal(PyList_GetSlice(list, 0, n));
    return out ? Copy::Done : Copy::Error;
  }
  Ref made = Ref::steal(PyList_New(0));
  if (!made) return Copy::Error;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i)), copy;
    if (!item) return Copy::Error;
    Copy c = plain_value_to_json(item.get(), seen, copy);
    if (c != Copy::Done) return c;
    if (PyList_Append(made.get(), copy.get()) < 0) return Copy::Error;
  }
  out = std::move(made);
  return Copy::Done;
}

Copy copy_dict(PyObject* dict, Seen& seen, Ref& out) noexcept {
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return Copy::Error;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  bool all_wire = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (is_marker_like(PyTuple_GET_ITEM(pair, 0))) return Copy::Declined;
    all_wire = all_wire && is_wire_primitive(PyTuple_GET_ITEM(pair, 1));
  }
  if (all_wire) {
    out = Ref::steal(PyDict_Copy(dict));
    return out ? Copy::Done : Copy::Error;
  }
  Ref made = Ref::steal(PyDict_New());
  if (!made) return Copy::Error;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    Ref copy;
    Copy c = plain_value_to_json(PyTuple_GET_ITEM(pair, 1), seen, copy);
    if (c != Copy::Done) return c;
    if (PyDict_SetItem(made.get(), PyTuple_GET_ITEM(pair, 0), copy.get()) < 0) return Copy::Error;
  }
  out = std::move(made);
  return Copy::Done;
}

Copy plain_value_to_json(PyObject* value, Seen& seen, Ref& out) noexcept {
  if (is_wire_primitive(value)) {
    out = Ref::borrow(value);
    return Copy::Done;
  }
  bool list = PyList_CheckExact(value);
  if (!list && !PyDict_CheckExact(value)) return Copy::Declined;
  int first = first_sight(seen, value);
  if (first <= 0) return first < 0 ? Copy::Error : Copy::Declined;
  Depth depth;
  if (!depth) return Copy::Error;
  Ref held = Ref::borrow(value);
  return list ? copy_list(value, seen, out) : copy_dict(value, seen, out);
}

// Stores `value` under `key`: 1 stored, 0 declined, -1.
int emit_inline_value(PyObject* json, PyObject* key, PyObject* value, Seen& seen) noexcept {
  Ref copy;
  Copy c = plain_value_to_json(value, seen, copy);
  if (c != Copy::Done) return c == Copy::Error ? -1 : 0;
  return PyDict_SetItem(json, key, copy.get()) < 0 ? -1 : 1;
}

// The inline field dict and a new JSON dict holding "_type": 1, 0 (decline), -1.
int inline_json_head(PyObject* obj, Ref& fields, Ref& json) noexcept {
  if (!sym_object::check(obj)) return 0;
  if (sym_object::inline_storage(obj, fields) < 0) return -1;
  if (!fields) return 0;
  Ref key = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), Name::dunder_serialization_key));
  json = Ref::steal(key ? json_head(key.get()) : nullptr);
  return json ? 1 : -1;
}

// Emits the stored value of `name`: 1, 0 for an absent name or a decline, -1.
int emit_present(PyObject* json, PyObject* fields, PyObject* name, Seen& seen) noexcept {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(fields, name, &found);
  if (r <= 0) return r;
  Ref value = Ref::steal(found);
  return emit_inline_value(json, name, value.get(), seen);
}

PyObject* to_json(PyObject* obj, PyObject* plan) noexcept {
  Ref fields, json;
  int head = inline_json_head(obj, fields, json);
  if (head <= 0) return head < 0 ? nullptr : Py_NewRef(Py_None);
  Seen seen;
  Ref it = Ref::steal(PyObject_GetIter(plan));
  if (!it) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    int r = emit_present(json.get(), fields.get(), name.get(), seen);
    if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
  }
  return PyErr_Occurred() ? nullptr : json.release();
}

// Emits the plan's constants in [from, to): 1, 0 (decline), -1.
int emit_constants(PyObject* json, PyObject* fields, const typing::schema::open_plan::OpenSchemaPlan& plan,
                   size_t from, size_t to, Seen& seen) noexcept {
  for (size_t i = from; i < to; ++i) {
    int r = emit_present(json, fields, plan.const_value_specs[i].first.get(), seen);
    if (r <= 0) return r;
  }
  return 1;
}

// Emits the storage keys that are no plan constant, in storage order.
int emit_residue(PyObject* json, PyObject* fields, const typing::schema::open_plan::OpenSchemaPlan& plan,
                 Seen& seen) noexcept {
  Ref items = Ref::steal(PyDict_Items(fields));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    std::string_view text;
    int utf8 = typing::key_specs::const_key_utf8(key, text);  // a text without UTF-8 form is no constant
    if (utf8 < 0) return -1;
    if (utf8 && plan.const_index.find(text)) continue;
    if (is_marker_like(key)) return 0;
    int r = emit_inline_value(json, key, PyTuple_GET_ITEM(pair, 1), seen);
    if (r <= 0) return r;
  }
  return 1;
}

// Whether every storage key is a str: 1 / 0.
int all_str_keys(PyObject* fields) noexcept {
  Ref keys = Ref::steal(PyDict_Keys(fields));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (!PyUnicode_Check(PyList_GET_ITEM(keys.get(), i))) return 0;
  }
  return 1;
}

int emit_open(PyObject* json, PyObject* fields, const typing::schema::open_plan::OpenSchemaPlan& plan) noexcept {
  int r = all_str_keys(fields);
  if (r <= 0) return r;
  Seen seen;
  size_t n = plan.const_value_specs.size();
  r = emit_constants(json, fields, plan, 0, plan.wildcard_pos, seen);
  if (r > 0) r = emit_residue(json, fields, plan, seen);
  if (r > 0) r = emit_constants(json, fields, plan, plan.wildcard_pos, n, seen);
  return r;
}

PyObject* to_json_open(PyObject* obj) noexcept {
  namespace sch = typing::schema;
  Ref schema = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), Name::dunder_schema));
  if (!schema) return nullptr;
  if (!sch::Schema::check(schema.get())) Py_RETURN_NONE;
  SharedHold h(sch::schema_hold(schema.get()), HoldPolicy::Internal);
  if (!h) return nullptr;
  sch::MetaPtr m = sch::Schema::cast(schema.get())->meta();
  if (!m || !m->open_plan) Py_RETURN_NONE;
  Ref fields, json;
  int r = inline_json_head(obj, fields, json);
  if (r > 0) r = emit_open(json.get(), fields.get(), *m->open_plan);
  if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
  return json.release();
}

// --- from-JSON ---

// The containers on the current walk path: one met again is a cycle.
using Path = std::vector<const PyObject*>;

int is_plain_json_child(PyObject* value, Path& path) noexcept;

// Every value of `values` (a list) is a JSON-side primitive or a plain child.
int all_plain(PyObject* values, Path& path) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    PyObject* v = PyList_GET_ITEM(values, i);
    if (is_from_json_primitive(v)) continue;
    int r = is_plain_json_child(v, path);
    if (r <= 0) return r;
  }
  return 1;
}

int plain_list(PyObject* list, Path& path) noexcept {
  Ref items = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
  if (!items) return -1;
  if (PyList_GET_SIZE(items.get()) > 0) {
    PyObject* tuple_word = interned(Name::dunder_tuple);
    int eq = tuple_word ? PyObject_RichCompareBool(PyList_GET_ITEM(items.get(), 0), tuple_word, Py_EQ) : -1;
    if (eq != 0) return eq < 0 ? -1 : 0;
  }
  return all_plain(items.get(), path);
}

int plain_dict(PyObject* dict, Path& path) noexcept {
  for (Name marker : {Name::_type, Name::dunder_ref, Name::dunder_symbolic}) {
    PyObject* key = interned(marker);
    int has = key ? PyDict_Contains(dict, key) : -1;
    if (has != 0) return has < 0 ? -1 : 0;
  }
  Ref keys = Ref::steal(PyDict_Keys(dict));
  Ref values = Ref::steal(keys ? PyDict_Values(dict) : nullptr);
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (is_marker_like(PyList_GET_ITEM(keys.get(), i))) return 0;
  }
  return all_plain(values.get(), path);
}

int is_plain_json_child(PyObject* value, Path& path) noexcept {
  if (is_from_json_primitive(value)) return 1;
  bool list = PyList_CheckExact(value);
  if (!list && !PyDict_CheckExact(value)) return 0;
  for (const PyObject* on_path : path) {
    if (on_path == value) return 0;
  }
  Depth depth;
  if (!depth || !try_push_back(path, value)) return -1;
  Ref held = Ref::borrow(value);
  int r = list ? plain_list(value, path) : plain_dict(value, path);
  path.pop_back();
  return r;
}

PyObject* all_plain_json(PyObject* json_value, PyObject* raw_safe) noexcept {
  // Only an exact dict passes as keyword arguments unchanged.
  if (!PyDict_CheckExact(json_value)) Py_RETURN_FALSE;
  Ref items = Ref::steal(PyDict_Items(json_value));
  if (!items) return nullptr;
  Path path;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    int safe = PySequence_Contains(raw_safe, PyTuple_GET_ITEM(pair, 0));
    if (safe <= 0) return safe < 0 ? nullptr : Py_NewRef(Py_False);
    PyObject* v = PyTuple_GET_ITEM(pair, 1);
    int plain = is_from_json_primitive(v) ? 1 : is_plain_json_child(v, path);
    if (plain <= 0) return plain < 0 ? nullptr : Py_NewRef(Py_False);
  }
  Py_RETURN_TRUE;
}

// --- the Python surface ---

struct PlanArgs {
  PyObject* obj;
  PyObject* plan;
};
struct ObjArg {
  PyObject* obj;
};
struct PlainArgs {
  PyObject* json_value;
  PyObject* raw_safe;
};
constexpr Arg<PlanArgs> kPlanArgs[] = {{{"obj", true}, &PlanArgs::obj}, {{"plan", true}, &PlanArgs::plan}};
constexpr Arg<ObjArg> kObjArg[] = {{{"obj", true}, &ObjArg::obj}};
constexpr Arg<PlainArgs> kPlainArgs[] = {{{"json_value", true}, &PlainArgs::json_value},
                                         {{"raw_safe", true}, &PlainArgs::raw_safe}};
constexpr Entry<PlanArgs> kToJson{"_native_inline_object_to_json", kPlanArgs, 2};
constexpr Entry<ObjArg> kToJsonOpen{"_native_inline_object_to_json_open", kObjArg, 1};
constexpr Entry<PlainArgs> kAllPlain{"_native_from_json_all_plain", kPlainArgs, 2};

PyObject* f_to_json(PyObject*, PlanArgs& a) { return to_json(a.obj, a.plan); }
PyObject* f_to_json_open(PyObject*, ObjArg& a) { return to_json_open(a.obj); }
PyObject* f_all_plain(PyObject*, PlainArgs& a) { return all_plain_json(a.json_value, a.raw_safe); }

}  // namespace

PyMethodDef to_json_def() noexcept {
  return module_def<PlanArgs, kToJson, f_to_json>("The JSON dict of a constant-key object, or None.");
}
PyMethodDef to_json_open_def() noexcept {
  return module_def<ObjArg, kToJsonOpen, f_to_json_open>("The JSON dict of an open-schema object, or None.");
}
PyMethodDef all_plain_def() noexcept {
  return module_def<PlainArgs, kAllPlain, f_all_plain>(
      "Whether a JSON dict passes to the class unchanged as keyword arguments.");
}

}  // namespace vn::symbolic::object::serde
