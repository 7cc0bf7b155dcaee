// Field rendering through kvlist_str, and the JSON form.
#include "../../errors.hpp"
#include "../../formatting/kvlist.hpp"
#include "../../names.hpp"
#include "../json_field.hpp"
#include "../root.hpp"
#include "internal.hpp"
#include "messages.hpp"

namespace vn::typing::field {

namespace {

using namespace detail;

// The 13 (name, value, default) triples, in rendering order.
PyObject* kvlist(const FieldState& s) noexcept {
  // opt_bool_obj hands back new references, so each flag object sits in a Ref until the list is
  // built. An unset flag becomes None, which equals its default in the triple below.
  Ref repr = Ref::steal(opt_bool_obj(s.enable_repr)), compare = Ref::steal(opt_bool_obj(s.enable_compare)),
      hash = Ref::steal(opt_bool_obj(s.enable_hash)), clone = Ref::steal(opt_bool_obj(s.enable_clone)),
      validation = Ref::steal(opt_bool_obj(s.enable_validation));
  if (!repr || !compare || !hash || !clone || !validation) return nullptr;
  PyObject* n = Py_None;
  // Format and arguments must change together. Each (sOO) takes a name, a value and a default,
  // while the `{}` of metadata builds a fresh empty dict as its default and takes no argument, so
  // 13 groups read 12 * 3 + 2 = 38 arguments. Only enable_init defaults to True. `O` adds its own
  // reference, so the Refs above still release theirs.
  return Py_BuildValue("[(sOO)(sOO)(sOO)(sO{})(sOO)(sOO)(sOO)(sOO)(sOO)(sOO)(sOO)(sOO)(sOO)]",
                       "key", s.key_spec.get(), n, "value", s.value_spec.get(), n, "description",
                       s.description.get(), n, "metadata", s.metadata.get(), "origin", s.origin.get(), n,
                       "enable_repr", repr.get(), n, "enable_compare", compare.get(), n, "enable_hash",
                       hash.get(), n, "enable_init", s.enable_init ? Py_True : Py_False, Py_True,
                       "enable_clone", clone.get(), n, "enable_validation", validation.get(), n,
                       "validator", s.validator.get(), n, "alias", s.alias.get(), n);
}

// The caller's keywords (copied), with label, compact, verbose and root_indent set over them.
PyObject* format_kwargs(PyObject* kwargs, bool compact, bool verbose, long long root_indent) noexcept {
  // A copy keeps the caller's dict unchanged, and null keywords start from an empty one.
  Ref kw = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
  Ref label = Ref::steal(PyUnicode_FromString("Field"));
  Ref indent = Ref::steal(PyLong_FromLongLong(root_indent));
  // PyDict_SetItemString does not take over the reference it is given, so label and indent are
  // still released by their Refs.
  if (!kw || !label || !indent || PyDict_SetItemString(kw.get(), "label", label.get()) < 0 ||
      PyDict_SetItemString(kw.get(), "compact", compact ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(kw.get(), "verbose", verbose ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(kw.get(), "root_indent", indent.get()) < 0) {
    return nullptr;
  }
  return kw.release();
}

// Field::format; the caller holds the field shared.
PyObject* render(PyObject* self, bool compact, bool verbose, long long root_indent, PyObject* kwargs) noexcept {
  // Each step runs only if the one before it succeeded. A failure passes down as null, and the
  // first error stays set for the caller.
  Ref list = Ref::steal(kvlist(state_of(self)));
  Ref kw = Ref::steal(list ? format_kwargs(kwargs, compact, verbose, root_indent) : nullptr);
  Ref args = Ref::steal(kw ? PyTuple_Pack(1, list.get()) : nullptr);
  return args ? formatting::call_kvlist_str(args.get(), kw.get()) : nullptr;
}

// Backs str and repr, which take the shared hold here because render expects its caller to have it
// already.
PyObject* render_slot(PyObject* self, bool compact) noexcept {
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref kw = Ref::steal(Py_BuildValue("{si}", "list_wrap_threshold", 80));
  return kw ? render(self, compact, true, 0, kw.get()) : nullptr;
}

// Converts the value first, so a failed conversion leaves the dict without the key. The dict keeps
// its own reference and the Ref drops the converted object.
int set_json(PyObject* d, const char* key, PyObject* value, PyObject* kwargs) noexcept {
  Ref j = Ref::steal(call_to_json(value, kwargs));
  return j ? PyDict_SetItemString(d, key, j.get()) : -1;
}

// An unset flag writes no key, since json_opt_bool reads an absent key as unset and refuses None.
// False is written, so it stays distinct from unset.
int set_flag_json(PyObject* d, const char* key, OptBool flag) noexcept {
  if (flag == OptBool::Unset) return 0;
  return PyDict_SetItemString(d, key, flag == OptBool::True ? Py_True : Py_False);
}

// The JSON form; the caller holds the field shared.
PyObject* to_json(const FieldState& s, PyObject* kwargs) noexcept {
  Ref d = Ref::steal(json_head("vorn.typing.Field"));
  if (!d) return nullptr;
  PyObject* o = d.get();
  if (set_json(o, "key_spec", s.key_spec.get(), kwargs) < 0 ||
      set_json(o, "value_spec", s.value_spec.get(), kwargs) < 0) {
    return nullptr;
  }
  // A description of None is left out, whereas both specs above are written in every case because
  // from_json_entry requires them.
  if (s.description.get() != Py_None && set_json(o, "description", s.description.get(), kwargs) < 0) return nullptr;
  // Metadata is left out when falsy, so {} adds no key and {"a": 1} does. The truth test can
  // itself fail, because the raw `_metadata` setter stores any object, hence the check for a
  // negative result.
  int truth = PyObject_IsTrue(s.metadata.get());
  if (truth < 0 || (truth && set_json(o, "metadata", s.metadata.get(), kwargs) < 0)) return nullptr;
  // The tri-state flags appear when set, but enable_init appears only when False, which matches
  // the default of true that from_json_entry gives to an absent key.
  if (set_flag_json(o, "enable_repr", s.enable_repr) < 0 || set_flag_json(o, "enable_compare", s.enable_compare) < 0 ||
      set_flag_json(o, "enable_hash", s.enable_hash) < 0 ||
      (!s.enable_init && PyDict_SetItemString(o, "enable_init", Py_False) < 0) ||
      set_flag_json(o, "enable_clone", s.enable_clone) < 0 ||
      set_flag_json(o, "enable_validation", s.enable_validation) < 0) {
    return nullptr;
  }
  if (s.alias.get() != Py_None && PyDict_SetItemString(o, "alias", s.alias.get()) < 0) return nullptr;
  // The assign policy goes last, so that a round trip keeps it.
  if (s.assign && PyDict_SetItemString(o, "assign", s.assign.get()) < 0) return nullptr;
  // Origin and validator are not part of the JSON form, so a field read back from it starts
  // without them.
  return d.release();
}

// A present flag must be a bool (None included); absent leaves it unset.
bool json_opt_bool(PyObject* json, const char* key, OptBool& out) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(json, key, &raw);
  // The Ref takes the new reference at once, so every return below releases it.
  Ref value = Ref::steal(raw);
  // An absent key (0) succeeds and leaves `out` as it was; a failed lookup (-1) returns false with
  // its error set.
  if (found <= 0) return found == 0;
  int b = strict_bool(value.get());
  if (b < 0) return false;
  out = b ? OptBool::True : OptBool::False;
  return true;
}

// A required object entry through json_field; ValueError `missing` when absent.
bool required_entry(PyObject* json, const char* name, PyObject* kwargs, const char* missing, Ref& out) noexcept {
  // Only a result of 0 gets the `missing` text. A negative result already has an error, which must
  // not be replaced.
  int found = json_field(json, name, kwargs, out);
  if (found == 0) PyErr_SetString(PyExc_ValueError, missing);
  return found > 0;
}

// Absent and None both end as a null Ref, the state's mark for "no policy", which to_json skips
// and get_assign shows as None. Any other value must be a str.
bool read_assign(PyObject* json, Ref& out) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(json, "assign", &raw);
  out = Ref::steal(raw);
  if (found < 0) return false;
  if (!found || out.get() == Py_None) {
    out.reset();
    return true;
  }
  if (PyUnicode_Check(out.get())) return true;
  raise_cast_error(out.get(), "str");
  return false;
}

}  // namespace

namespace detail {

PyObject* format_entry(PyObject* self, FormatArgs& a, ParsedExtras& extras) {
  bool compact = false, verbose = true;
  long long root_indent = 0;
  if (!opt_bool_arg("compact", a.compact, &compact) || !opt_bool_arg("verbose", a.verbose, &verbose)) return nullptr;
  // A null root_indent was not passed and keeps the 0 above.
  if (a.root_indent) {
    root_indent = PyLong_AsLongLong(a.root_indent);
    // PyLong_AsLongLong returns -1 for a failure and for a genuine -1, so only a pending error
    // tells them apart; an indent of -1 gets through.
    if (root_indent == -1 && PyErr_Occurred()) return prefix_pending_type_error("root_indent"), nullptr;
  }
  return render(self, compact, verbose, root_indent, extras.kwargs.get());
}

PyObject* str_slot(PyObject* self) { return render_slot(self, false); }
PyObject* repr_slot(PyObject* self) { return render_slot(self, true); }

// Takes no hold of its own: to_json reads the state by reference and relies on the hold its caller
// keeps.
PyObject* to_json_entry(PyObject* self, NoArgs&, ParsedExtras& extras) {
  return to_json(state_of(self), extras.kwargs.get());
}

PyObject* from_json_entry(PyObject*, ValueArg& a, ParsedExtras& extras) {
  PyObject* json = a.value;
  if (!PyDict_Check(json)) return raise_cast_error(json, "dict");
  PyObject* kw = extras.kwargs.get();
  // These Refs own the decoded parts, while FieldArgs gets only their raw pointers. They must
  // therefore live until new_field has returned.
  Ref key, value, description, metadata, assign, alias;
  FieldArgs f;
  // The checks run in order and stop at the first failure, so an empty dict reports the missing
  // key_spec and not the value_spec.
  if (!required_entry(json, "key_spec", kw, msg::kJsonMissingKeySpec, key) ||
      !required_entry(json, "value_spec", kw, msg::kJsonMissingValueSpec, value) ||
      json_field(json, "description", kw, description) < 0 || json_field(json, "metadata", kw, metadata) < 0) {
    return nullptr;
  }
  // init has three outcomes: negative for an error, otherwise 0 or 1, with 1 when the key is
  // absent.
  int init = json_bool(json, "enable_init", true);
  if (init < 0 || !json_opt_bool(json, "enable_repr", f.enable_repr) ||
      !json_opt_bool(json, "enable_compare", f.enable_compare) || !json_opt_bool(json, "enable_hash", f.enable_hash) ||
      !json_opt_bool(json, "enable_clone", f.enable_clone) ||
      !json_opt_bool(json, "enable_validation", f.enable_validation) || !read_assign(json, assign)) {
    return nullptr;
  }
  // The alias is taken as it stands, without json_field, just as to_json writes it without a
  // conversion. An absent key leaves the pointer null.
  PyObject* raw_alias = nullptr;
  if (PyDict_GetItemStringRef(json, "alias", &raw_alias) < 0) return nullptr;
  alias = Ref::steal(raw_alias);
  f.enable_init = init;
  f.key_spec = key.get();
  f.value_spec = value.get();
  f.description = description.get();
  f.metadata = metadata.get();
  f.assign = assign.get();
  f.alias = alias.get();
  return new_field(f);
}

}  // namespace detail

}  // namespace vn::typing::field
