// Native text building for the formatter, with UTF-8 checks of fragments from Python.
#include "text.hpp"

#include <utility>

#include "../errors.hpp"
#include "../names.hpp"

namespace vn::formatting {

namespace {

// True at the first code unit in the range D800 to DFFF. A str stores a character above FFFF as
// one 4-byte unit, not as a pair, so a hit in either width is a lone surrogate.
template <class Unit>
bool has_surrogate(const Unit* data, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (data[i] >= 0xD800 && data[i] <= 0xDFFF) return true;
  }
  return false;
}

// The hint is the exact final length: 5 characters inside two 4-character fences give 13. If a
// write fails, the writer's destructor discards the partial text.
PyObject* wrap(PyObject* text, const char* open, Py_ssize_t nopen, const char* close,
               Py_ssize_t nclose) {
  TextWriter w(PyUnicode_GET_LENGTH(text) + nopen + nclose);
  if (!w.ok() || w.ascii(open, nopen) < 0 || w.text(text) < 0 || w.ascii(close, nclose) < 0) {
    return nullptr;
  }
  return w.finish();
}

}  // namespace

int check_utf8(PyObject* str) noexcept {
  // Latin-1 storage cannot hold surrogates; only wider kinds need a scan.
  int kind = PyUnicode_KIND(str);
  if (kind == PyUnicode_1BYTE_KIND) return 0;
  Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  bool bad = kind == PyUnicode_2BYTE_KIND ? has_surrogate(PyUnicode_2BYTE_DATA(str), n)
                                          : has_surrogate(PyUnicode_4BYTE_DATA(str), n);
  if (!bad) return 0;
  // Let the interpreter's encoder raise its own error for the first surrogate.
  Ref encoded = Ref::steal(PyUnicode_AsUTF8String(str));
  return encoded ? 0 : -1;
}

PyObject* checked_text(Ref fragment) noexcept {
  // A null fragment means the call that made it failed, so its pending error is passed on.
  if (!fragment) return nullptr;
  // The type test must come first, because check_utf8 reads the str's storage directly.
  if (!PyUnicode_Check(fragment.get())) return raise_cast_error(fragment.get(), "str");
  if (check_utf8(fragment.get()) < 0) return nullptr;
  if (PyUnicode_CheckExact(fragment.get())) return fragment.release();
  // A str subclass is copied into an exact str, so none of its overrides reach later code.
  return PyUnicode_FromObject(fragment.get());
}

PyObject* class_name(PyObject* value) noexcept {
  // Ordinary attribute lookup lets an object that overrides `__class__` report that class;
  // `__name__` may then be any object, hence the check.
  Ref cls = Ref::steal(get_attr(value, Name::dunder_class));
  if (!cls) return nullptr;
  return checked_text(Ref::steal(get_attr(cls.get(), Name::dunder_name)));
}

PyObject* md_quote(Ref text, bool on) noexcept {
  if (!on || !text) return text.release();
  PyObject* t = text.get();
  Py_ssize_t nl = PyUnicode_FindChar(t, '\n', 0, PyUnicode_GET_LENGTH(t), 1);
  // -2 is a failed search, while -1 only means there is no newline.
  if (nl == -2) return nullptr;
  if (nl >= 0) return wrap(t, "```\n", 4, "\n```", 4);
  return wrap(t, "`", 1, "`", 1);
}

int text_contains(PyObject* text, PyObject* needle) noexcept {
  Py_ssize_t at = PyUnicode_Find(text, needle, 0, PyUnicode_GET_LENGTH(text), 1);
  // PyUnicode_Find's -2 (error) and -1 (absent) become -1 and 0. An empty needle is found at 0 and
  // gives 1.
  if (at == -2) return -1;
  return at >= 0 ? 1 : 0;
}

TextWriter::TextWriter(Py_ssize_t size_hint) noexcept
    : w_(PyUnicodeWriter_Create(size_hint > 0 ? size_hint : 0)) {}

TextWriter::~TextWriter() {
  if (w_) PyUnicodeWriter_Discard(w_);
}

int TextWriter::text(PyObject* str) noexcept {
  if (check_utf8(str) < 0) return -1;
  return PyUnicodeWriter_WriteSubstring(w_, str, 0, PyUnicode_GET_LENGTH(str));
}

PyObject* TextWriter::finish() noexcept {
  // Finishing destroys the writer, so w_ is nulled first and the destructor has nothing left to
  // discard.
  return PyUnicodeWriter_Finish(std::exchange(w_, nullptr));
}

}  // namespace vn::formatting
