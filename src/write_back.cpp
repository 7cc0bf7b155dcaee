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
thread_local const OwnBinding* t_binding = nullptr;

std::atomic<FieldSpecFn> g_field_spec{nullptr};
std::atomic<PrimitiveFn> g_primitive{nullptr};
std::atomic<TransformFn> g_transform{nullptr};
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
// 1 / 0, or -1 (making the own transform failed).
int same_transform(const Made& made, const OwnRun& own, Ref& own_transform) noexcept {
  PyObject* ran = made.transform == Py_None ? nullptr : made.transform;
  if (!own.wrap) return !ran;
  if (ran && OwnTransform::recorded(ran, own.node_allow_partial)) return 1;
  // What the host makes for the container's own flag: none (a host whose
  // symbolic transform is None), or the very transform that ran.
  TransformFn make = g_transform.load(std::memory_order_relaxed);
  if (!make) return 0;
  own_transform = Ref::steal(make(own.node_allow_partial));
  if (!own_transform) return -1;
  PyObject* mine = own_transform.get() == Py_None ? nullptr : own_transform.get();
  return mine == ran;
}

// Whether a primitive's field ran with the transform its own write hands
// it, which is none: 1 / 0, or -1 (the lookup of the host's scalar mark
// failed). The module's own symbolic transform, made for the container's
// own flag, counts as none when the host marks it as leaving scalars as
// they are.
int same_scalar_transform(const Made& made, const OwnRun& own) noexcept {
  PyObject* ran = made.transform == Py_None ? nullptr : made.transform;
  if (!ran) return 1;
  if (!OwnTransform::recorded(ran, own.node_allow_partial)) return 0;
  return has_attr(ran, Name::_vorn_scalar_identity);
}

bool plain_container(PyObject* v) noexcept { return PyDict_CheckExact(v) || PyList_CheckExact(v); }

// Whether the own write hands the field what the road handed it. A
// primitive's own write hands the field the primitive and wraps what it
// makes after, as the road's write does; any other value but a plain
// container is handed as it is. A plain container is wrapped first where
// the host wraps plain containers: so it is here unless the made value is a
// plain container of its kind that the wrapping kept. A default the road
// filled in is handed as made unless the wrapping changed it.
bool same_value(const Made& made, PyObject* value, const OwnRun& own) noexcept {
  if (!made.given) return !own.rewrapped;
  PrimitiveFn primitive = g_primitive.load(std::memory_order_relaxed);
  if (!primitive) return false;
  if (primitive(made.given) || !plain_container(made.given)) return true;
  return !own.rewrapped && Py_TYPE(value) == Py_TYPE(made.given);
}

// Each input of the own write's field call, as `OwnRun` holds it, is
// compared below: a new one goes into both.
static_assert(sizeof(OwnRun) == 5, "an input of the own write was added: compare it in owed");

// Whether the own write's field made the claimed value: the very field,
// running its current value spec, through the container class's own item
// write.
bool own_field_made(const Claim& c, PyObject* field) noexcept {
  const Made& made = *c.made;
  if (!field || made.field != field || !c.own_writer) return false;
  FieldSpecFn spec_of = g_field_spec.load(std::memory_order_relaxed);
  return spec_of && made.spec && spec_of(field) == made.spec;
}

// What the container's own write still owes the claimed value. Every
// condition of the claim lives here, so that no road can leave one out.
Taken owed(const Claim& c, PyObject* field, const OwnRun& own, Ref& own_transform) noexcept {
  const Made& made = *c.made;
  if (!own_field_made(c, field)) return Taken::No;
  // The own field made the value: what is left of the own write never
  // runs the user's code again. A primitive's checks do not read the
  // partial flag.
  int same = (own.scalar || made.allow_partial == own.allow_partial) && same_value(made, c.value, own);
  if (same) {
    same = own.scalar ? same_scalar_transform(made, own) : same_transform(made, own, own_transform);
    if (same < 0) return Taken::Failed;
  }
  if (same) return made.spec_alone ? Taken::ValidatorOwed : Taken::AsMade;
  return made.spec_alone ? Taken::CompleteValidatorOwed : Taken::Complete;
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
  Claim found{m.made, value, own && m.writer == own};
  m = Mark{};
  return found;
}

Taken take(const Claim& claimed, PyObject* field, const OwnRun& own, Ref& own_transform) noexcept {
  return claimed ? owed(claimed, field, own, own_transform) : Taken::No;
}

void run_flag(const Claim& claimed, PyObject* field, OwnRun& own) noexcept {
  if (claimed && claimed.made->allow_partial == own.node_allow_partial && own_field_made(claimed, field)) {
    own.allow_partial = own.node_allow_partial;
  }
}

bool hands_as_is(const Claim& claimed) noexcept {
  PyObject* given = claimed ? claimed.made->given : nullptr;
  PrimitiveFn primitive = g_primitive.load(std::memory_order_relaxed);
  return given && primitive && !primitive(given) && !plain_container(given);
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

OwnBinding::OwnBinding(PyObject* node) noexcept : node_(node), outer_(t_binding) { t_binding = this; }

OwnBinding::~OwnBinding() { t_binding = outer_; }

bool OwnBinding::running(PyObject* node) noexcept {
  for (const OwnBinding* s = t_binding; s; s = s->outer_) {
    if (s->node_ == node) return true;
  }
  return false;
}

void offer_field_spec(FieldSpecFn fn) noexcept { g_field_spec.store(fn, std::memory_order_relaxed); }

void offer_dict_write(objobjargproc fn) noexcept { g_dict_write.store(as_writer(fn), std::memory_order_relaxed); }

void offer_list_write(PyCFunction fn) noexcept { g_list_write.store(as_writer(fn), std::memory_order_relaxed); }

void offer_primitive_test(PrimitiveFn fn) noexcept { g_primitive.store(fn, std::memory_order_relaxed); }

void offer_transform_maker(TransformFn fn) noexcept { g_transform.store(fn, std::memory_order_relaxed); }

}  // namespace vn::write_back
