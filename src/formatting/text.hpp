// Native text building for the formatter. Every fragment that comes back from
// Python code is checked to be encodable as UTF-8, since rendered text is
// handed on to callers that carry it as UTF-8.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::formatting {

// 0 when the str can be encoded as UTF-8; -1 with the interpreter's
// UnicodeEncodeError when it holds a lone surrogate.
int check_utf8(PyObject* str) noexcept;

// Turns a rendered fragment (new reference, may be null) into a checked exact
// str; a non-str gives "'{T}' object is not an instance of 'str'".
PyObject* checked_text(Ref fragment) noexcept;

// `value.__class__.__name__` as a checked str (new reference).
PyObject* class_name(PyObject* value) noexcept;

// The text unchanged when `on` is false; otherwise in single backticks, or in
// a fenced block when it spans several lines. Consumes `text`.
PyObject* md_quote(Ref text, bool on) noexcept;

// Whether `text` contains `needle` (both str); -1 on error.
int text_contains(PyObject* text, PyObject* needle) noexcept;

// A growing str built on the interpreter's writer; allocation failures
// surface as MemoryError.
class TextWriter {
 public:
  explicit TextWriter(Py_ssize_t size_hint) noexcept;
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  bool ok() const noexcept { return w_ != nullptr; }
  int ascii(const char* s, Py_ssize_t n) noexcept { return PyUnicodeWriter_WriteASCII(w_, s, n); }
  int ch(char c) noexcept { return PyUnicodeWriter_WriteChar(w_, static_cast<Py_UCS4>(c)); }
  // Writes a str (a subclass's data as is), after the UTF-8 check.
  int text(PyObject* str) noexcept;
  // The finished exact str (new reference); the writer is spent afterwards.
  PyObject* finish() noexcept;

 private:
  PyUnicodeWriter* w_;
};

}  // namespace vn::formatting
