// Key-value list rendering `kvlist_str`.
#include "kvlist.hpp"

#include <cstdint>

#include "../child_call.hpp"
#include "../entry.hpp"
#include "../errors.hpp"
#include "../messages.hpp"
#include "../names.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"
#include "format.hpp"
#include "levels.hpp"
#include "text.hpp"

namespace vn::formatting {

namespace {

// The two tables share one index: 0 gives round, 1 square and 2 curly brackets.
constexpr char kOpen[] = {'(', '[', '{'};
constexpr char kClose[] = {')', ']', '}'};

SetOnceObj g_kvlist_fn;

// Keywords of each value's `format` call, in their fixed order.
PyObject* child_names() noexcept {
  // The order must match the `values` array in render_pairs, and the number of names must match
  // kChildCount.
  return names_tuple<Name::compact, Name::verbose, Name::root_indent, Name::custom_format, Name::memo>();
}
constexpr int kChildCount = 5;

struct KvArgs {
  PyObject* kvlist = nullptr;
  PyObject* compact = nullptr;
  PyObject* verbose = nullptr;
  PyObject* root_indent = nullptr;   // kept even when None
  PyObject* label = nullptr;         // None: absent
  PyObject* bracket_type = nullptr;  // kept even when None
  PyObject* custom = nullptr;        // None: absent
  PyObject* memo = nullptr;          // None: absent
  PyObject* extras = nullptr;
};

constexpr Arg<KvArgs> kArgs[] = {
    {{"kvlist", true}, &KvArgs::kvlist},
    {{"compact", false}, &KvArgs::compact},
    {{"verbose", false}, &KvArgs::verbose},
    {{"root_indent", false}, &KvArgs::root_indent},
    {{"label", false, "None", true}, &KvArgs::label},
    {{"bracket_type", false}, &KvArgs::bracket_type},
    {{"custom_format", false, "None", true}, &KvArgs::custom},
    {{"memo", false, "None", true}, &KvArgs::memo},
};
constexpr Entry<KvArgs> kEntry{"kvlist_str", kArgs, 4, false, true};

// The fragments of the body: pairs of (key text or None, value text).
struct Body {
  // A flat list: pair i has its key at 2 * i and its value at 2 * i + 1, so the number of pairs is
  // half the list size.
  Ref parts;
  // Summed length of the key and value texts, counting the "=" of keyed pairs but no separators or
  // indentation.
  Py_ssize_t chars = 0;
  bool compact = true;
  Ref indent;  // per-pair indentation of the multi-line layout
};

// Uses the full `==` instead of PyObject_RichCompareBool, which treats identical objects as equal.
// A NaN value whose default is the same NaN object is therefore unequal and stays in the output.
int is_equal(PyObject* left, PyObject* right) noexcept {
  Ref r = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Whether a pair is left out: its value equals the default, or one of a
// tuple of defaults (compared element on the left). 1, 0 or -1.
int is_default(PyObject* value, PyObject* deflt) noexcept {
  // A tuple default is read as a list of alternatives: with the default (None, 3), a value of 3 is
  // left out. An empty tuple matches nothing, so its pair is kept.
  if (!PyTuple_Check(deflt)) return is_equal(value, deflt);
  if (PyTuple_CheckExact(deflt)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(deflt); ++i) {
      int eq = is_equal(PyTuple_GET_ITEM(deflt, i), value);
      // Stops at the first match (1) as well as at the first failed comparison (-1); only 0 moves
      // on to the next element.
      if (eq != 0) return eq;
    }
    return 0;
  }
  // A tuple subclass may define its own `__iter__`, so its elements are taken through the iterator
  // and not from the tuple storage.
  Ref it = Ref::steal(PyObject_GetIter(deflt));
  if (!it) return -1;
  while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
    int eq = is_equal(element.get(), value);
    if (eq != 0) return eq;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  return PyErr_Occurred() ? -1 : 0;
}

// item[0], item[1], item[2] through the item protocol; a shorter item
// fails with the IndexError of its own item access.
int read_triple(PyObject* item, Ref out[3]) noexcept {
  // Only exact tuples and lists with at least three elements are read directly. Subclasses and
  // short items use PyObject_GetItem, which honours an overridden `__getitem__` and raises the
  // item's own error. Elements past the third are ignored.
  bool direct = (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 3) ||
                (PyList_CheckExact(item) && PyList_GET_SIZE(item) >= 3);
  for (long i = 0; i < 3; ++i) {
    if (direct) {
      out[i] = Ref::borrow(PyTuple_CheckExact(item) ? PyTuple_GET_ITEM(item, i)
                                                    : PyList_GET_ITEM(item, i));
      continue;
    }
    Ref index = Ref::steal(PyLong_FromLong(i));
    if (!index) return -1;
    out[i] = Ref::steal(PyObject_GetItem(item, index.get()));
    if (!out[i]) return -1;
  }
  return 0;
}

// The hook's text for a rendered value, or str() of it.
PyObject* maybe_custom_format(PyObject* text, PyObject* custom, PyObject* indent) noexcept {
  if (custom) {
    PyObject* args[] = {text, indent};
    Ref r = Ref::steal(PyObject_Vectorcall(custom, args, 2, nullptr));
    if (!r) return nullptr;
    // A hook that returns None declines, and the rendered text is used unchanged. Both paths end
    // in str(), so the caller can measure the result as a str without a further check.
    if (r.get() != Py_None) return PyObject_Str(r.get());
  }
  return PyObject_Str(text);
}

// Renders a kept pair: the value through `format`, then the key, then the hook.
int render_pair(const KvArgs& a, ChildCall& kw, PyObject* fn, PyObject* child_ri, PyObject* key,
                PyObject* value, Body& body) noexcept {
  Ref rendered = Ref::steal(kw.call(fn, value));
  if (!rendered) return -1;
  // A falsy key, such as None or an empty string, makes the value appear alone, without "=".
  int keyed = PyObject_IsTrue(key);
  if (keyed < 0) return -1;
  // None marks the missing key in `parts`. It cannot be confused with a real key text, since str()
  // returns only str objects.
  Ref key_text = keyed ? Ref::steal(PyObject_Str(key)) : Ref::borrow(Py_None);
  if (!key_text) return -1;
  Ref text = Ref::steal(maybe_custom_format(rendered.get(), a.custom, child_ri));
  if (!text) return -1;
  // For key "lr" and text "0.1" this adds 3 + 2 + 1 = 6, the length of "lr=0.1".
  body.chars +=
      PyUnicode_GET_LENGTH(text.get()) + (keyed ? PyUnicode_GET_LENGTH(key_text.get()) + 1 : 0);
  if (PyList_Append(body.parts.get(), key_text.get()) < 0) return -1;
  return PyList_Append(body.parts.get(), text.get());
}

int render_pairs(const KvArgs& a, PyObject* fn, PyObject* child_ri, Body& body) noexcept {
  PyObject* names = child_names();
  if (!names) return -1;
  // Absent flags become compact on and verbose off here, the reverse of what FormatArgs assumes
  // for an absent flag, so both are passed explicitly.
  PyObject* values[kChildCount] = {a.compact ? a.compact : Py_True,
                                   a.verbose ? a.verbose : Py_False, child_ri,
                                   a.custom ? a.custom : Py_None, a.memo ? a.memo : Py_None};
  // One set of keywords is built up front and reused for every value; only the value changes
  // between calls.
  ChildCall kw;
  if (kw.init(names, values, a.extras) < 0) return -1;
  Ref it = Ref::steal(PyObject_GetIter(a.kvlist));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref triple[3];
    if (read_triple(item.get(), triple) < 0) return -1;
    // The comparison comes before rendering, so a pair that is left out never reaches `format` or
    // the hook.
    int skip = is_default(triple[1].get(), triple[2].get());
    if (skip < 0) return -1;
    if (!skip && render_pair(a, kw, fn, child_ri, triple[0].get(), triple[1].get(), body) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The pairs joined by the layout's separator, each after the layout's indentation.
PyObject* join_body(const Body& body) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(body.parts.get()) / 2;
  // Reserves a separator for every pair although the last has none, which makes the size an upper
  // bound. For "a=1" and "b=2" in compact form it is 6 + 2 * 2 = 10, while "a=1, b=2" takes 8.
  Py_ssize_t per = 2 + (body.indent ? PyUnicode_GET_LENGTH(body.indent.get()) : 0);
  TextWriter w(body.chars + n * per);
  if (!w.ok()) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0 && w.ascii(body.compact ? ", " : ",\n", 2) < 0) return nullptr;
    if (body.indent && w.text(body.indent.get()) < 0) return nullptr;
    PyObject* key = PyList_GET_ITEM(body.parts.get(), 2 * i);
    if (key != Py_None && (w.text(key) < 0 || w.ch('=') < 0)) return nullptr;
    if (w.text(PyList_GET_ITEM(body.parts.get(), 2 * i + 1)) < 0) return nullptr;
  }
  return w.finish();
}

// The bracket index: 0 when absent, else the integer the object reads as,
// through the built-in int() when it is not one; negatives count from the end.
// An index outside -3 to 2 is the IndexError of indexing the bracket table.
int bracket_index(PyObject* bracket_type, int* out) noexcept {
  int64_t n = 0;
  if (bracket_type) {
    int r = read_i64(bracket_type, &n);
    if (r < 0) return -1;
    // 0 means no 64-bit integer could be read, so int() decides: "1" gives 1 and 1.9 gives 1,
    // while None raises TypeError. An integer too large for a long fails in PyLong_AsLong with
    // OverflowError.
    if (r == 0) {
      Ref as_int = Ref::steal(PyNumber_Long(bracket_type));
      if (!as_int) return -1;
      static_assert(sizeof(long) == sizeof(int64_t));
      long v = PyLong_AsLong(as_int.get());
      if (v == -1 && PyErr_Occurred()) return -1;
      n = v;
    }
  }
  // -1 becomes 2 and -3 becomes 0, whereas -4 becomes -1 and is rejected below together with 3 and
  // above.
  if (n < 0) n += 3;
  if (n < 0 || n > 2) return PyErr_SetString(PyExc_IndexError, msg::kListIndexRange), -1;
  *out = static_cast<int>(n);
  return 0;
}

PyObject* with_label(const KvArgs& a, PyObject* root_indent, const Body& body,
                     PyObject* text) noexcept {
  int bracket;
  // Resolved before the body is looked at, so a bad bracket type fails even when no pair was kept.
  // Without a label this function is not called and the bracket type is never read.
  if (bracket_index(a.bracket_type, &bracket) < 0) return nullptr;
  Ref label = Ref::steal(PyObject_Str(a.label));
  if (!label) return nullptr;
  bool empty = PyList_GET_SIZE(body.parts.get()) == 0;
  // Set only for a multi-line body with at least one pair, and so doubles as the layout flag
  // below. An empty body gives "Label()" in either layout.
  Ref outer;
  if (!empty && !body.compact) {
    outer = Ref::steal(indent_from(root_indent));
    if (!outer) return nullptr;
  }
  // The 4 covers two brackets and, in the multi-line layout, two newlines.
  TextWriter w(PyUnicode_GET_LENGTH(label.get()) + PyUnicode_GET_LENGTH(text) + 4 +
               (outer ? PyUnicode_GET_LENGTH(outer.get()) : 0));
  if (!w.ok() || w.text(label.get()) < 0 || w.ch(kOpen[bracket]) < 0) return nullptr;
  if (!empty) {
    if (outer && w.ch('\n') < 0) return nullptr;
    if (w.text(text) < 0) return nullptr;
    if (outer && (w.ch('\n') < 0 || w.text(outer.get()) < 0)) return nullptr;
  }
  if (w.ch(kClose[bracket]) < 0) return nullptr;
  return w.finish();
}

PyObject* kvlist_render(const KvArgs& a) noexcept {
  PyObject* fn = format_fn();
  if (!fn) return nullptr;
  PyObject* root_indent = a.root_indent ? a.root_indent : int_zero();
  // The pairs stay at the root indent unless a truthy label encloses them; then they move one
  // level deeper. An empty-string label still gets its brackets, but no extra level.
  Ref child_ri = Ref::borrow(root_indent);
  if (a.label) {
    int truthy = PyObject_IsTrue(a.label);
    if (truthy < 0) return nullptr;
    if (truthy) child_ri = Ref::steal(ri_plus_one(root_indent));
    if (!child_ri) return nullptr;
  }
  Body body;
  int compact = a.compact ? PyObject_IsTrue(a.compact) : 1;
  if (compact < 0) return nullptr;
  body.compact = compact;
  if (!compact) {
    // With a label and root indent 1, the pairs sit at level 2, after four spaces, and with_label
    // puts the closing bracket after two.
    body.indent = Ref::steal(indent_from(child_ri.get()));
    if (!body.indent) return nullptr;
  }
  body.parts = Ref::steal(PyList_New(0));
  if (!body.parts || render_pairs(a, fn, child_ri.get(), body) < 0) return nullptr;
  Ref text = Ref::steal(join_body(body));
  if (!text || !a.label) return text.release();
  return with_label(a, root_indent, body, text.get());
}

PyObject* kvlist_entry(PyObject*, KvArgs& a, ParsedExtras& extras) {
  // Borrowed from `extras`, which outlives the render call below.
  a.extras = extras.kwargs.get();
  return kvlist_render(a);
}

}  // namespace

void offer_kvlist_fn(Ref fn) noexcept { g_kvlist_fn.offer(std::move(fn)); }

PyObject* call_kvlist_str(PyObject* args, PyObject* kwargs) noexcept {
  PyObject* fn = g_kvlist_fn.get();
  if (!fn) return internal_error(msg::kKvlistFnMissing);
  Ref text = Ref::steal(PyObject_Call(fn, args, kwargs));
  // The cell holds a Python callable, so its result type is checked before it is passed on as a
  // str.
  if (text && !PyUnicode_Check(text.get())) return raise_cast_error(text.get(), "str");
  return text.release();
}

int register_kvlist(PyObject* module) noexcept {
  // Static because the function objects keep pointing at these entries after registration returns.
  static PyMethodDef methods[] = {
      method_def<KvArgs, kEntry, kvlist_entry>(
          "kvlist_str", 0, nullptr,
          "Render (key, value, default) triples as key=value pairs, leaving out every pair whose "
          "value equals its default, optionally after a label in brackets."),
      {nullptr, nullptr, 0, nullptr},
  };
  return PyModule_AddFunctions(module, methods);
}

}  // namespace vn::formatting
