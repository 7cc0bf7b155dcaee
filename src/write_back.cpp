// The calling thread's write-back mark, the two marked writes, the check of
// a claimed mark, and the thread's own symbolic transforms.
#include "write_back.hpp"

#include "names.hpp"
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
std::atomic<PrimitiveFn> g_primitive{nullptr};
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

// Whether the transform that ran is the one the own write hands its field:
// 1 / 0, or -1 (the lookup of the host's scalar mark failed).
int same_transform(const Made& made, const OwnRun& own) noexcept {
  PyObject* ran = made.transform == Py_None ? nullptr : made.transform;
  if (own.wrap) return ran && OwnTransform::recorded(ran, own.node_allow_partial);
  if (!ran) return 1;
  // A primitive's road hands its field none. The module's own symbolic
  // transform, made for the container's own flag, does the same to a
  // primitive when the host marks it as leaving scalars as they are.
  if (!own.scalar || !OwnTransform::recorded(ran, own.node_allow_partial)) return 0;
  return has_attr(ran, Name::_vorn_scalar_identity);
}

// Whether the own write hands the field what the road handed it: the value
// itself, or, for a value its wrapping changes, a primitive whose own write
// wraps what the field made of it after the field, as the road's write does.
bool same_value(const Made& made, const OwnRun& own) noexcept {
  if (!own.rewrapped) return true;
  PrimitiveFn primitive = g_primitive.load(std::memory_order_relaxed);
  return made.given && primitive && primitive(made.given);
}

// Each input of the own write's field call, as `OwnRun` holds it, is
// compared below: a new one goes into both.
static_assert(sizeof(OwnRun) == 5, "an input of the own write was added: compare it in own_write_adds_nothing");

// Whether the container's own write would do nothing more to the claimed
// value than the road that made it did: the field ran with every input the
// own write would give it. Every condition of the claim lives here, so that
// no road can leave one out.
Taken own_write_adds_nothing(const Claim& c, PyObject* field, const OwnRun& own) noexcept {
  const Made& made = *c.made;
  if (!field || made.field != field || !c.own_writer) return Taken::No;
  if (made.allow_partial != own.allow_partial || !same_value(made, own)) return Taken::No;
  FieldSpecFn spec_of = g_field_spec.load(std::memory_order_relaxed);
  if (!spec_of || !made.spec || spec_of(field) != made.spec) return Taken::No;
  int same = same_transform(made, own);
  if (same <= 0) return same < 0 ? Taken::Failed : Taken::No;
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

Claim claim_marked(PyObject* container, PyObject* key, PyObject* value) noexcept {
  Mark& m = t_mark;
  if (m.container != container || m.value != value) return Claim{};
  if (m.key ? m.key != key : !is_index(key, m.index)) return Claim{};
  Writer own = (m.key ? g_dict_write : g_list_write).load(std::memory_order_relaxed);
  Claim found{m.made, own && m.writer == own};
  m = Mark{};
  return found;
}

Taken take(const Claim& claimed, PyObject* field, const OwnRun& own) noexcept {
  return claimed ? own_write_adds_nothing(claimed, field, own) : Taken::No;
}

OwnTransform::OwnTransform(PyObject* transform, bool allow_partial) noexcept
    : transform_(transform), allow_partial_(allow_partial), outer_(t_own) {
  t_own = this;
}

OwnTransform::~OwnTransform() { t_own = outer_; }

bool OwnTransform::recorded(PyObject* transform, bool allow_partial) noexcept {
  for (const OwnTransform* s = t_own; s; s = s->outer_) {
    if (s->transform_ == transform && s->allow_partial_ == allow_partial) return true;
  }
  return false;
}

void offer_field_spec(FieldSpecFn fn) noexcept { g_field_spec.store(fn, std::memory_order_relaxed); }

void offer_dict_write(objobjargproc fn) noexcept { g_dict_write.store(as_writer(fn), std::memory_order_relaxed); }

void offer_list_write(PyCFunction fn) noexcept { g_list_write.store(as_writer(fn), std::memory_order_relaxed); }

void offer_primitive_test(PrimitiveFn fn) noexcept { g_primitive.store(fn, std::memory_order_relaxed); }

}  // namespace vn::write_back
