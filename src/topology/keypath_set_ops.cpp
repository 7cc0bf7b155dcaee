// KeyPathSet algebra (update, union, difference, intersection, `+`) and text forms.
#include "../args.hpp"
#include "../errors.hpp"
#include "keypath_set_entries.hpp"

namespace vn::topology::keypath_set_entries {

namespace {

const Param kOtherParam[] = {{"other", true}};

// Parses `other`, holds the receiver, and runs `op` on the receiver's root.
template <class Op>
PyObject* with_other(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw, Op op) {
  PyObject* a[1];
  KeyPathSet* other = nullptr;
  if (!parse_args(sig, args, n, kw, a) || !set_arg(a[0], &other)) return nullptr;
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return op(as_set(self)->trie.get(), other);
}

PyObject* none_if(bool ok) { return ok ? Py_NewRef(Py_None) : nullptr; }

// A deep copy of `root` reduced by `core` against the other set's root.
template <class Core>
PyObject* reduced_copy(PyObject* root, KeyPathSet* other, Core core) {
  SharedHold h(other->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref copy = Ref::steal(KeyPathSet::deep_copy(root));
  if (!copy || !core(copy.get(), other->trie.get())) return nullptr;
  return KeyPathSet::make(std::move(copy));
}

bool diff_core(PyObject* node, PyObject* other) { return KeyPathSet::remove_same(node, other) >= 0; }
bool inter_core(PyObject* node, PyObject* other) { return KeyPathSet::remove_diff(node, other); }

template <class Core>
bool in_place(PyObject* root, KeyPathSet* other, Core core) {
  SharedHold h(other->hold, HoldPolicy::Internal);
  return h && core(root, other->trie.get());
}

}  // namespace

const Signature kUpdateSig{"KeyPathSet.update", kOtherParam, 1, 1};
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_other(kUpdateSig, self, args, n, kw,
                    [](PyObject* root, KeyPathSet* o) { return none_if(KeyPathSet::update(root, o)); });
}

const Signature kDifferenceSig{"KeyPathSet.difference", kOtherParam, 1, 1};
PyObject* difference(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_other(kDifferenceSig, self, args, n, kw,
                    [](PyObject* root, KeyPathSet* o) { return reduced_copy(root, o, diff_core); });
}

const Signature kDifferenceUpdateSig{"KeyPathSet.difference_update", kOtherParam, 1, 1};
PyObject* difference_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_other(kDifferenceUpdateSig, self, args, n, kw,
                    [](PyObject* root, KeyPathSet* o) { return none_if(in_place(root, o, diff_core)); });
}

const Signature kIntersectionSig{"KeyPathSet.intersection", kOtherParam, 1, 1};
PyObject* intersection(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_other(kIntersectionSig, self, args, n, kw,
                    [](PyObject* root, KeyPathSet* o) { return reduced_copy(root, o, inter_core); });
}

const Signature kIntersectionUpdateSig{"KeyPathSet.intersection_update", kOtherParam, 1, 1};
PyObject* intersection_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_other(kIntersectionUpdateSig, self, args, n, kw,
                    [](PyObject* root, KeyPathSet* o) { return none_if(in_place(root, o, inter_core)); });
}

const Param kUnionParams[] = {{"other", true}, {"copy", false}};
const Signature kUnionSig{"KeyPathSet.union", kUnionParams, 2, 2};
PyObject* union_(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* a[2];
  KeyPathSet* other = nullptr;
  bool make_copy = false;
  if (!parse_args(kUnionSig, args, n, kw, a) || !set_arg(a[0], &other) ||
      !opt_bool_arg("copy", a[1], &make_copy)) {
    return nullptr;
  }
  SharedHold h(as_set(self)->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  PyObject* root = as_set(self)->trie.get();
  if (make_copy) return set_or_null(KeyPathSet::merged(root, other));
  return KeyPathSet::update(root, other) ? Py_NewRef(self) : nullptr;
}

// Text.

PyObject* format(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref kwargs;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) return nullptr;
    }
  }
  return KeyPathSet::format(as_set(self)->trie.get(), kwargs.get());
}

PyObject* str(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "compact", Py_False, "verbose", Py_True));
  return kwargs ? KeyPathSet::format(as_set(self)->trie.get(), kwargs.get()) : nullptr;
}

PyObject* repr(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return KeyPathSet::format(as_set(self)->trie.get(), nullptr);
}

PyObject* plus(PyObject* left, PyObject* right) {
  if (!KeyPathSet::check(left) || !KeyPathSet::check(right)) Py_RETURN_NOTIMPLEMENTED;
  TryShared h(as_set(left)->hold);
  if (!h) Py_RETURN_NOTIMPLEMENTED;
  return set_or_null(KeyPathSet::merged(as_set(left)->trie.get(), as_set(right)));
}

}  // namespace vn::topology::keypath_set_entries
