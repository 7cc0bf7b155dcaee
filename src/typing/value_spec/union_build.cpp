// The builder of Union specs, its subscription and the candidate search.
#include "../../errors.hpp"
#include "../../names.hpp"
#include "class_messages.hpp"
#include "classes.hpp"
#include "engine/helpers.hpp"
#include "list_walk.hpp"
#include "union.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// The candidates, each converted to a spec, in a new list.
PyObject* convert_candidates(PyObject* candidates) noexcept {
  Ref out = Ref::steal(PyList_New(0));
  // If the list could not be made, the iterator stays null too, so one test covers both failures.
  Ref it = Ref::steal(out ? PyObject_GetIter(candidates) : nullptr);
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref spec = Ref::steal(from_annotation(item.get()));
    if (!spec || PyList_Append(out.get(), spec.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null at the end and on error alike; the pending exception tells a complete
  // list from a broken iteration.
  return PyErr_Occurred() ? nullptr : out.release();
}

// Groups the specs by (spec class, value type); 1 when some candidate is
// noneable, 0 when none is, -1 with the duplicate ValueError or another error.
int check_duplicates(PyObject* specs) noexcept {
  Ref groups = Ref::steal(PyDict_New());
  if (!groups) return -1;
  bool noneable = false;
  int rc = for_each_list_item(specs, [&](PyObject* spec) noexcept {
    int truth = attr_truth(spec, Name::is_noneable);
    if (truth < 0) return -1;
    noneable = noneable || truth;
    Ref vt = Ref::steal(get_attr(spec, Name::_value_type));
    // Two Str specs with different patterns share a key and count as duplicates, since only the
    // class and value type enter it. The key is hashed, so an unhashable value type ends in an
    // error.
    Ref key = Ref::steal(vt ? PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(spec)), vt.get()) : nullptr);
    if (!key) return -1;
    PyObject* group = nullptr;
    int found = PyDict_GetItemRef(groups.get(), key.get(), &group);
    Ref group_ref = Ref::steal(group);
    if (found < 0) return -1;
    if (found) return PyList_Append(group, spec);
    Ref fresh = Ref::steal(PyList_New(1));
    if (!fresh) return -1;
    // PyList_SET_ITEM takes over the new reference and fills the single empty slot before the list
    // is stored in the dict.
    PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(spec));
    return PyDict_SetItem(groups.get(), key.get(), fresh.get());
  });
  if (rc < 0) return -1;
  PyObject *key, *group;
  Py_ssize_t pos = 0;
  while (PyDict_Next(groups.get(), &pos, &key, &group)) {  // the dict is private to this call
    // Checked after the whole grouping pass so the message can give the full count: three equal
    // candidates report 3, not 2.
    if (PyList_GET_SIZE(group) > 1) {
      PyErr_Format(PyExc_ValueError, msg::kUnionDuplicates, PyList_GET_SIZE(group), key);
      return -1;
    }
  }
  return noneable ? 1 : 0;
}

// The union's value type: none when a candidate has none, else the tuple
// of the candidates' value types (tuples flattened, first seen first).
int union_value_type(PyObject* specs, Ref& out, bool& some_none) noexcept {
  // The dict serves as an ordered set: value types int, (str, int) and float give (int, str,
  // float).
  Ref seen = Ref::steal(PyDict_New());
  if (!seen) return -1;
  some_none = false;
  int rc = for_each_list_item(specs, [&](PyObject* spec) noexcept {
    Ref vt = Ref::steal(get_attr(spec, Name::_value_type));
    if (!vt) return -1;
    if (vt.get() == Py_None) {
      some_none = true;
      // The walk goes on, but one candidate without a value type is enough to leave `out` unset
      // for the whole union.
      return 0;
    }
    if (!PyTuple_Check(vt.get())) return PyDict_SetItem(seen.get(), vt.get(), Py_None);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vt.get()); ++i) {
      if (PyDict_SetItem(seen.get(), PyTuple_GET_ITEM(vt.get(), i), Py_None) < 0) return -1;
    }
    return 0;
  });
  if (rc < 0) return -1;
  if (!some_none) out = Ref::steal(PySequence_Tuple(seen.get()));
  // An empty `out` is a success when some candidate had no value type; otherwise it means the
  // tuple could not be built.
  return some_none || out ? 0 : -1;
}

// spec.noneable() (new reference); consumes `spec`.
PyObject* made_noneable(Ref spec) noexcept {
  // A null spec returns null with its error still pending, so callers can pass the result of a
  // build without testing it.
  return spec ? call_method(spec.get(), Name::noneable) : nullptr;
}

}  // namespace

std::optional<SpecEngine> union_base(PyObject* candidates, SpecCommon common) noexcept {
  Py_ssize_t n = 0;
  // For any other type n stays 0, so a wrong container and a short list raise the same ValueError,
  // before any candidate is converted.
  if (PyList_Check(candidates) || PyTuple_Check(candidates)) {
    n = PyObject_Size(candidates);
    if (n < 0) return std::nullopt;
  }
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, msg::kUnionCandidates, candidates);
    return std::nullopt;
  }
  Ref specs = Ref::steal(convert_candidates(candidates));
  int noneable = specs ? check_duplicates(specs.get()) : -1;
  if (noneable < 0) return std::nullopt;
  Ref value_type, type_map;
  bool some_none = false;
  // The value type comes first because the type map needs to know whether some candidate had none.
  if (union_value_type(specs.get(), value_type, some_none) < 0 ||
      build_candidate_type_map(specs.get(), some_none, type_map) < 0)
    return std::nullopt;
  // The union is noneable if the caller asked for it or if at least one candidate is.
  common.is_noneable = common.is_noneable || noneable;
  common.transform.reset();
  SpecKind k{kind::Union{std::move(specs), std::move(type_map)}};
  return build_base(std::move(value_type), std::move(k), std::move(common));
}

PyObject* union_with_type_args(PyObject* type_args) noexcept {
  Ref args = Ref::steal(as_type_args(type_args));
  if (!args) return nullptr;
  // None counts here: Union[int, None] has two arguments and passes, while Union[int] is a
  // TypeError.
  if (PyTuple_GET_SIZE(args.get()) < 2) {
    PyErr_Format(PyExc_TypeError, msg::kUnionTypeArgs, type_args);
    return nullptr;
  }
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return nullptr;
  bool dropped = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(args.get(), i);
    if (item == Py_None) {
      dropped = true;
    } else if (PyList_Append(kept.get(), item) < 0) {
      return nullptr;
    }
  }
  // At least two arguments came in, so a single survivor means the others were None: Union[int,
  // None] becomes the noneable int spec, not a Union.
  if (PyList_GET_SIZE(kept.get()) == 1)
    return made_noneable(Ref::steal(from_annotation(PyList_GET_ITEM(kept.get(), 0))));
  auto c = SpecCommon::defaults();
  if (!c) return nullptr;
  // With only None arguments the kept list is empty and union_base raises its ValueError; the null
  // result then passes through made_noneable.
  Ref spec = Ref::steal(wrap_engine(SpecClassId::Union, union_base(kept.get(), std::move(*c))));
  return dropped ? made_noneable(std::move(spec)) : spec.release();
}

PyObject* union_get_candidate(const kind::Union& u, PyObject* dest_spec) noexcept {
  Ref found;
  Ref candidates = Ref::borrow(u.candidates.get());  // stays alive while compatibility tests run Python code
  int rc = for_each_list_item(candidates.get(), [&](PyObject* c) noexcept {
    // In this pass 0 moves on to the next candidate, a positive result ends the walk and -1
    // reports an error. For an Int `dest_spec` and candidates [Float, Int], Float is skipped here
    // and Int is tried first.
    if (Py_TYPE(c) != Py_TYPE(dest_spec)) return 0;
    int ok = spec_is_compatible(dest_spec, c);
    if (ok > 0) found = Ref::borrow(c);
    return ok;
  });
  if (rc == 0) {
    rc = for_each_list_item(candidates.get(), [&](PyObject* c) noexcept {
      if (is_spec_instance(c, SpecClassId::Union)) {
        Ref nested = Ref::steal(call_method(c, Name::get_candidate, dest_spec));
        if (!nested) return -1;
        if (nested.get() == Py_None) return 0;
        // The result is the candidate found inside the nested union, not the nested union itself.
        found = std::move(nested);
        return 1;
      }
      int ok = spec_is_compatible(dest_spec, c);
      if (ok > 0) found = Ref::borrow(c);
      return ok;
    });
  }
  if (rc < 0) return nullptr;
  return Py_NewRef(found ? found.get() : Py_None);
}

}  // namespace vn::typing::value_spec
