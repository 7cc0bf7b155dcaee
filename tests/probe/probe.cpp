// Test-only module `_vorn_probe`: exposes internal routines of the native
// core that have no Python surface of their own. It links its own copy of
// the core, so its set-once cells are separate from `vorn_core._native`'s.
#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "args.hpp"
#include "errors.hpp"
#include "hold.hpp"
#include "nomem.hpp"
#include "ref.hpp"
#include "registry.hpp"
#include "symbolic/address_index.hpp"
#include "topology/keypath.hpp"
#include "topology/keypath_set.hpp"
#include "typing/bridge.hpp"
#include "typing/root.hpp"
#include "typing/value_spec/regex_match.hpp"

#include "../common/fail_alloc.hpp"

namespace vn::probe {
// Each of these registration functions reports failure with a negative result, which exec_probe
// turns into a failed import. The declarations stand in for a header, so namespace and parameters
// must stay equal to those of the definitions or the link fails.
int register_probe_classes(PyObject* module) noexcept;
int register_probe_bases(PyObject* module) noexcept;  // probe_bases.cpp
int register_probe_schema(PyObject* module) noexcept;
int register_probe_kernel(PyObject* module) noexcept;
int register_probe_bridge(PyObject* module) noexcept;  // probe_bridge.cpp
int register_probe_symbolic(PyObject* module) noexcept;  // probe_symbolic.cpp
int register_probe_object(PyObject* module) noexcept;    // probe_object.cpp
int register_probe_boundary(PyObject* module) noexcept;  // probe_boundary.cpp
}

namespace probe_spec {
int register_probe_spec(PyObject* module);  // probe_spec.cpp
}

namespace probe_field {
int register_probe_field(PyObject* module);  // probe_field.cpp
}

namespace {

using namespace vn;

using test_alloc::fail_native_alloc;
using test_alloc::native_alloc_fails;

// address_index_updates(n): maps n keys in an address index, then, with
// every native allocation failing, maps each of them to another index and
// then one key more. (whether every update took without an error, whether
// the new key took, whether each key then maps to its new index and the
// new key to nothing or its index).
PyObject* address_index_updates(PyObject*, PyObject* arg) {
  // -1 is both the error result of the conversion and a number the caller may pass, so the next
  // line asks PyErr_Occurred which it was. A real -1 becomes a ValueError, and a failed conversion
  // keeps its own exception.
  Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n < 0) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ValueError, "n must be >= 0");
  // Made-up addresses 16 apart: key(0) is 16 and key(2) is 48. The i + 1 keeps the null address
  // out. No objects live there, so the test holds only while the index treats its keys as plain
  // numbers.
  auto key = [](Py_ssize_t i) { return reinterpret_cast<PyObject*>(static_cast<uintptr_t>(i + 1) * 16); };
  symbolic::adopt::AddressIndex index;
  // Filled while allocation still works, so the pass under failing allocation meets only keys that
  // are already present.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!index.set(key(i), static_cast<size_t>(i))) return nullptr;
  }
  // Replacing the index of a known key must need no memory. Each key gets a new value, so a lost
  // update shows: with n = 3, key 2 goes from 2 to 1002.
  bool updated = test_alloc::with_failing_new([&] {
    bool ok = true;
    // The call to set stands left of `&& ok`, so the remaining keys are still updated after one of
    // them fails.
    for (Py_ssize_t i = 0; i < n; ++i) ok = index.set(key(i), static_cast<size_t>(i + 1000)) && ok;
    // An update that returns true but leaves an exception pending counts as failed too.
    return ok && !PyErr_Occurred();
  });
  // key(n) was not mapped before, so this is an insertion. It may succeed or fail under failing
  // allocation, and both outcomes are accepted below.
  bool added = test_alloc::with_failing_new([&] { return index.set(key(n), 7); });
  bool raised = PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Clear();
  // Judges the new key by the outcome: if it took, it must map to 7; if not, MemoryError must have
  // been raised and the key must be absent. A half-done insertion fails either way.
  bool kept = added ? index.find(key(n)) == 7 : raised && index.find(key(n)) == symbolic::adopt::AddressIndex::kNone;
  // Checked after the insertion attempt, so this also shows that a refused insertion left the
  // earlier updates in place. For n = 0 there is nothing to check here.
  for (Py_ssize_t i = 0; i < n; ++i) kept = kept && index.find(key(i)) == static_cast<size_t>(i + 1000);
  return Py_BuildValue("(OOO)", updated ? Py_True : Py_False, added ? Py_True : Py_False, kept ? Py_True : Py_False);
}

// Converts the core's three-way result: negative means an exception is already set and gives null,
// 0 gives False, anything above gives True.
PyObject* from_int(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject* is_missing(PyObject*, PyObject* v) { return from_int(typing::is_missing(v)); }
PyObject* fresh_missing(PyObject*, PyObject*) { return typing::fresh_missing(); }
PyObject* is_custom_typing(PyObject*, PyObject* v) { return from_int(typing::is_custom_typing(v)); }
PyObject* is_maybe_partial(PyObject*, PyObject* v) { return from_int(typing::is_maybe_partial(v)); }
PyObject* is_copy_if_default(PyObject*, PyObject* v) { return from_int(typing::is_copy_if_default(v)); }
PyObject* read_sym_partial(PyObject*, PyObject* v) { return from_int(typing::read_sym_partial(v)); }
// The result goes straight to PyBool_FromLong, without from_int: this test has no error result,
// and a negative number would come out as True.
PyObject* is_plain_value_type(PyObject*, PyObject* v) { return PyBool_FromLong(typing::is_plain_value_type(v)); }
PyObject* is_primitive_value_type(PyObject*, PyObject* v) {
  return PyBool_FromLong(typing::is_primitive_value_type(v));
}
PyObject* call_is_generic(PyObject*, PyObject* v) { return from_int(typing::call_is_generic(v)); }

// Shared body of the two-argument wrappers. The parsed pointers are borrowed from the args tuple,
// which the caller keeps alive during the call to fn.
PyObject* pair_call(PyObject* args, int (*fn)(PyObject*, PyObject*)) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  return from_int(fn(a, b));
}
PyObject* callable_eq(PyObject*, PyObject* args) { return pair_call(args, typing::callable_eq); }
PyObject* call_is_instance(PyObject*, PyObject* args) { return pair_call(args, typing::call_is_instance); }
PyObject* call_is_subclass(PyObject*, PyObject* args) { return pair_call(args, typing::call_is_subclass); }

PyObject* call_to_json(PyObject*, PyObject* args) {
  // kw stays null when the second argument is left out; an explicit None is passed on as None, so
  // the two cases reach the core differently.
  PyObject *v, *kw = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &v, &kw)) return nullptr;
  return typing::call_to_json(v, kw);
}

PyObject* is_any_fast_type(PyObject*, PyObject* args) {
  PyObject* v;
  int containers;
  // The "p" format takes any object and stores its truth value as 0 or 1, so `containers` need not
  // be a bool.
  if (!PyArg_ParseTuple(args, "Op", &v, &containers)) return nullptr;
  return PyBool_FromLong(typing::is_any_fast_type(v, containers));
}

// native_regex_match(pattern, text): None when the compiled pattern has no
// native matcher, else whether it matches `text` (a str, exact or of a subclass).
PyObject* native_regex_match(PyObject*, PyObject* args) {
  PyObject *pattern, *text;
  if (!PyArg_ParseTuple(args, "OU", &pattern, &text)) return nullptr;
  std::shared_ptr<const typing::value_spec::NativeRegex> m;
  // Two separate outcomes: a negative result is an error with its exception set, while success
  // with an empty pointer means that there is no native matcher.
  if (typing::value_spec::native_regex_of(pattern, m) < 0) return nullptr;
  if (!m) Py_RETURN_NONE;
  return PyBool_FromLong(m->match(text));
}

PyObject* any_fast_scalar_types(PyObject*, PyObject*) {
  // PyTuple_SET_ITEM takes over a reference, so each type is given a new one first. Until
  // release() the Ref owns the tuple and frees it on an early return.
  Ref t = Ref::steal(PyTuple_New(typing::kAnyFastScalarCount));
  if (!t) return nullptr;
  for (int i = 0; i < typing::kAnyFastScalarCount; ++i)
    PyTuple_SET_ITEM(t.get(), i, Py_NewRef(reinterpret_cast<PyObject*>(typing::any_fast_scalar_types()[i])));
  return t.release();
}

PyObject* message_on_path(PyObject*, PyObject* args) {
  const char *m, *p;
  if (!PyArg_ParseTuple(args, "ss", &m, &p)) return nullptr;
  // Declared outside the lambda so that the text outlives the guarded call. Building it can throw,
  // for instance on failed allocation, and a C++ exception must not travel into the interpreter's
  // C frames.
  std::string s;
  if (!guarded(false, [&] {
        s = typing::message_on_path(m, p);
        return true;
      })) {
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Returns its argument. With VORN_PROBE_LEAK set in the environment it keeps
// one reference too many: a deliberate leak that the reference-leak hunt
// must report.
PyObject* echo(PyObject*, PyObject* v) {
  // Read once, on the first call, and kept for the life of the process; setting the variable later
  // has no effect. Only its presence is tested, not its value.
  static const bool leak = std::getenv("VORN_PROBE_LEAK") != nullptr;
  if (leak) Py_INCREF(v);
  return Py_NewRef(v);
}

PyObject* py_repr(PyObject*, PyObject* v) {
  std::string s;
  if (!typing::py_repr(v, s)) return nullptr;
  // The length is passed, so embedded null characters survive. The bytes are decoded as UTF-8, and
  // text that is not valid UTF-8 raises instead of returning.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* memo_hit(PyObject*, PyObject* args) {
  PyObject *memo, *obj;
  if (!PyArg_ParseTuple(args, "OO", &memo, &obj)) return nullptr;
  PyObject* r = typing::deepcopy_memo_hit(memo, obj);
  // Null alone does not mean failure: without a pending exception it is a miss, returned as None
  // below. A memo entry that is itself None therefore looks the same as a miss.
  if (!r && PyErr_Occurred()) return nullptr;
  return r ? r : Py_NewRef(Py_None);
}

PyObject* memo_register(PyObject*, PyObject* args) {
  PyObject *memo, *obj, *copy;
  if (!PyArg_ParseTuple(args, "OOO", &memo, &obj, &copy)) return nullptr;
  if (typing::deepcopy_memo_register(memo, obj, copy) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* spec_storage(PyObject*, PyObject* args) {
  PyObject* spec;
  int fallback;
  if (!PyArg_ParseTuple(args, "Op", &spec, &fallback)) return nullptr;
  return from_int(typing::spec_storage(spec, fallback));
}

PyObject* strict_bool(PyObject*, PyObject* args) {
  const char* name;
  PyObject* v;
  if (!PyArg_ParseTuple(args, "sO", &name, &v)) return nullptr;
  return from_int(strict_bool_arg(name, v));
}

// Takes the hold described by `kind` twice on one counter and reports the
// second attempt's error, to check the conflict texts of every policy.
PyObject* hold_conflict(PyObject*, PyObject* args) {
  const char *first, *second;
  int policy;
  if (!PyArg_ParseTuple(args, "ssi", &first, &second, &policy)) return nullptr;
  // A fresh counter per call, so no hold from an earlier call can influence the result.
  HoldCounter c;
  auto p = static_cast<HoldPolicy>(policy);
  // Only the first letter counts: a text starting with 's' asks for a shared hold, any other for
  // an exclusive one. The same goes for `second`.
  bool held = first[0] == 's' ? c.try_shared() : c.try_exclusive();
  if (!held) return PyErr_Format(PyExc_AssertionError, "first hold failed");
  if (second[0] == 's') {
    // The first hold is still in place here, so this attempt meets it. None is returned when the
    // second hold is granted all the same.
    SharedHold h(c, p);
    if (h) Py_RETURN_NONE;
  } else {
    ExclusiveHold h(c, p);
    if (h) Py_RETURN_NONE;
  }
  // Reached only when the second hold was refused. Returning null relies on the refused hold
  // having set the Python exception, which is the text under test.
  return nullptr;
}

// The vn:: is needed: without it the name would find this wrapper, not the core's function. A null
// type stays null through Py_XNewRef.
PyObject* internal_error_type(PyObject*, PyObject*) { return Py_XNewRef(vn::internal_error_type()); }

// Decides partiality for ints only, so tests can tell the probe from the fallback.
typing::Tri int_probe(PyObject* obj) {
  // The exact check leaves out bool and other subclasses of int, so True is undecided while 5
  // gives True and 0 gives False.
  if (!PyLong_CheckExact(obj)) return typing::Tri::Undecided;
  // The truth test of an exact int cannot fail, so the -1 error result needs no branch.
  return PyObject_IsTrue(obj) ? typing::Tri::True : typing::Tri::False;
}

PyObject* install_int_probe(PyObject*, PyObject*) {
  typing::offer_partial_probe(int_probe);
  Py_RETURN_NONE;
}

// Key paths. The probe's KeyPath class is its own (its core is a separate
// copy), so tests build the paths they pass here with `keypath_class()`.
PyObject* keypath_class(PyObject*, PyObject*) {
  // If the type is null, Py_XNewRef passes the null on and the call counts as failed.
  return Py_XNewRef(reinterpret_cast<PyObject*>(topology::KeyPath::type()));
}

PyObject* keypath_set_class(PyObject*, PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(topology::KeyPathSet::type()));
}

PyObject* key_kind(PyObject*, PyObject* v) {
  topology::Key k = topology::Key::from_py(v);
  if (!k) return nullptr;
  // Indexed by the numeric value of the key's kind, so the order here must follow that
  // enumeration. A new kind needs a new name, or the lookup reads past the array.
  static const char* const kNames[] = {"Str", "Int", "Other"};
  return PyUnicode_FromString(kNames[static_cast<int>(k.kind())]);
}

PyObject* key_py_eq(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  return from_int(topology::Key::py_eq(topology::Key::from_py(a), topology::Key::from_py(b)));
}

PyObject* key_wrapper_cmp(PyObject*, PyObject* args) {
  PyObject *a, *b;
  int op;
  if (!PyArg_ParseTuple(args, "OOi", &a, &b, &op)) return nullptr;
  topology::CmpOp cop;
  // Translates the integer into the core's operation before anything is compared. An unknown
  // number raises ValueError, so `cop` is not used unset.
  if (!topology::cmp_op_from_py(op, &cop)) return PyErr_Format(PyExc_ValueError, "no key operation %d", op);
  return from_int(topology::Key::wrapper_cmp(topology::Key::from_py(a), topology::Key::from_py(b), cop));
}

// child_key_path(key) without a parent, or child_key_path(key, parent).
PyObject* child_key_path(PyObject*, PyObject* args) {
  // parent stays null when it is left out, which is how the core is told that there is none. An
  // explicit None is passed through as an object.
  PyObject *key, *parent = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &key, &parent)) return nullptr;
  return topology::child_key_path(key, parent);
}

PyObject* keypaths_eq(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  topology::PathEq r = topology::keypaths_eq(a, b);
  // Undecided is taken out first and shown as None, so tests can tell "no answer" from False. The
  // remaining values go through from_int by their numbers.
  if (r == topology::PathEq::Undecided) Py_RETURN_NONE;
  return from_int(static_cast<int>(r));
}

// The flag must fit what the function does with its second parameter: the object itself for
// METH_O, a tuple for METH_VARARGS. Both kinds have the same C signature, so the compiler does not
// notice a wrong flag. The null row ends the table.
PyMethodDef kMethods[] = {
    {"is_missing", is_missing, METH_O, nullptr},
    {"fresh_missing", fresh_missing, METH_NOARGS, nullptr},
    {"is_custom_typing", is_custom_typing, METH_O, nullptr},
    {"is_maybe_partial", is_maybe_partial, METH_O, nullptr},
    {"is_copy_if_default", is_copy_if_default, METH_O, nullptr},
    {"read_sym_partial", read_sym_partial, METH_O, nullptr},
    {"is_plain_value_type", is_plain_value_type, METH_O, nullptr},
    {"is_primitive_value_type", is_primitive_value_type, METH_O, nullptr},
    {"call_is_generic", call_is_generic, METH_O, nullptr},
    {"callable_eq", callable_eq, METH_VARARGS, nullptr},
    {"call_is_instance", call_is_instance, METH_VARARGS, nullptr},
    {"call_is_subclass", call_is_subclass, METH_VARARGS, nullptr},
    {"call_to_json", call_to_json, METH_VARARGS, nullptr},
    {"is_any_fast_type", is_any_fast_type, METH_VARARGS, nullptr},
    {"any_fast_scalar_types", any_fast_scalar_types, METH_NOARGS, nullptr},
    {"native_regex_match", native_regex_match, METH_VARARGS, nullptr},
    {"message_on_path", message_on_path, METH_VARARGS, nullptr},
    {"py_repr", py_repr, METH_O, nullptr},
    {"echo", echo, METH_O, nullptr},
    {"memo_hit", memo_hit, METH_VARARGS, nullptr},
    {"memo_register", memo_register, METH_VARARGS, nullptr},
    {"spec_storage", spec_storage, METH_VARARGS, nullptr},
    {"strict_bool", strict_bool, METH_VARARGS, nullptr},
    {"hold_conflict", hold_conflict, METH_VARARGS, nullptr},
    {"internal_error_type", internal_error_type, METH_NOARGS, nullptr},
    {"install_int_probe", install_int_probe, METH_NOARGS, nullptr},
    {"keypath_class", keypath_class, METH_NOARGS, nullptr},
    {"keypath_set_class", keypath_set_class, METH_NOARGS, nullptr},
    {"fail_native_alloc", VN_FASTCALL(fail_native_alloc), METH_FASTCALL, nullptr},
    {"native_alloc_fails", native_alloc_fails, METH_NOARGS, nullptr},
    {"address_index_updates", address_index_updates, METH_O, nullptr},
    {"key_kind", key_kind, METH_O, nullptr},
    {"key_py_eq", key_py_eq, METH_VARARGS, nullptr},
    {"key_wrapper_cmp", key_wrapper_cmp, METH_VARARGS, nullptr},
    {"child_key_path", child_key_path, METH_VARARGS, nullptr},
    {"keypaths_eq", keypaths_eq, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs as the module's exec slot, on a module object that already has the functions of kMethods.
// The first step that fails ends the sequence with -1, and its exception becomes the import error.
int exec_probe(PyObject* m) {
  if (typing::register_installers(m) < 0) return -1;
  if (formatting::register_isolation(m) < 0) return -1;
  if (probe::register_probe_classes(m) < 0 || probe::register_probe_bases(m) < 0) return -1;
  if (probe::register_probe_schema(m) < 0) return -1;
  if (probe::register_probe_kernel(m) < 0 || probe::register_probe_boundary(m) < 0) return -1;
  if (probe_spec::register_probe_spec(m) < 0 || probe::register_probe_bridge(m) < 0) return -1;
  if (probe::register_probe_symbolic(m) < 0 || probe::register_probe_object(m) < 0) return -1;
  return probe_field::register_probe_field(m);
}

// The exec slot fills the module after it is created. The other two declare that subinterpreters
// are not supported and that the module runs without the GIL on free-threaded builds.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// A size of 0 means no per-module state; initialization through slots does not allow a negative
// size.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_vorn_probe", "", 0, kMethods, kSlots,
                    nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs exec_probe. The part after PyInit_ must equal the module's name.
PyMODINIT_FUNC PyInit__vorn_probe() { return PyModuleDef_Init(&kDef); }
