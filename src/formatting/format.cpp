// The pretty-printer `format`: its entry, leaf values and the recursion memo.
#include "format.hpp"

#include <cstdint>
#include <cstdio>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../messages.hpp"
#include "../names.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"
#include "dropping.hpp"
#include "format_args.hpp"
#include "format_impl.hpp"
#include "kvlist.hpp"
#include "text.hpp"

namespace vn::formatting {

namespace {

// Turns a Python value into text for the module's `format` function. The value is offered to the
// custom formatter first, then matched against the leaf types, and last rendered under a memo that
// stops endless recursion. Text from these routes passes through md_quote with the markdown flag;
// only the recursion marker skips it. Objects needed again are kept in set-once globals, and
// init_format_fn must fill the one for `format` before format_fn can return it.
constexpr const char* kNoneText = "None";
constexpr const char* kBoundMethod = "<bound method %U>";
constexpr const char* kRecursiveMarker = "<recursive %U at 0x%s>";

SetOnceObj g_format_fn;
SetOnceObj g_method_type;
SetOnceObj g_none_text;

constexpr Arg<FormatArgs> kArgs[] = {
    {{"value", true}, &FormatArgs::value},
    {{"compact", false}, &FormatArgs::compact},
    {{"verbose", false}, &FormatArgs::verbose},
    {{"root_indent", false}, &FormatArgs::root_indent},
    {{"list_wrap_threshold", false}, &FormatArgs::threshold},
    {{"strip_object_id", false}, &FormatArgs::strip},
    {{"include_keys", false, "None", true}, &FormatArgs::include},
    {{"exclude_keys", false, "None", true}, &FormatArgs::exclude},
    {{"markdown", false}, &FormatArgs::markdown},
    {{"max_str_len", false, "None", true}, &FormatArgs::max_str},
    {{"max_bytes_len", false, "None", true}, &FormatArgs::max_bytes},
    {{"custom_format", false, "None", true}, &FormatArgs::custom},
    {{"memo", false, "None", true}, &FormatArgs::memo},
};
// The first 11 parameters may be given by position; custom_format and memo are keyword only.
// Unknown keywords are collected rather than refused.
constexpr Entry<FormatArgs> kEntry{"format", kArgs, 11, false, true};

// The interpreter's bound-method type, read from `types` on first need.
PyObject* method_type() noexcept {
  if (PyObject* t = g_method_type.get()) return t;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return nullptr;
  Ref t = Ref::steal(get_attr(types.get(), Name::MethodType));
  if (!t) return nullptr;
  return g_method_type.offer(std::move(t));
}

PyObject* none_text() noexcept {
  if (PyObject* s = g_none_text.get()) return Py_NewRef(s);
  Ref s = Ref::steal(PyUnicode_FromString(kNoneText));
  if (!s) return nullptr;
  return Py_NewRef(g_none_text.offer(std::move(s)));
}

// repr(value[0:limit] + suffix).
PyObject* truncated_repr(PyObject* value, PyObject* limit, PyObject* suffix) noexcept {
  // The suffix is not counted in the limit: with limit 5, 'abcdef' becomes 'abcde...', and the
  // dots land inside the quotes because repr runs last.
  Ref slice = Ref::steal(PySlice_New(int_zero(), limit, nullptr));
  if (!slice) return nullptr;
  Ref head = Ref::steal(PyObject_GetItem(value, slice.get()));
  if (!head) return nullptr;
  Ref joined = Ref::steal(PyNumber_Add(head.get(), suffix));
  return joined ? PyObject_Repr(joined.get()) : nullptr;
}

// The repr of an exact str or bytes, shortened when it exceeds the limit.
PyObject* limited_repr(PyObject* value, PyObject* limit, Py_ssize_t length, bool is_str) noexcept {
  if (limit) {
    int over = over_max_len(length, limit);
    if (over < 0) return nullptr;
    if (over) {
      // The suffix needs the value's own type, as str and bytes cannot be added.
      Ref suffix = Ref::steal(is_str ? PyUnicode_FromString("...") : PyBytes_FromString("..."));
      return suffix ? truncated_repr(value, limit, suffix.get()) : nullptr;
    }
  }
  return PyObject_Repr(value);
}

// "<bound method {}>" with value.__func__.__qualname__.
PyObject* format_method(PyObject* value) noexcept {
  Ref func = Ref::steal(get_attr(value, Name::dunder_func));
  if (!func) return nullptr;
  // A function's __qualname__ names the class that defined it, so a method `run` inherited from
  // Base and read through a subclass instance shows as Base.run.
  Ref qualname = Ref::steal(checked_text(Ref::steal(get_attr(func.get(), Name::dunder_qualname))));
  return qualname ? PyUnicode_FromFormat(kBoundMethod, qualname.get()) : nullptr;
}

// Scalars, None, str, bytes and bound methods, recognised by exact type:
// 1 with `out` set, 0 when the value is none of these, -1 on error.
int format_leaf(const FormatArgs& a, Ref& out) noexcept {
  PyObject* v = a.value;
  PyTypeObject* t = Py_TYPE(v);
  // Types are compared exactly, so bool needs its own test, and subclasses such as an IntEnum go
  // on to the later steps.
  if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type) {
    out = Ref::steal(PyObject_Repr(v));
  } else if (v == Py_None) {
    out = Ref::steal(none_text());
  } else if (t == &PyUnicode_Type) {
    out = Ref::steal(limited_repr(v, a.max_str, PyUnicode_GET_LENGTH(v), true));
  } else if (t == &PyBytes_Type) {
    out = Ref::steal(limited_repr(v, a.max_bytes, PyBytes_GET_SIZE(v), false));
  } else {
    PyObject* mt = method_type();
    if (!mt) return -1;
    if (reinterpret_cast<PyObject*>(t) != mt) return 0;
    out = Ref::steal(format_method(v));
  }
  return out ? 1 : -1;
}

// Whether the value's class carries a truthy __vorn_formattable__: 1, 0 or -1.
int is_formattable(PyObject* value) noexcept {
  PyTypeObject* t = Py_TYPE(value);
  // Built-in containers are immutable types: the marker can never be there.
  if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) return 0;
  Ref attr;
  int found = type_has_attr(value, Name::dunder_vorn_formattable, &attr);
  return found <= 0 ? found : PyObject_IsTrue(attr.get());
}

PyObject* recursion_marker(PyObject* value) noexcept {
  Ref name = Ref::steal(class_name(value));
  if (!name) return nullptr;
  // Two hex digits per byte and the terminator: 17 characters for an 8-byte pointer.
  char id[2 * sizeof(uintptr_t) + 1];
  std::snprintf(id, sizeof id, "%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(value)));
  return PyUnicode_FromFormat(kRecursiveMarker, name.get(), id);
}

// Steps 11 to 13, with the value's key in the memo.
PyObject* format_marked(const FormatArgs& a, bool markdown) noexcept {
  int formattable = is_formattable(a.value);
  if (formattable < 0) return nullptr;
  Ref text = Ref::steal(checked_text(Ref::steal(format_impl(a, formattable))));
  return md_quote(std::move(text), markdown);
}

// The memo guards against values that contain themselves; the key is
// removed again however the rendering ends.
PyObject* format_tracked(const FormatArgs& a, bool markdown) noexcept {
  Ref memo;
  if (a.memo) {
    if (!PySet_Check(a.memo)) return raise_cast_error(a.memo, "set");
    memo = Ref::borrow(a.memo);
  } else {
    memo = Ref::steal(PySet_New(nullptr));
    if (!memo) return nullptr;
  }
  // The address serves as the key, so unhashable values work and equal but distinct objects are
  // not confused.
  Ref key = Ref::steal(PyLong_FromVoidPtr(a.value));
  if (!key) return nullptr;
  int seen = PySet_Contains(memo.get(), key.get());
  if (seen < 0) return nullptr;
  // The key belongs to an outer call still rendering this value, so it must stay in the memo. In
  // [x, x] the second x is still rendered in full, since the first has removed its key by then.
  if (seen) return recursion_marker(a.value);
  if (PySet_Add(memo.get(), key.get()) < 0) return nullptr;
  // The copy carries the memo into the rendering even when the caller gave none. It only borrows
  // the set, which `memo` keeps alive until the end.
  FormatArgs inner = a;
  inner.memo = memo.get();
  Ref text = Ref::steal(format_marked(inner, markdown));
  auto discard = [&] { return PySet_Discard(memo.get(), key.get()) < 0 ? -1 : 0; };
  // When an error that may not be dropped escapes, finished text is thrown away too, because a
  // result must not be returned with an error set.
  if (!run_dropping_errors(discard)) return nullptr;
  return text.release();
}

PyObject* format_value(const FormatArgs& a) noexcept {
  int markdown = flag_on(a.markdown);
  if (markdown < 0) return nullptr;
  // Asked before the leaf test, so a custom formatter can replace the text of None or an int as
  // well. If it returns None, it declines and the built-in rendering goes on.
  if (a.custom) {
    PyObject* args[] = {a.value, a.root_indent ? a.root_indent : int_zero()};
    Ref r = Ref::steal(PyObject_Vectorcall(a.custom, args, 2, nullptr));
    if (!r) return nullptr;
    if (r.get() != Py_None) {
      return md_quote(Ref::steal(checked_text(Ref::steal(PyObject_Str(r.get())))), markdown);
    }
  }
  Ref leaf;
  int is_leaf = format_leaf(a, leaf);
  if (is_leaf < 0) return nullptr;
  // Leaves return before the memo is looked at, so format(3, memo=[]) succeeds, while a list value
  // with that memo raises TypeError.
  if (is_leaf) return md_quote(std::move(leaf), markdown);
  return format_tracked(a, markdown);
}

PyObject* format_entry(PyObject*, FormatArgs& a, ParsedExtras& extras) {
  a.extras = extras.kwargs.get();
  return format_value(a);
}

}  // namespace

PyObject* format_fn() noexcept {
  PyObject* f = g_format_fn.get();
  return f ? f : internal_error(msg::kFormatFnMissing);
}

int register_format(PyObject* module) noexcept {
  // Static because the created function objects keep pointing at their table rows.
  static PyMethodDef methods[] = {
      method_def<FormatArgs, kEntry, format_entry>(
          "format", 0, nullptr,
          "Format a value as text: on one line or over indented lines, with the flags passed down "
          "to every nested value."),
      {nullptr, nullptr, 0, nullptr},
  };
  return PyModule_AddFunctions(module, methods);
}

// Must run once `format` and `kvlist_str` are both on the module, since they are read back from
// it. If the second lookup fails, `format` stays stored.
int init_format_fn(PyObject* module) noexcept {
  Ref f = Ref::steal(get_attr(module, Name::format));
  if (!f) return -1;
  g_format_fn.offer(std::move(f));
  Ref k = Ref::steal(get_attr(module, Name::kvlist_str));
  if (!k) return -1;
  offer_kvlist_fn(std::move(k));
  return 0;
}

}  // namespace vn::formatting
