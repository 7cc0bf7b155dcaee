// The field classification: build_field_meta and the candidate list it walks.
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../value_spec/leaf_probes.hpp"
#include "../value_spec/spec_probes.hpp"
#include "../root.hpp"
#include "../value_spec/engine/helpers.hpp"
#include "meta.hpp"

namespace vn::typing::field {

namespace {

namespace vs = value_spec;
using vs::NativeAnswer;

// The spec's `symbolic` when it is a real bool, else unset; an unreadable
// attribute counts as unset. -1 only for an error that must pass on.
int read_symbolic(PyObject* value_spec, vs::TriState& out) noexcept {
  out = vs::TriState::Unset;
  Ref v = Ref::steal(get_attr(value_spec, Name::symbolic));
  if (!v) return swallow_error() ? 0 : -1;
  if (PyBool_Check(v.get())) out = vs::tri_from_bool(v.get() == Py_True);
  return 0;
}

// has_default and default_missing (the spec's default, its factory and the
// field's default value).
int read_defaults(PyObject* field, PyObject* value_spec, FieldMeta& m) noexcept {
  int has = attr_truth(value_spec, Name::has_default);
  if (has <= 0) return has;
  Ref factory = Ref::steal(get_attr(value_spec, Name::default_factory));
  if (!factory) return -1;
  if (factory.get() != Py_None) {
    m.has_default = true;
    return 0;
  }
  Ref dv = Ref::steal(get_attr(field, Name::default_value));
  int missing = dv ? default_carries_missing(dv.get()) : -1;
  if (missing < 0) return -1;
  m.default_missing = missing == 1;
  m.has_default = !m.default_missing || m.symbolic != vs::TriState::False;
  return 0;
}

bool holds(const std::vector<Ref>& v, PyObject* c) noexcept {
  for (const Ref& r : v)
    if (r.get() == c) return true;
  return false;
}

bool checked_has(const std::vector<std::pair<Ref, Ref>>& v, PyObject* c) noexcept {
  for (const auto& p : v)
    if (p.first.get() == c) return true;
  return false;
}

// Adds `c` to the exact classes unless it is there; false on MemoryError.
bool add_exact(FieldMeta& m, PyObject* c) noexcept {
  return holds(m.exact, c) || try_push_back(m.exact, Ref::borrow(c));
}

// What the walk over the candidates notes besides the record itself.
struct Walk {
  Py_ssize_t any_index = -1;  // the first unconstrained Any candidate
  bool tuple_candidate = false;
};

// Whether the field's own spec turns an exact int into float(int) and then
// runs only its bounds: a Float spec that is not strict, frozen or
// transformed. A Union never widens here: its coercion tries the candidates
// in order, one of them may keep the int or refuse where the float fails,
// and the float is dispatched again; that answer is Field.apply's to give.
// 1 / 0 / -1.
int widens_to_float(PyObject* value_spec) noexcept {
  if (!vs::is_spec_instance(value_spec, vs::SpecClassId::Float)) return 0;
  NativeAnswer a = vs::with_native_base(value_spec, [](const vs::SpecEngine& e) {
    return !e.is_strict() && !e.frozen && !e.transform ? NativeAnswer::True : NativeAnswer::False;
  });
  return a == NativeAnswer::Error ? -1 : a == NativeAnswer::True;
}

// How a Union hands a value of a given exact class to its candidates: the
// candidate type map when the class is in it, else the first candidate of
// the typed pass whose value type takes the class. A tier may claim a class
// for a candidate only when that candidate is the one the Union would ask;
// otherwise the value would be served by another candidate's rules than
// Field.apply's. For any other value spec every claim stands.
class Dispatch {
 public:
  // 0, or -1 with the error set.
  int read(PyObject* value_spec, const std::vector<Ref>& candidates) noexcept {
    if (!vs::is_spec_instance(value_spec, vs::SpecClassId::Union)) return 0;
    union_ = true;
    vs::SpecObject* s = vs::as_spec(value_spec);
    {
      SharedHold hold(s->hold, HoldPolicy::Internal);
      if (!hold) return -1;
      const vs::kind::Union* k = s->engine.kind.get_if<vs::kind::Union>();
      if (k && k->candidate_type_map && PyDict_Check(k->candidate_type_map.get())) map_ = Ref::borrow(k->candidate_type_map.get());
    }
    for (const Ref& c : candidates) {
      Ref vt;
      if (vs::candidate_value_type(c.get(), vt) < 0 || !try_push_back(value_types_, std::move(vt))) return -1;
    }
    return 0;
  }

  // 1 when a value of exactly class `cls` reaches candidate `index`, 0 when
  // it may reach another one, -1 on error.
  int reaches(PyObject* cls, size_t index, const std::vector<Ref>& candidates) const noexcept {
    if (!union_) return 1;
    if (map_) {
      PyObject* hit = nullptr;
      int found = PyDict_GetItemRef(map_.get(), cls, &hit);
      Ref candidate = Ref::steal(hit);
      if (found != 0) return found < 0 ? -1 : candidate.get() == candidates[index].get();
    }
    for (size_t j = 0; j < value_types_.size(); ++j) {
      PyObject* vt = value_types_[j].get();
      if (!vt) continue;
      // A value type of another form may take any class: the Union's answer
      // is then known only to Field.apply.
      if (!is_plain_value_type(vt)) return 0;
      if (takes(vt, cls)) return j == index;
    }
    return 0;
  }

 private:
  static bool takes(PyObject* vt, PyObject* cls) noexcept {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (PyType_Check(vt)) return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(vt));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vt); ++i) {
      if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(vt, i)))) return true;
    }
    return false;
  }

  bool union_ = false;
  Ref map_;
  std::vector<Ref> value_types_;
};

// Classifies one candidate spec of the field: its exact and checked leaf
// classes, Object class, container kind, or a custom apply. A class the
// Union would hand to another candidate is not claimed.
int classify_candidate(const std::vector<Ref>& candidates, size_t index, const Dispatch& d, FieldMeta& m,
                       Walk& w) noexcept {
  PyObject* c = candidates[index].get();
  NativeAnswer any = vs::plain_any(c);
  if (any == NativeAnswer::Error) return -1;
  if (any == NativeAnswer::True && w.any_index < 0) w.any_index = static_cast<Py_ssize_t>(index);
  Ref t, ct, oc;
  if (vs::spec_exact_leaf_type(c, t) < 0) return -1;
  int mine = t ? d.reaches(t.get(), index, candidates) : 0;
  if (mine < 0 || (mine && !add_exact(m, t.get()))) return -1;
  if (vs::checked_leaf_type(c, ct) < 0) return -1;
  mine = ct ? d.reaches(ct.get(), index, candidates) : 0;
  if (mine < 0) return -1;
  if (mine && !checked_has(m.checked, ct.get()) &&
      !try_push_back(m.checked, std::pair<Ref, Ref>(Ref::borrow(ct.get()), Ref::borrow(c))))
    return -1;
  if (vs::is_object_candidate(c, oc) < 0) return -1;
  bool object_class = static_cast<bool>(oc);
  mine = oc ? d.reaches(oc.get(), index, candidates) : 0;
  if (mine < 0 || (mine && !try_push_back(m.subclass, std::move(oc)))) return -1;
  int container = vs::is_container_candidate(c);
  if (container < 0) return -1;
  if (container) {
    m.wrap = true;
    NativeAnswer tup = vs::is_tuple_kind(c);
    if (tup == NativeAnswer::Error) return -1;
    w.tuple_candidate |= tup == NativeAnswer::True;
  } else if (!t && !ct && !object_class) {
    m.custom_apply = true;
  }
  return 0;
}

// After the candidates: the fast scalar classes an unconstrained Any
// candidate takes (those the Union hands to it). 0, or -1 with the error set.
int add_any_scalars(FieldMeta& m, const Walk& w, const std::vector<Ref>& candidates, const Dispatch& d) noexcept {
  PyTypeObject* const* types = any_fast_scalar_types();
  PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  for (int i = 0; i < kAnyFastScalarCount; ++i) {
    PyObject* c = reinterpret_cast<PyObject*>(types[i]);
    if (checked_has(m.checked, c)) continue;
    if (types[i] == &PyBool_Type && checked_has(m.checked, int_type)) continue;
    if (types[i] == &PyTuple_Type && w.tuple_candidate) continue;
    int mine = d.reaches(c, static_cast<size_t>(w.any_index), candidates);
    if (mine < 0 || (mine && !add_exact(m, c))) return -1;
  }
  return 0;
}

// A native Union spec that is frozen or transformed: its own rules come
// before any candidate's, so no tier may claim a value for it. 1 / 0 / -1.
int union_not_plain(PyObject* value_spec) noexcept {
  if (!vs::is_spec_instance(value_spec, vs::SpecClassId::Union)) return 0;
  vs::SpecObject* s = vs::as_spec(value_spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  return s->engine.frozen || s->engine.transform;
}

// Steps 7 to 11 for a validating field without a validator.
int classify_value_spec(PyObject* value_spec, FieldMeta& m) noexcept {
  int closed = union_not_plain(value_spec);
  if (closed != 0) {
    m.custom_apply = closed == 1;
    return closed < 0 ? -1 : 0;
  }
  std::vector<Ref> candidates;
  if (candidate_specs(value_spec, candidates) < 0) return -1;
  Dispatch d;
  if (d.read(value_spec, candidates) < 0) return -1;
  Walk w;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (classify_candidate(candidates, i, d, m, w) < 0) return -1;
  }
  NativeAnswer noneable = vs::plain_noneable(value_spec);
  if (noneable == NativeAnswer::Error) return -1;
  if (noneable == NativeAnswer::True && !add_exact(m, reinterpret_cast<PyObject*>(Py_TYPE(Py_None))))
    return -1;
  if (w.any_index >= 0 && add_any_scalars(m, w, candidates, d) < 0) return -1;
  int widens = widens_to_float(value_spec);
  if (widens < 0) return -1;
  m.widen_to_float = widens == 1;
  if (m.wrap) {
    vs::FillInfo info;
    if (vs::container_fill_info(value_spec, info) < 0) return -1;
    m.scalar_elements = info.kind != vs::FillKind::None && info.scalar_elements;
  }
  return 0;
}

}  // namespace

int candidate_specs(PyObject* value_spec, std::vector<Ref>& out) noexcept {
  out.clear();
  if (!vs::is_spec_instance(value_spec, vs::SpecClassId::Union))
    return try_push_back(out, Ref::borrow(value_spec)) ? 0 : -1;
  Ref candidates = Ref::steal(get_attr(value_spec, Name::candidates));
  Ref it = Ref::steal(candidates ? PyObject_GetIter(candidates.get()) : nullptr);
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    if (!try_push_back(out, Ref::steal(item))) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

FieldMetaPtr build_field_meta(PyObject* const_text, PyObject* field, PyObject* value_spec) noexcept {
  auto m = guarded(std::shared_ptr<FieldMeta>(), [] { return std::make_shared<FieldMeta>(); });
  if (!m) return nullptr;
  m->key = Ref::borrow(const_text);
  m->value_spec = Ref::borrow(value_spec);
  int validation = attr_truth(field, Name::enable_validation);
  if (validation < 0 || read_symbolic(value_spec, m->symbolic) < 0) return nullptr;
  if (read_defaults(field, value_spec, *m) < 0) return nullptr;
  int frozen = attr_truth(value_spec, Name::frozen);
  if (frozen < 0) return nullptr;
  m->frozen = frozen == 1;
  m->validation = validation == 1;
  if (!m->validation) {
    m->accept_any = true;
    return m;
  }
  int validator = field_has_validator(field);
  if (validator < 0) return nullptr;
  if (validator) {
    m->custom_apply = true;
    return m;
  }
  if (classify_value_spec(value_spec, *m) < 0) return nullptr;
  return m;
}

}  // namespace vn::typing::field
