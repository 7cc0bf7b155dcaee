// Rendering of memo-tracked values: self-formatting values, lists, tuples, dicts, objects.
#include "format_impl.hpp"

#include "../child_call.hpp"
#include "../errors.hpp"
#include "../messages.hpp"
#include "../names.hpp"
#include "../ref.hpp"
#include "../set_once.hpp"
#include "format.hpp"
#include "isolation.hpp"
#include "text.hpp"

namespace vn::formatting {

namespace {

// A text that shows an object id, and what replaces it when ids are stripped.
constexpr const char* kObjectIdNeedle = "object at 0x";
constexpr const char* kStrippedObject = "%U(...)";

// Keywords of nested calls, in their fixed order; a self-formatting value
// also receives the key filters, after the extra keywords.
PyObject* child_names() noexcept {
  return names_tuple<Name::compact, Name::verbose, Name::root_indent, Name::list_wrap_threshold,
                     Name::strip_object_id, Name::max_str_len, Name::max_bytes_len, Name::custom_format,
                     Name::memo>();
}
constexpr int kChildCount = 9;

SetOnceObj g_object_at;

int init_child(ChildCall& kw, const FormatArgs& a, PyObject* root_indent,
               PyObject* tail_names = nullptr, PyObject* const* tail_values = nullptr) noexcept {
  PyObject* names = child_names();
  if (!names) return -1;
  PyObject* values[kChildCount] = {a.eff_compact(),      a.eff_verbose(),   root_indent,
                                   a.eff_threshold(),    a.eff_strip(),     borrowed_or_none(a.max_str),
                                   borrowed_or_none(a.max_bytes), borrowed_or_none(a.custom), a.memo};
  return kw.init(names, values, a.extras, tail_names, tail_values);
}

// A nested `format` result, which must be a str.
PyObject* nested_text(ChildCall& kw, PyObject* fn, PyObject* item) noexcept {
  Ref t = Ref::steal(kw.call(fn, item));
  if (t && !PyUnicode_Check(t.get())) return raise_cast_error(t.get(), "str");
  return t.release();
}

// The opening bracket, the entries and the closing bracket. Entries are
// `parts` taken `stride` at a time: one text, or a key text and a value text
// joined by ": ". Without `inner` they sit on one line joined by ", ";
// otherwise each goes on its own line after `inner`, and the closing bracket
// after a newline and `outer`.
PyObject* write_block(char open, PyObject* parts, Py_ssize_t stride, Py_ssize_t chars,
                      PyObject* inner, PyObject* outer, char close) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(parts) / stride;
  Py_ssize_t per = 2 + (stride == 2 ? 2 : 0) + (inner ? PyUnicode_GET_LENGTH(inner) : 0);
  TextWriter w(chars + n * per + 4 + (outer ? PyUnicode_GET_LENGTH(outer) : 0));
  if (!w.ok() || w.ch(open) < 0) return nullptr;
  if (inner && w.ch('\n') < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0 && (inner ? w.ascii(",\n", 2) : w.ascii(", ", 2)) < 0) return nullptr;
    if (inner && w.text(inner) < 0) return nullptr;
    if (stride == 2 && (w.text(PyList_GET_ITEM(parts, 2 * i)) < 0 || w.ascii(": ", 2) < 0)) {
      return nullptr;
    }
    if (w.text(PyList_GET_ITEM(parts, stride * i + stride - 1)) < 0) return nullptr;
  }
  if (inner && (w.ch('\n') < 0 || w.text(outer) < 0)) return nullptr;
  if (w.ch(close) < 0) return nullptr;
  return w.finish();
}

// The wrapped or multi-line form: entries indented one level below the
// root indent. The inner indentation is only needed when there are entries.
PyObject* write_indented(char open, PyObject* parts, Py_ssize_t stride, Py_ssize_t chars,
                         const FormatArgs& a, PyObject* child_ri, char close) noexcept {
  Ref inner = Ref::steal(PyList_GET_SIZE(parts) ? indent_from(child_ri) : PyUnicode_New(0, 0));
  if (!inner) return nullptr;
  Ref outer = Ref::steal(indent_from(a.eff_root_indent()));
  if (!outer) return nullptr;
  return write_block(open, parts, stride, chars, inner.get(), outer.get(), close);
}

// Appends every item's nested text to `texts`, honouring a subclass's __iter__.
int render_items(PyObject* seq, ChildCall& kw, PyObject* fn, PyObject* texts,
                 Py_ssize_t& chars) noexcept {
  auto add = [&](PyObject* item) {
    Ref t = Ref::steal(nested_text(kw, fn, item));
    if (!t) return -1;
    chars += PyUnicode_GET_LENGTH(t.get());
    return PyList_Append(texts, t.get());
  };
  if (PyList_CheckExact(seq)) {
    // Bounds re-read every step, as the list iterator does.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
      if (add(item.get()) < 0) return -1;
    }
    return 0;
  }
  if (PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
      if (add(PyTuple_GET_ITEM(seq, i)) < 0) return -1;
    }
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (add(item.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* format_sequence(const FormatArgs& a, ChildCall& kw, PyObject* fn, PyObject* child_ri,
                          char open, char close) noexcept {
  Ref texts = Ref::steal(PyList_New(0));
  if (!texts) return nullptr;
  Py_ssize_t chars = 0;
  if (render_items(a.value, kw, fn, texts.get(), chars) < 0) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(texts.get());
  int one_line = flag_on(a.compact);
  if (one_line == 0) {
    Py_ssize_t count = 2 + chars + (n > 0 ? 2 * (n - 1) : 0);
    one_line = fits_threshold(count, a.eff_threshold());
  }
  if (one_line < 0) return nullptr;
  if (one_line) return write_block(open, texts.get(), 1, chars, nullptr, nullptr, close);
  return write_indented(open, texts.get(), 1, chars, a, child_ri, close);
}

// Whether a key passes the include / exclude filters: 1, 0 or -1.
int key_kept(const FormatArgs& a, int include_on, int exclude_on, PyObject* key) noexcept {
  if (include_on) return PySequence_Contains(a.include, key);
  if (!exclude_on) return 1;
  int excluded = PySequence_Contains(a.exclude, key);
  return excluded < 0 ? -1 : !excluded;
}

// Renders one kept entry: the value first, then the key's repr.
int render_entry(ChildCall& kw, PyObject* fn, PyObject* key, PyObject* value, PyObject* parts,
                 Py_ssize_t& chars) noexcept {
  Ref vt = Ref::steal(nested_text(kw, fn, value));
  if (!vt) return -1;
  Ref kt = Ref::steal(PyObject_Repr(key));
  if (!kt) return -1;
  chars += PyUnicode_GET_LENGTH(kt.get()) + PyUnicode_GET_LENGTH(vt.get());
  return PyList_Append(parts, kt.get()) < 0 ? -1 : PyList_Append(parts, vt.get());
}

// Walks the dict's own storage in insertion order. Python code run by the
// rendering may change the dict; that is an internal error, not a silent skip.
int render_entries(const FormatArgs& a, ChildCall& kw, PyObject* fn, PyObject* parts,
                   Py_ssize_t& chars) noexcept {
  int include_on = flag_on(a.include);
  if (include_on < 0) return -1;
  int exclude_on = flag_on(a.exclude);
  if (exclude_on < 0) return -1;
  PyObject* d = a.value;
  Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d), remaining = size;
  for (;;) {
    if (PyDict_GET_SIZE(d) != size) return internal_error(msg::kDictChangedSize), -1;
    if (remaining < 0) return internal_error(msg::kDictKeysChanged), -1;
    PyObject *k, *v;
    if (!PyDict_Next(d, &pos, &k, &v)) return 0;
    --remaining;
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    int kept = key_kept(a, include_on, exclude_on, key.get());
    if (kept < 0) return -1;
    if (kept && render_entry(kw, fn, key.get(), value.get(), parts, chars) < 0) return -1;
  }
}

PyObject* format_dict(const FormatArgs& a, ChildCall& kw, PyObject* fn,
                      PyObject* child_ri) noexcept {
  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return nullptr;
  Py_ssize_t chars = 0;
  if (render_entries(a, kw, fn, parts.get(), chars) < 0) return nullptr;
  int one_line = flag_on(a.compact);
  if (one_line < 0) return nullptr;
  if (one_line || PyList_GET_SIZE(parts.get()) == 0) {
    return write_block('{', parts.get(), 2, chars, nullptr, nullptr, '}');
  }
  return write_indented('{', parts.get(), 2, chars, a, child_ri, '}');
}

PyObject* format_container(const FormatArgs& a) noexcept {
  Ref child_ri = Ref::steal(ri_plus_one(a.eff_root_indent()));
  if (!child_ri) return nullptr;
  ChildCall kw;
  if (init_child(kw, a, child_ri.get()) < 0) return nullptr;
  PyObject* fn = format_fn();
  if (!fn) return nullptr;
  if (PyList_Check(a.value)) return format_sequence(a, kw, fn, child_ri.get(), '[', ']');
  if (PyTuple_Check(a.value)) return format_sequence(a, kw, fn, child_ri.get(), '(', ')');
  return format_dict(a, kw, fn, child_ri.get());
}

// value.format(**kw) inside the markdown isolation.
PyObject* format_self(const FormatArgs& a) noexcept {
  Ref exclude = a.exclude ? Ref::borrow(a.exclude) : Ref::steal(PySet_New(nullptr));
  if (!exclude) return nullptr;
  PyObject* filter_names = names_tuple<Name::include_keys, Name::exclude_keys>();
  PyObject* method = interned(Name::format);
  if (!filter_names || !method) return nullptr;
  PyObject* filters[] = {borrowed_or_none(a.include), exclude.get()};
  ChildCall kw;
  if (init_child(kw, a, a.eff_root_indent(), filter_names, filters) < 0) return nullptr;
  Isolation iso;
  if (enter_markdown_suppression(iso) < 0) return nullptr;
  Ref text = Ref::steal(kw.call_method(method, a.value));
  if (exit_markdown_suppression(iso) < 0 || !text) return nullptr;
  if (!PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return text.release();
}

// "Foo(...)" in place of a text that shows an object id, when asked for.
PyObject* strip_object_id(const FormatArgs& a, Ref text) noexcept {
  int on = flag_on(a.strip);
  if (on <= 0) return on < 0 ? nullptr : text.release();
  PyObject* needle = g_object_at.get();
  if (!needle) {
    Ref s = Ref::steal(PyUnicode_FromString(kObjectIdNeedle));
    if (!s) return nullptr;
    needle = g_object_at.offer(std::move(s));
  }
  int found = text_contains(text.get(), needle);
  if (found <= 0) return found < 0 ? nullptr : text.release();
  Ref name = Ref::steal(class_name(a.value));
  return name ? PyUnicode_FromFormat(kStrippedObject, name.get()) : nullptr;
}

PyObject* render_object(const FormatArgs& a) noexcept {
  Ref text;
  if (a.custom) {
    PyObject* args[] = {a.value, a.eff_root_indent()};
    Ref r = Ref::steal(PyObject_Vectorcall(a.custom, args, 2, nullptr));
    if (!r) return nullptr;
    if (r.get() != Py_None) {
      text = Ref::steal(PyObject_Str(r.get()));
      if (!text) return nullptr;
    }
  }
  if (!text) {
    int as_repr = flag_on(a.compact);
    if (as_repr < 0) return nullptr;
    text = Ref::steal(as_repr ? PyObject_Repr(a.value) : PyObject_Str(a.value));
    if (!text) return nullptr;
  }
  return strip_object_id(a, std::move(text));
}

// Any other object: the hook, then str() or repr(), inside the isolation.
PyObject* format_object(const FormatArgs& a) noexcept {
  Isolation iso;
  if (enter_markdown_suppression(iso) < 0) return nullptr;
  Ref text = Ref::steal(render_object(a));
  if (exit_markdown_suppression(iso) < 0) return nullptr;
  return text.release();
}

}  // namespace

PyObject* format_impl(const FormatArgs& a, bool formattable) noexcept {
  if (formattable) return format_self(a);
  if (PyList_Check(a.value) || PyTuple_Check(a.value) || PyDict_Check(a.value)) {
    return format_container(a);
  }
  return format_object(a);
}

}  // namespace vn::formatting
