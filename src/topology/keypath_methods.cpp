// KeyPath properties, class methods and methods: construction from text and
// JSON, rendering, relation tests, copies and the pickle form.
#include "../args.hpp"
#include "../errors.hpp"
#include "../set_once.hpp"
#include "keypath.hpp"
#include "keypath_entries.hpp"

namespace vn::topology::keypath_entries {

namespace {

constexpr const char* kRootHasNoKey = "Key of root KeyPath does not exist.";
constexpr const char* kRootHasNoParent = "Parent of a root KeyPath does not exist.";

SetOnceObj g_value_name;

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

const Param kParseParams[] = {{"path_str", true}, {"parent", false}};
const Signature kParseSig{"KeyPath.parse", kParseParams, 2, 2};
PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  if (!parse_args(kParseSig, args, n, kw, a)) return nullptr;
  PyObject* parent = a[1] == Py_None ? nullptr : a[1];
  if (parent && !KeyPath::check(parent)) return raise_arg_cast_error("parent", parent, "KeyPath");
  return KeyPath::parse(a[0], parent ? KeyPath::cast(parent) : nullptr);
}

const Param kValueParam[] = {{"value", true}};
const Signature kFromValueSig{"KeyPath.from_value", kValueParam, 1, 1};
PyObject* from_value(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kFromValueSig, args, n, kw, a)) return nullptr;
  return KeyPath::from_value_inner(a[0]);
}

const Signature kAcceptSig{"KeyPath.__vn_accept__", kValueParam, 1, 1};
PyObject* vn_accept(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kAcceptSig, args, n, kw, a)) return nullptr;
  if (!PyUnicode_Check(a[0])) Py_RETURN_NOTIMPLEMENTED;
  return KeyPath::parse(a[0], nullptr);
}

const Param kJsonParam[] = {{"json_value", true}};
const Signature kFromJsonSig{"KeyPath.from_json", kJsonParam, 1, 1, false, true};
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  ParsedExtras extras;
  if (!parse_args(kFromJsonSig, args, n, kw, a, &extras)) return nullptr;
  if (!PyDict_Check(a[0])) return raise_arg_cast_error("json_value", a[0], "dict");
  PyObject* name = interned(g_value_name, "value");
  if (!name) return nullptr;
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(a[0], name, &value);
  if (found < 0) return nullptr;
  if (found == 0) {
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
  }
  Ref v = Ref::steal(value);
  return KeyPath::parse(v.get(), nullptr);
}

// Methods.

const Param kPathStrParams[] = {{"preserve_complex_keys", false}};
const Signature kPathStrSig{"KeyPath.path_str", kPathStrParams, 1, 1};
PyObject* path_str(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kPathStrSig, args, n, kw, a)) return nullptr;
  int preserve = a[0] ? strict_bool_arg("preserve_complex_keys", a[0]) : 1;
  if (preserve < 0) return nullptr;
  KeyPath* p = as_path(self);
  PathRead r(p, HoldPolicy::Receiver);
  if (!r) return nullptr;
  return KeyPath::render_keys(p->keys(), preserve != 0);
}

PyObject* format(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) { return text(self); }

const Signature kToJsonSig{"KeyPath.to_json", nullptr, 0, 0, false, true};
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  ParsedExtras extras;
  if (!parse_args(kToJsonSig, args, n, kw, nullptr, &extras)) return nullptr;
  Ref t = Ref::steal(text(self));
  if (!t) return nullptr;
  return Py_BuildValue("{s:s,s:O}", "_type", kKeyPathSerializationKey, "value", t.get());
}

const Param kOtherParam[] = {{"other", true}};
const Signature kRelativeSig{"KeyPath.is_relative_to", kOtherParam, 1, 1};
PyObject* is_relative_to(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kRelativeSig, args, n, kw, a)) return nullptr;
  Ref other = Ref::steal(KeyPath::from_value_inner(a[0]));
  if (!other) return nullptr;
  KeyPath* p = as_path(self);
  KeyPath* o = KeyPath::cast(other.get());
  PathRead rp(p, HoldPolicy::Receiver);
  if (!rp) return nullptr;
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

const Param kMemoParam[] = {{"memo", true}};
const Signature kDeepcopySig{"KeyPath.__deepcopy__", kMemoParam, 1, 1};
PyObject* deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[1];
  if (!parse_args(kDeepcopySig, args, n, kw, a)) return nullptr;
  KeyPath* p = as_path(self);
  PathRead h(p, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref fn = Ref::steal(PyImport_ImportModuleAttrString("copy", "deepcopy"));
  if (!fn) return nullptr;
  PathBuilder b(p->depth());
  for (const Key& k : p->keys()) {
    if (!deep_copy_key(k, fn.get(), a[0], b)) return nullptr;
  }
  return b.finish();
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
    {"parse", VN_FASTCALL(parse), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "parse($cls, /, path_str, parent=None)\n--\n\n"
     "A new path: the parent's keys, then the keys parsed from `path_str`."},
    {"from_value", VN_FASTCALL(from_value), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_value($cls, /, value)\n--\n\nA path from a KeyPath (itself), a str or an int."},
    {"__vn_accept__", VN_FASTCALL(vn_accept), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__vn_accept__($cls, /, value)\n--\n\nA path parsed from a str, else NotImplemented."},
    {"from_json", VN_FASTCALL(from_json), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_json($cls, /, json_value, **_kwargs)\n--\n\nA path read from its JSON form."},
    {"path_str", VN_FASTCALL(path_str), METH_FASTCALL | METH_KEYWORDS,
     "path_str($self, /, preserve_complex_keys=True)\n--\n\nThe keys rendered afresh."},
    {"format", VN_FASTCALL(format), METH_FASTCALL | METH_KEYWORDS,
     "format($self, /, *args, **kwargs)\n--\n\nThe path text, whatever the arguments."},
    {"to_json", VN_FASTCALL(to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json($self, /, **_kwargs)\n--\n\nThe JSON form {\"_type\": ..., \"value\": path text}."},
    {"is_relative_to", VN_FASTCALL(is_relative_to), METH_FASTCALL | METH_KEYWORDS,
     "is_relative_to($self, /, other)\n--\n\nWhether this path starts with `other`."},
    {"query", VN_FASTCALL(query), METH_FASTCALL | METH_KEYWORDS,
     "query($self, /, src, use_inferred=False)\n--\n\nThe value at this path inside `src`."},
    {"get", VN_FASTCALL(get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, src, default_value=None, use_inferred=False)\n--\n\n"
     "The value at this path, or `default_value` when a key is absent."},
    {"exists", VN_FASTCALL(exists), METH_FASTCALL | METH_KEYWORDS,
     "exists($self, /, src)\n--\n\nWhether this path exists inside `src`."},
    {"__copy__", copy, METH_NOARGS, "__copy__($self, /)\n--\n\nA new path with the same keys."},
    {"__deepcopy__", VN_FASTCALL(deepcopy), METH_FASTCALL | METH_KEYWORDS,
     "__deepcopy__($self, /, memo)\n--\n\nA new path whose non-string, non-int keys are deep copies."},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nThe pickle form."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"keys", get_keys, nullptr, "A copy of the keys in this path.", nullptr},
    {"key", get_key, nullptr, "The rightmost key (`KeyError` at the root).", nullptr},
    {"parent", get_parent, nullptr, "The parent path (`KeyError` at the root).", nullptr},
    {"path", get_path, nullptr, nullptr, nullptr},
    {"depth", get_depth, nullptr, nullptr, nullptr},
    {"is_root", get_is_root, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vn::topology::keypath_entries
