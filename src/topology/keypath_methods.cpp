// KeyPath properties, class methods and methods: construction from text and
// JSON, rendering, relation tests, copies and the pickle form.
#include "../entry.hpp"
#include "../errors.hpp"
#include "../names.hpp"
#include "keypath.hpp"
#include "keypath_entries.hpp"

namespace vn::topology::keypath_entries {

namespace {

constexpr const char* kRootHasNoKey = "Key of root KeyPath does not exist.";
constexpr const char* kRootHasNoParent = "Parent of a root KeyPath does not exist.";

// Properties.

PyObject* get_keys(PyObject* self, void*) {
  KeyPath* p = as_path(self);
  PathRead r(p, HoldPolicy::Receiver);
  if (!r) return nullptr;
  std::span<const Key> keys = p->keys();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    PyObject* k = keys[i].to_object();
    if (!k) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), k);
  }
  return list.release();
}

PyObject* get_key(PyObject* self, void*) {
  KeyPath* p = as_path(self);
  PathRead r(p, HoldPolicy::Receiver);
  if (!r) return nullptr;
  if (p->depth() == 0) {
    PyErr_SetString(PyExc_KeyError, kRootHasNoKey);
    return nullptr;
  }
  return p->keys().back().to_object();
}

PyObject* get_parent(PyObject* self, void*) {
  KeyPath* p = as_path(self);
  PathRead r(p, HoldPolicy::Receiver);
  if (!r) return nullptr;
  if (p->depth() == 0) {
    PyErr_SetString(PyExc_KeyError, kRootHasNoParent);
    return nullptr;
  }
  return KeyPath::make(p->keys().first(p->depth() - 1));
}

PyObject* get_path(PyObject* self, void*) { return text(self); }

PyObject* get_depth(PyObject* self, void*) {
  Py_ssize_t n = length(self);
  return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* get_is_root(PyObject* self, void*) {
  Py_ssize_t n = length(self);
  return n < 0 ? nullptr : PyBool_FromLong(n == 0);
}

// Class methods.

struct ParseArgs {
  PyObject* path_str;
  PyObject* parent;
};
constexpr Arg<ParseArgs> kParseArgs[] = {{{"path_str", true}, &ParseArgs::path_str},
                                         {{"parent", false, "None", true}, &ParseArgs::parent}};
constexpr Entry<ParseArgs> kParse{"KeyPath.parse", kParseArgs, 2};
PyObject* parse(PyObject*, ParseArgs& a) {
  if (a.parent && !KeyPath::check(a.parent)) return raise_arg_cast_error("parent", a.parent, "KeyPath");
  return KeyPath::parse(a.path_str, a.parent ? KeyPath::cast(a.parent) : nullptr);
}

struct ValueArgs {
  PyObject* value;
};
constexpr Arg<ValueArgs> kValueArgs[] = {{{"value", true}, &ValueArgs::value}};
constexpr Entry<ValueArgs> kFromValue{"KeyPath.from_value", kValueArgs, 1};
PyObject* from_value(PyObject*, ValueArgs& a) { return KeyPath::from_value_inner(a.value); }

constexpr Entry<ValueArgs> kAccept{"KeyPath.__vn_accept__", kValueArgs, 1};
PyObject* vn_accept(PyObject*, ValueArgs& a) {
  if (!PyUnicode_Check(a.value)) Py_RETURN_NOTIMPLEMENTED;
  return KeyPath::parse(a.value, nullptr);
}

struct JsonArgs {
  PyObject* json_value;
};
constexpr Arg<JsonArgs> kJsonArgs[] = {{{"json_value", true}, &JsonArgs::json_value}};
constexpr Entry<JsonArgs> kFromJson{"KeyPath.from_json", kJsonArgs, 1, false, true};
PyObject* from_json(PyObject*, JsonArgs& a, ParsedExtras&) {
  if (!PyDict_Check(a.json_value)) return raise_arg_cast_error("json_value", a.json_value, "dict");
  PyObject* name = interned(Name::value);
  if (!name) return nullptr;
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(a.json_value, name, &value);
  if (found < 0) return nullptr;
  if (found == 0) {
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
  }
  Ref v = Ref::steal(value);
  return KeyPath::parse(v.get(), nullptr);
}

// Methods. The receiver is read under a path hold declared with the entry.

struct PathStrArgs {
  PyObject* preserve_complex_keys;
};
constexpr Arg<PathStrArgs> kPathStrArgs[] = {
    {{"preserve_complex_keys", false, "True"}, &PathStrArgs::preserve_complex_keys}};
constexpr Entry<PathStrArgs> kPathStr{"KeyPath.path_str", kPathStrArgs, 1};
PyObject* path_str(PyObject* self, PathStrArgs& a) {
  bool preserve = true;
  if (!opt_bool_arg("preserve_complex_keys", a.preserve_complex_keys, &preserve)) return nullptr;
  return KeyPath::render_keys(as_path(self)->keys(), preserve);
}

constexpr Entry<NoArgs> kFormat{"KeyPath.format", true, true};
PyObject* format(PyObject* self, NoArgs&, ParsedExtras&) { return text(self); }

constexpr Entry<NoArgs> kToJson{"KeyPath.to_json", false, true};
PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras&) {
  Ref t = Ref::steal(text(self));
  Ref d = Ref::steal(t ? json_head(kKeyPathSerializationKey) : nullptr);
  if (!d || set_item(d.get(), Name::value, t.get()) < 0) return nullptr;
  return d.release();
}

struct OtherArgs {
  PyObject* other;
};
constexpr Arg<OtherArgs> kOtherArgs[] = {{{"other", true}, &OtherArgs::other}};
constexpr Entry<OtherArgs> kRelative{"KeyPath.is_relative_to", kOtherArgs, 1};
PyObject* is_relative_to(PyObject* self, OtherArgs& a) {
  Ref other = Ref::steal(KeyPath::from_value_inner(a.other));
  if (!other) return nullptr;
  KeyPath* p = as_path(self);
  KeyPath* o = KeyPath::cast(other.get());
  PathRead ro(o, HoldPolicy::Internal);
  if (!ro) return nullptr;
  std::span<const Key> xs = p->keys(), ys = o->keys();
  if (xs.size() < ys.size()) Py_RETURN_FALSE;
  for (size_t i = 0; i < ys.size(); ++i) {
    int r = Key::py_eq(xs[i], ys[i]);
    if (r < 0) return nullptr;
    if (!r) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* copy(PyObject* self, PyObject*) {
  KeyPath* p = as_path(self);
  PathRead r(p, HoldPolicy::Receiver);
  return r ? KeyPath::make(p->keys()) : nullptr;
}

// A deep copy of an Other key's object, read back as a key.
bool deep_copy_key(const Key& k, PyObject* deepcopy, PyObject* memo, PathBuilder& out) {
  if (!k.is_other()) return out.push(k);
  Ref c = Ref::steal(PyObject_CallFunctionObjArgs(deepcopy, k.object(), memo, nullptr));
  return c && out.push(Key::from_py(c.get()));
}

struct MemoArgs {
  PyObject* memo;
};
constexpr Arg<MemoArgs> kMemoArgs[] = {{{"memo", true}, &MemoArgs::memo}};
constexpr Entry<MemoArgs> kDeepcopy{"KeyPath.__deepcopy__", kMemoArgs, 1};
PyObject* deepcopy(PyObject* self, MemoArgs& a) {
  KeyPath* p = as_path(self);
  Ref fn = Ref::steal(PyImport_ImportModuleAttrString("copy", "deepcopy"));
  if (!fn) return nullptr;
  PathBuilder b(p->depth());
  for (const Key& k : p->keys()) {
    if (!deep_copy_key(k, fn.get(), a.memo, b)) return nullptr;
  }
  return b.finish();
}

// The fixed part and the inline keys (the interpreter's own count covers
// only the fixed part of a class without items).
PyObject* sizeof_path(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(sizeof(KeyPath) + as_path(self)->depth() * sizeof(Key));
}

PyObject* reduce(PyObject* self, PyObject*) {
  KeyPath* p = as_path(self);
  PathRead h(p, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref cls = Ref::steal(PyImport_ImportModuleAttrString("vorn_core", "KeyPath"));
  if (!cls) return nullptr;
  Ref keys = Ref::steal(get_keys(self, nullptr));
  if (!keys) return nullptr;
  return Py_BuildValue("(O(O))", cls.get(), keys.get());
}

}  // namespace

PyMethodDef kMethods[] = {
    method_def<ParseArgs, kParse, parse>("parse", METH_CLASS, "$cls, /",
                                         "A new path: the parent's keys, then the keys parsed from `path_str`."),
    method_def<ValueArgs, kFromValue, from_value>("from_value", METH_CLASS, "$cls, /",
                                                  "A path from a KeyPath (itself), a str or an int."),
    method_def<ValueArgs, kAccept, vn_accept>("__vn_accept__", METH_CLASS, "$cls, /",
                                              "A path parsed from a str, else NotImplemented."),
    method_def<JsonArgs, kFromJson, from_json>("from_json", METH_CLASS, "$cls, /",
                                               "A path read from its JSON form."),
    method_def<PathStrArgs, kPathStr, path_str, ReadsPath>("path_str", 0, "$self, /",
                                                           "The keys rendered afresh."),
    method_def<NoArgs, kFormat, format>("format", 0, "$self, /", "The path text, whatever the arguments."),
    method_def<NoArgs, kToJson, to_json>("to_json", 0, "$self, /",
                                         "The JSON form {\"_type\": ..., \"value\": path text}."),
    method_def<OtherArgs, kRelative, is_relative_to, ReadsPath>(
        "is_relative_to", 0, "$self, /", "Whether this path starts with `other`."),
    query_row(),
    get_row(),
    exists_row(),
    noargs_def<copy>("__copy__", "__copy__($self, /)\n--\n\nA new path with the same keys."),
    method_def<MemoArgs, kDeepcopy, deepcopy, ReadsPath>(
        "__deepcopy__", 0, "$self, /", "A new path whose non-string, non-int keys are deep copies."),
    noargs_def<reduce>("__reduce__", "__reduce__($self, /)\n--\n\nThe pickle form."),
    noargs_def<sizeof_path>("__sizeof__", "__sizeof__($self, /)\n--\n\nThe size of the path in memory, in bytes."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    getter_def<get_keys>("keys", "A copy of the keys in this path."),
    getter_def<get_key>("key", "The rightmost key (`KeyError` at the root)."),
    getter_def<get_parent>("parent", "The parent path (`KeyError` at the root)."),
    getter_def<get_path>("path", nullptr),
    getter_def<get_depth>("depth", nullptr),
    getter_def<get_is_root>("is_root", nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vn::topology::keypath_entries
