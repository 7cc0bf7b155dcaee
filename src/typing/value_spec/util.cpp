// Small shared routines of the value-spec layer.
#include "util.hpp"

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../set_once.hpp"
#include "../bridge.hpp"
#include "list_walk.hpp"

namespace vn::typing::value_spec {

namespace {

// Gives the value-spec layer its conversions of annotations, type arguments and root paths, and
// two derived payloads: a map from class to union candidate and the spec behind a schema's lone
// string key. Host classes come from the bridge, fetched on each call, while the builtin object
// class is kept here after its first import. The two payload builders return 0 or -1 and hand
// results back through Ref arguments that they empty first, so 0 with empty results means there is
// nothing to derive.
SetOnceObj g_object_type;

// A str that encodes as UTF-8 (the encoding error otherwise); consumes `s`.
PyObject* checked_utf8(PyObject* s) noexcept {
  // Null passes through with its error still set, so a call that makes the str can be nested
  // directly as the argument.
  if (!s) return nullptr;
  if (!PyUnicode_AsUTF8AndSize(s, nullptr)) {
    Py_DECREF(s);
    return nullptr;
  }
  return s;
}

// Adds each class of `vt` (a class or a tuple of them) to the map under
// `candidate`; false when the map is to be discarded (rc stays 0), rc -1 on error.
bool add_candidate_types(PyObject* map, PyObject* vt, PyObject* candidate, int& rc) noexcept {
  bool is_tuple = PyTuple_Check(vt);
  Py_ssize_t n = is_tuple ? PyTuple_GET_SIZE(vt) : 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cls = is_tuple ? PyTuple_GET_ITEM(vt, i) : vt;
    if (!PyType_Check(cls)) return false;
    PyObject* held = nullptr;
    int found = PyDict_GetItemRef(map, cls, &held);
    Ref held_ref = Ref::steal(held);
    if (found < 0) return (rc = -1, false);
    // One class may repeat under the same candidate, but two candidates sharing it make the map
    // ambiguous: (int, float) for one and int for another discards it.
    if (found && held != candidate) return false;
    if (PyDict_SetItem(map, cls, candidate) < 0) return (rc = -1, false);
  }
  return true;
}

// Whether any candidate reports forward references (1), none (0), or -1.
int any_forward_refs(PyObject* candidates) noexcept {
  return for_each_list_item(candidates, [](PyObject* c) noexcept {
    Ref refs = Ref::steal(get_attr(c, Name::forward_refs));
    return refs ? PyObject_IsTrue(refs.get()) : -1;
  });
}

}  // namespace

PyObject* as_type_args(PyObject* x) noexcept {
  return PyTuple_Check(x) ? Py_NewRef(x) : PyTuple_Pack(1, x);
}

PyObject* union_getitem(PyObject* first, PyObject* second) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  // A two-item tuple is the key that Union[first, second] passes to the subscription.
  Ref key = Ref::steal(PyTuple_Pack(2, first, second));
  return key ? PyObject_GetItem(br->union_cls(), key.get()) : nullptr;
}

PyObject* from_annotation(PyObject* annotation) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  PyObject* method = interned(Name::from_annotation);
  PyObject* kwnames = names_tuple<Name::auto_typing>();
  if (!method || !kwnames) return nullptr;
  PyObject* args[] = {br->value_spec_cls(), annotation, Py_True};
  // The count 2 covers the receiver and the annotation; Py_True belongs to the keyword name and is
  // not counted. The offset flag permits a temporary overwrite of args[0], harmless in a local
  // array.
  return PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

PyObject* missing_default() noexcept {
  PyGILState_STATE st = PyGILState_Ensure();
  const TypingBridge* br = bridge();
  // The reference is taken before the release below, while the thread still holds the lock.
  PyObject* r = br ? Py_NewRef(br->missing_value()) : nullptr;
  PyGILState_Release(st);
  return r;
}

PyObject* root_path_str(PyObject* root_path) noexcept {
  if (!root_path || root_path == Py_None) return PyUnicode_FromStringAndSize("", 0);
  return checked_utf8(PyObject_Str(root_path));
}

PyObject* root_path_display(PyObject* root_path) noexcept {
  if (!root_path || root_path == Py_None) return PyUnicode_FromString("None");
  Ref s = Ref::steal(PyObject_Str(root_path));
  if (!s) return nullptr;
  // A lone surrogate becomes "?" here instead of failing as in root_path_str, so the strict decode
  // below always gets valid UTF-8.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace"));
  return bytes ? PyUnicode_FromEncodedObject(bytes.get(), "utf-8", "strict") : nullptr;
}

PyObject* builtin_object_type() noexcept {
  if (PyObject* t = g_object_type.get()) return t;
  Ref obj = Ref::steal(PyImport_ImportModuleAttrString("builtins", "object"));
  if (!obj) return nullptr;
  if (!PyType_Check(obj.get())) return raise_cast_error(obj.get(), "type");
  return g_object_type.offer(std::move(obj));
}

PyObject* generic_getitem_result(PyObject* spec) noexcept {
  // Looked up on every call, so a change of the flag at run time takes effect.
  Ref flag = Ref::steal(PyImport_ImportModuleAttrString("typing", "TYPE_CHECKING"));
  int truth = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (truth < 0) return nullptr;
  return truth ? get_attr(spec, Name::annotation) : Py_NewRef(spec);
}

int build_candidate_type_map(PyObject* candidates, bool no_value_type, Ref& out) noexcept {
  out.reset();
  if (no_value_type) return 0;
  int refs = any_forward_refs(candidates);
  if (refs != 0) return refs < 0 ? -1 : 0;
  Ref map = Ref::steal(PyDict_New());
  if (!map) return -1;
  int rc = for_each_list_item(candidates, [&](PyObject* c) noexcept {
    Ref vt = Ref::steal(get_attr(c, Name::_value_type));
    if (!vt) return -1;
    int err = 0;
    // Keeps a discard (1) apart from an error (-1); the caller of this walk then turns 1 into
    // success without a map.
    return add_candidate_types(map.get(), vt.get(), c, err) ? 0 : (err < 0 ? -1 : 1);
  });
  if (rc != 0) return rc < 0 ? -1 : 0;
  // Handed over only once complete, so a partly filled map never reaches the caller.
  out = std::move(map);
  return 0;
}

int compute_open_str_value_spec(PyObject* schema, Ref& spec, Ref& field) noexcept {
  spec.reset();
  field.reset();
  if (!schema || schema == Py_None) return 0;
  Ref fields = Ref::steal(get_attr(schema, Name::fields));
  if (!fields) return -1;
  Py_ssize_t n = PyObject_Size(fields.get());
  // Zero keys or several leave both results empty without an error.
  if (n != 1) return n < 0 ? -1 : 0;
  Ref items = Ref::steal(call_method(fields.get(), Name::items));
  Ref it = Ref::steal(items ? PyObject_GetIter(items.get()) : nullptr);
  if (!it) return -1;
  Ref first = Ref::steal(PyIter_Next(it.get()));
  if (!first) {
    // An exhausted iterator returns null with no error set, yet -1 must come with an exception.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return -1;
  }
  Ref key = Ref::steal(PySequence_GetItem(first.get(), 0));
  Ref holder = Ref::steal(key ? PySequence_GetItem(first.get(), 1) : nullptr);
  if (!holder) return -1;
  const TypingBridge* br = bridge();
  if (!br) return -1;
  int is_str_key = PyObject_IsInstance(key.get(), br->str_key_cls());
  if (is_str_key <= 0) return is_str_key;
  Ref regex = Ref::steal(get_attr(key.get(), Name::regex));
  if (!regex) return -1;
  // A key restricted by a regex is not open, so it yields no spec.
  if (regex.get() != Py_None) return 0;
  spec = Ref::steal(get_attr(holder.get(), Name::value));
  if (!spec) return -1;
  // Set last, so a failed read of the value leaves both results empty.
  field = std::move(holder);
  return 0;
}

}  // namespace vn::typing::value_spec
