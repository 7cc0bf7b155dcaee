// The calling thread's write-back mark, the two marked writes, the check of
// a mark's claim, and the thread's own symbolic transforms.
#include "write_back.hpp"

#include "ref.hpp"

namespace vn::write_back {

namespace {

using Writer = void (*)();

// One marked write: a dict key, or a list position when `key` is null; how
// the value was made (the marking caller's, alive while the mark is); and
// the item write that the mark spans (null: one that is no module
// function, so never the container's own).
struct Mark {
  PyObject* container = nullptr;
  PyObject* key = nullptr;
  Py_ssize_t index = 0;
  PyObject* value = nullptr;
  const Made* made = nullptr;
  Writer writer = nullptr;
};

thread_local Mark t_mark{};
thread_local const OwnTransform* t_own = nullptr;

std::atomic<FieldSpecFn> g_field_spec{nullptr};
std::atomic<Writer> g_dict_write{nullptr};
std::atomic<Writer> g_list_write{nullptr};

template <class Fn>
Writer as_writer(Fn fn) noexcept {
  return reinterpret_cast<Writer>(fn);
}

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

// Whether the container's own write would do nothing more to the marked
// value than the road that made it did. Every condition of the claim lives
// here, each an identity test, so that no road can leave one out.
Taken own_write_adds_nothing(const Mark& m, PyObject* field) noexcept {
  const Made& made = *m.made;
  if (!field || made.field != field) return Taken::No;
  Writer own = (m.key ? g_dict_write : g_list_write).load(std::memory_order_relaxed);
  if (!own || m.writer != own) return Taken::No;
  if (made.transform && made.transform != Py_None && !OwnTransform::recorded(made.transform)) return Taken::No;
  FieldSpecFn spec_of = g_field_spec.load(std::memory_order_relaxed);
  if (!spec_of || !made.spec || spec_of(field) != made.spec) return Taken::No;
  return made.spec_alone ? Taken::ValidatorOwed : Taken::AsMade;
}

}  // namespace

int set_item(PyObject* container, PyObject* key, PyObject* value, const Made& made) noexcept {
  // An exact dict's item write runs no code that could take the mark.
  if (PyDict_CheckExact(container)) return PyDict_SetItem(container, key, value);
  PyMappingMethods* mapping = Py_TYPE(container)->tp_as_mapping;
  Writer writer = mapping ? as_writer(mapping->mp_ass_subscript) : nullptr;
  Scope marked(Mark{container, key, 0, value, &made, writer});
  return PyObject_SetItem(container, key, value);
}

int call_setter(PyObject* setter, PyObject* container, Py_ssize_t index, PyObject* value,
                const Made& made) noexcept {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return -1;
  bool bound_here = PyCFunction_Check(setter) && PyCFunction_GET_SELF(setter) == container;
  Writer writer = bound_here ? as_writer(PyCFunction_GET_FUNCTION(setter)) : nullptr;
  Scope marked(Mark{container, nullptr, index, value, &made, writer});
  Ref ignored = Ref::steal(PyObject_CallFunctionObjArgs(setter, key.get(), value, nullptr));
  return ignored ? 0 : -1;
}

Taken take_marked(PyObject* container, PyObject* key, PyObject* value, PyObject* field) noexcept {
  Mark& m = t_mark;
  if (m.container != container || m.value != value) return Taken::No;
  if (m.key ? m.key != key : !is_index(key, m.index)) return Taken::No;
  Mark found = m;
  m = Mark{};
  return own_write_adds_nothing(found, field);
}

OwnTransform::OwnTransform(PyObject* transform) noexcept : transform_(transform), outer_(t_own) { t_own = this; }

OwnTransform::~OwnTransform() { t_own = outer_; }

bool OwnTransform::recorded(PyObject* transform) noexcept {
  for (const OwnTransform* s = t_own; s; s = s->outer_) {
    if (s->transform_ == transform) return true;
  }
  return false;
}

void offer_field_spec(FieldSpecFn fn) noexcept { g_field_spec.store(fn, std::memory_order_relaxed); }

void offer_dict_write(objobjargproc fn) noexcept { g_dict_write.store(as_writer(fn), std::memory_order_relaxed); }

void offer_list_write(PyCFunction fn) noexcept { g_list_write.store(as_writer(fn), std::memory_order_relaxed); }

}  // namespace vn::write_back
