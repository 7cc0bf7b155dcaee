// Small routines shared by the engine's operations.
#include "helpers.hpp"

#include <string>

#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../../nomem.hpp"
#include "../../../topology/keypath.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../messages.hpp"

namespace vn::typing::value_spec {

namespace {

// Gives the engine's operations shared answers in a few forms: new references, ints that are 1, 0
// or -1 with the error set, and NativeAnswer for objects that may not be native specs. The error
// helpers build on each other: wrap_transform_error takes the pending error, exception_text turns
// it into text, and text_on_path adds the path suffix that raise_on_path also uses. The
// NativeAnswer readers look into an engine only inside with_native_base, which holds the spec
// while their lambda runs.
int truth_of_eq(PyObject* a, PyObject* b) noexcept {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

NativeAnswer answer(bool b) noexcept { return b ? NativeAnswer::True : NativeAnswer::False; }

// A str whose characters that cannot be encoded as UTF-8 are replaced; consumes `s`.
PyObject* encodable(PyObject* s) noexcept {
  Ref text = Ref::steal(s);
  // A null input passes straight through with its error still pending, and text that already
  // encodes is returned unchanged.
  if (!text || PyUnicode_AsUTF8AndSize(text.get(), nullptr)) return text.release();
  // The encoding error has to be cleared before the next calls. With "replace", a lone surrogate
  // between "a" and "b" comes out as "a?b".
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
  return bytes ? PyUnicode_FromEncodedObject(bytes.get(), "utf-8", "strict") : nullptr;
}

// str() of a raised exception, or the unprintable form (its failure reported
// as unraisable).
PyObject* exception_text(PyObject* exc) noexcept {
  if (PyObject* s = PyObject_Str(exc)) return encodable(s);
  PyErr_WriteUnraisable(exc);
  Ref tname = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  const char* n = tname ? PyUnicode_AsUTF8AndSize(tname.get(), nullptr) : nullptr;
  if (!n) {
    // Without a readable type name, the fixed text that names no type is used.
    PyErr_Clear();
    return PyUnicode_FromString(msg::kUnprintableNoName);
  }
  return PyUnicode_FromFormat(msg::kUnprintable, n);
}

}  // namespace

PyObject* child_path(Py_ssize_t index, PyObject* parent) noexcept {
  PyTypeObject* kp = topology::KeyPath::type();
  Ref i = Ref::steal(kp ? PyLong_FromSsize_t(index) : nullptr);
  if (!i) return nullptr;
  bool has_parent = parent && parent != Py_None;
  PyObject* args[] = {i.get(), parent};
  // The array holds both arguments in either case; only the count decides whether `parent` is
  // passed.
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(kp), args, has_parent ? 2 : 1, nullptr);
}

PyObject* ensure_keypath(PyObject* root_path) noexcept {
  if (root_path && root_path != Py_None) return Py_NewRef(root_path);
  return topology::KeyPath::make({});
}

int opt_eq_obj(PyObject* a, PyObject* b) noexcept {
  // Absence has two spellings here: nullptr for `a`, None for `b`. `b` must be a real object.
  if (!a) return b == Py_None;
  // Answering here keeps `a`'s own __eq__ from being called with None.
  if (b == Py_None) return 0;
  return truth_of_eq(a, b);
}

int regex_eq(PyObject* a, PyObject* b) noexcept {
  if (!a || !b) return !a && !b;
  return truth_of_eq(a, b);
}

int regex_pattern_str(PyObject* regex, Ref& out) noexcept {
  out.reset();
  if (!regex) return 0;
  Ref p = Ref::steal(get_attr(regex, Name::pattern));
  if (!p) return -1;
  // A pattern compiled from bytes has a bytes `pattern` and is refused here.
  if (!PyUnicode_Check(p.get())) {
    raise_cast_error(p.get(), "str");
    return -1;
  }
  out = std::move(p);
  return 0;
}

PyObject* opt_str(PyObject* obj) noexcept {
  if (!obj) return PyUnicode_FromString("None");
  PyObject* s = PyObject_Str(obj);
  // Text with a lone surrogate is dropped and its encoding error stays pending, so the caller gets
  // nullptr.
  if (s && !PyUnicode_AsUTF8AndSize(s, nullptr)) Py_CLEAR(s);
  return s;
}

int spec_is_compatible(PyObject* spec, PyObject* other) noexcept {
  PyObject* method = interned(Name::is_compatible);
  Ref r = Ref::steal(method ? PyObject_CallMethodOneArg(spec, method, other) : nullptr);
  if (!r) return -1;
  // Truthiness is not accepted: an int 1 raises a cast error instead of counting as true.
  if (!PyBool_Check(r.get())) {
    raise_cast_error(r.get(), "bool");
    return -1;
  }
  return r.get() == Py_True;
}

PyObject* any_if_no_annotation(PyObject* annotation) noexcept {
  int missing = is_missing(annotation);
  if (missing < 0) return nullptr;
  if (!missing) return Py_NewRef(annotation);
  return PyImport_ImportModuleAttrString("typing", "Any");
}

PyObject* text_on_path(PyObject* message, PyObject* path_text) noexcept {
  Ref m = Ref::steal(message);
  if (!m) return nullptr;
  Py_ssize_t mn = 0, pn = 0;
  // `ms` and `ps` point into buffers owned by the two str objects, so `m` must live until the new
  // text is built.
  const char* ms = PyUnicode_AsUTF8AndSize(m.get(), &mn);
  const char* ps = ms ? PyUnicode_AsUTF8AndSize(path_text, &pn) : nullptr;
  if (!ps) return nullptr;
  // Building a std::string can throw, and this function is noexcept, so the work runs inside
  // guarded.
  return guarded<PyObject*>(nullptr, [&] {
    std::string s = message_on_path({ms, static_cast<size_t>(mn)}, {ps, static_cast<size_t>(pn)});
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

PyObject* raise_on_path(PyObject* exc_type, PyObject* message, PyObject* path_text) noexcept {
  Ref text = Ref::steal(text_on_path(message, path_text));
  // If the text could not be built, the error from that attempt stays pending in place of
  // `exc_type`.
  if (text) PyErr_SetObject(exc_type, text.get());
  return nullptr;
}

PyObject* wrap_transform_error(PyObject* path_text) noexcept {
  // Taking the error out clears the indicator, so the exception's own __str__ can run without an
  // error pending.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return nullptr;
  // The type needs its own reference because the exception is released before the type is called.
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  Ref text = Ref::steal(exception_text(exc.get()));
  exc.reset();  // nothing of the original error carries over
  Ref message = Ref::steal(text ? text_on_path(text.release(), path_text) : nullptr);
  // The type is called with the message alone. If its constructor needs other arguments, that
  // failure becomes the pending error.
  Ref replacement = Ref::steal(message ? PyObject_CallOneArg(type.get(), message.get()) : nullptr);
  if (replacement) PyErr_SetObject(type.get(), replacement.get());
  return nullptr;
}

NativeAnswer strict_is_true(PyObject* obj) noexcept {
  return with_native_base(obj, [](const SpecEngine& e) { return answer(e.is_strict()); });
}

NativeAnswer is_tuple_kind(PyObject* obj) noexcept {
  return with_native_base(obj, [](const SpecEngine& e) { return answer(e.kind.tag() == KindTag::Tuple); });
}

NativeAnswer plain_noneable(PyObject* obj) noexcept {
  return with_native_base(obj, [](const SpecEngine& e) {
    // A noneable spec that is frozen or has a transform answers False, just like one that is not
    // noneable.
    return answer(e.is_noneable && !e.frozen && !e.transform);
  });
}

NativeAnswer plain_any(PyObject* obj) noexcept {
  return with_native_base(obj, [](const SpecEngine& e) {
    return answer(e.kind.tag() == KindTag::Any && !e.frozen && !e.transform);
  });
}

NativeAnswer plain_object_type(PyObject* obj, Ref& out) noexcept {
  out.reset();
  return with_native_base(obj, [&](const SpecEngine& e) {
    // An Object spec without a stored value type also answers False, so True guarantees that `out`
    // is set.
    if (e.kind.tag() != KindTag::Object || e.frozen || e.transform || !e.value_type)
      return NativeAnswer::False;
    out = Ref::borrow(e.value_type.get());
    return NativeAnswer::True;
  });
}

int candidate_value_type(PyObject* candidate, Ref& out) noexcept {
  out.reset();
  if (is_native_spec(candidate)) {
    SpecObject* s = as_spec(candidate);
    // The hold covers the read of the engine; `out` keeps its own reference and stays valid
    // afterwards.
    SharedHold hold(s->hold, HoldPolicy::Internal);
    if (!hold) return -1;
    return s->engine.value_type_obj(out);
  }
  out = Ref::steal(get_attr(candidate, Name::value_type));
  if (!out) return -1;
  // A foreign object says "no value type" with None, which is turned into the empty `out` that
  // native specs use.
  if (out.get() == Py_None) out.reset();
  return 0;
}

}  // namespace vn::typing::value_spec
