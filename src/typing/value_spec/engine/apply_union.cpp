// Per-kind application of Union specs: the candidate chosen by the value's
// exact class, else the typed, untyped and typed-retry passes.
#include "../../../names.hpp"
#include "../leaf_probes.hpp"
#include "../../root.hpp"
#include "../list_walk.hpp"
#include "../messages.hpp"
#include "helpers.hpp"
#include "kind_apply.hpp"

namespace vn::typing::value_spec {

namespace {

// The candidate the map names for the value's class: a leaf takes the value
// as it is, an Object candidate may accept it, else the candidate applies.
PyObject* dispatch(PyObject* candidate, PyObject* value, ChildCall& child, const ApplyOptions& opts) noexcept {
  Ref leaf;
  if (spec_exact_leaf_type(candidate, leaf) < 0) return nullptr;
  if (leaf) return Py_NewRef(value);
  Ref cls;
  switch (plain_object_type(candidate, cls)) {
    case NativeAnswer::Error: return nullptr;
    case NativeAnswer::True: {
      Ref accepted;
      if (object_accept(cls.get(), value, opts.allow_partial, accepted) < 0) return nullptr;
      if (accepted) return accepted.release();
      break;
    }
    case NativeAnswer::False:
    case NativeAnswer::NotNative: break;
  }
  return apply_child(child, ApplyForm::Candidate, opts, candidate, value, opts.root_path);
}

bool all_classes(PyObject* t) noexcept {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
    if (!PyType_Check(PyTuple_GET_ITEM(t, i))) return false;
  }
  return true;
}

int is_instance_of(PyObject* value, PyObject* vt) noexcept {
  if (PyType_Check(vt) || (PyTuple_Check(vt) && all_classes(vt))) return PyObject_IsInstance(value, vt);
  return call_is_instance(value, vt);
}

enum class Pass { Typed, Untyped, Retry };

// One pass over the candidates: 1 with `out` set when a candidate decided,
// 0 when none did, -1 on error.
int run_pass(Pass pass, PyObject* candidates, PyObject* value, ChildCall& child,
             const ApplyOptions& opts, Ref& out) noexcept {
  return for_each_list_item(candidates, [&](PyObject* c) noexcept {
    Ref vt;
    if (candidate_value_type(c, vt) < 0) return -1;
    if ((pass == Pass::Untyped) == static_cast<bool>(vt)) return 0;
    if (pass == Pass::Typed) {
      int match = is_instance_of(value, vt.get());
      if (match <= 0) return match;
      out = Ref::steal(apply_child(child, ApplyForm::Candidate, opts, c, value, opts.root_path));
      return out ? 1 : -1;
    }
    out = Ref::steal(apply_child(child, ApplyForm::Candidate, opts, c, value, opts.root_path));
    if (out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return 0;
  });
}

}  // namespace

PyObject* apply_union(const SpecEngine& e, const kind::Union& k, PyObject* value,
                      const ApplyOptions& opts) noexcept {
  if (!payload_present(k.candidates, "candidates", "Union")) return nullptr;
  ChildCall child;
  if (k.candidate_type_map && PyDict_Check(k.candidate_type_map.get())) {
    PyObject* hit = nullptr;
    int found = PyDict_GetItemRef(k.candidate_type_map.get(), reinterpret_cast<PyObject*>(Py_TYPE(value)), &hit);
    Ref candidate = Ref::steal(hit);
    if (found < 0) return nullptr;
    if (found) return dispatch(candidate.get(), value, child, opts);
  }
  int resolved = e.type_resolved();
  if (resolved <= 0) return resolved < 0 ? nullptr : Py_NewRef(value);
  Ref candidates = Ref::borrow(k.candidates.get());
  for (Pass pass : {Pass::Typed, Pass::Untyped, Pass::Retry}) {
    Ref out;
    int rc = run_pass(pass, candidates.get(), value, child, opts, out);
    if (rc != 0) return rc < 0 ? nullptr : out.release();
  }
  Ref spec_text = Ref::steal(e.repr());
  if (spec_text) PyErr_Format(PyExc_TypeError, msg::kNoUnionCandidate, value, spec_text.get());
  return nullptr;
}

}  // namespace vn::typing::value_spec
