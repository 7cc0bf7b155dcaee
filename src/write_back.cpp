// The calling thread's write-back mark and the two marked writes.
#include "write_back.hpp"

#include "ref.hpp"

namespace vn::write_back {

namespace {

// One marked write: a dict key, or a list position when `key` is null, and
// the field that made the value (null: none named, so never taken).
struct Mark {
  PyObject* container = nullptr;
  PyObject* key = nullptr;
  Py_ssize_t index = 0;
  PyObject* value = nullptr;
  PyObject* field = nullptr;
};

thread_local Mark t_mark{};

// Marks a write for its lifetime and puts back the mark it found, so marks
// nest. The count rises before the mark is set and falls after it is put
// back: a thread that finds its own mark has always counted it. The caller
// keeps the marked objects alive meanwhile.
class Scope {
 public:
  explicit Scope(const Mark& m) noexcept : saved_(t_mark) {
    g_marked.fetch_add(1, std::memory_order_relaxed);
    t_mark = m;
  }
  ~Scope() {
    t_mark = saved_;
    g_marked.fetch_sub(1, std::memory_order_relaxed);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Mark saved_;
};

// Whether `key` is the int `index`, read without running Python code.
bool is_index(PyObject* key, Py_ssize_t index) noexcept {
  if (!PyLong_CheckExact(key)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
  return !overflow && v == index;
}

}  // namespace

int set_item(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept {
  // An exact dict's item write runs no code that could take the mark.
  if (PyDict_CheckExact(container)) return PyDict_SetItem(container, key, value);
  Scope marked(Mark{container, key, 0, value, field});
  return PyObject_SetItem(container, key, value);
}

int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value,
                PyObject* field) noexcept {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return -1;
  Scope marked(Mark{container, nullptr, index, value, field});
  Ref ignored = Ref::steal(PyObject_CallFunctionObjArgs(setter, key.get(), value, nullptr));
  return ignored ? 0 : -1;
}

bool take_marked(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept {
  Mark& m = t_mark;
  if (m.container != container || m.value != value) return false;
  if (m.key ? m.key != key : !is_index(key, m.index)) return false;
  bool made_by_field = field && m.field == field;
  m = Mark{};
  return made_by_field;
}

}  // namespace vn::write_back
