// Text forms, JSON form and copies of Schema.
#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../formatting/kvlist.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../json_field.hpp"
#include "../root.hpp"
#include "entries.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// The fields in declaration order, as a new list (through the dict's `values()`).
PyObject* field_list(PyObject* fields) {
  // The view is copied into a new list, so callers iterate over a snapshot that later changes to
  // the dict can't reshape.
  Ref values = Ref::steal(call_method(fields, Name::values));
  return values ? PySequence_List(values.get()) : nullptr;
}

// Both objects are borrowed; the tuple takes its own references, so callers still own what they
// pass.
PyObject* triple(const char* key, PyObject* value, PyObject* default_value) {
  return Py_BuildValue("(sOO)", key, value, default_value);
}

// The (key, value, default) list of the text form.
PyObject* kvlist(Schema* s) {
  Ref fields = Ref::steal(field_list(s->fields.get()));
  Ref no_fields = Ref::steal(PyList_New(0));
  Ref no_metadata = Ref::steal(PyDict_New());
  if (!fields || !no_fields || !no_metadata) return nullptr;
  PyObject* allow = s->allow_nonconst_keys ? Py_True : Py_False;
  // The five tuples are built without a check in between. One that failed is a null Ref, which the
  // loop below turns into a null return.
  Ref items[] = {Ref::steal(triple("name", s->name.get(), Py_None)),
                 Ref::steal(triple("description", s->description.get(), Py_None)),
                 Ref::steal(triple("fields", fields.get(), no_fields.get())),
                 Ref::steal(triple("allow_nonconst_keys", allow, Py_True)),
                 Ref::steal(triple("metadata", s->metadata.get(), no_metadata.get()))};
  Ref list = Ref::steal(PyList_New(5));
  if (!list) return nullptr;
  for (int i = 0; i < 5; ++i) {
    if (!items[i]) return nullptr;
    // The macro steals the reference, hence release(). An early return from this loop leaves null
    // slots, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), i, items[i].release());
  }
  return list.release();
}

// The pointers are borrowed and must outlive the render call; null means not given.
struct FormatOptions {
  bool compact = false;
  bool verbose = true;
  PyObject* root_indent = nullptr;  // an int, or null for 0
  PyObject* cls_name = nullptr;
  PyObject* bracket_type = nullptr;
  PyObject* kwargs = nullptr;
};

// A null `value` is taken as a creation that already failed with its error set, so callers can
// pass a fresh result on unchecked. The dict takes its own reference to the value.
int set_item(PyObject* d, const char* key, PyObject* value) {
  return value ? PyDict_SetItemString(d, key, value) : -1;
}

PyObject* render(Schema* s, const FormatOptions& o) {
  Ref items = Ref::steal(kvlist(s));
  if (!items) return nullptr;
  // Working on a copy keeps the caller's dict unchanged. The options written below replace entries
  // of the same name, so a `label` among the extra keywords loses to `cls_name` or the default
  // label.
  Ref kw = Ref::steal(o.kwargs ? PyDict_Copy(o.kwargs) : PyDict_New());
  if (!kw) return nullptr;
  Ref label = Ref::steal(o.cls_name ? Py_NewRef(o.cls_name) : PyUnicode_FromString(msg::kLabel));
  Ref indent = Ref::steal(o.root_indent ? Py_NewRef(o.root_indent) : PyLong_FromLong(0));
  if (set_item(kw.get(), "label", label.get()) < 0) return nullptr;
  // A missing bracket type is left out altogether rather than passed as None, unlike the label and
  // indent, which get a fallback value.
  if (o.bracket_type && set_item(kw.get(), "bracket_type", o.bracket_type) < 0) return nullptr;
  if (set_item(kw.get(), "compact", o.compact ? Py_True : Py_False) < 0 ||
      set_item(kw.get(), "verbose", o.verbose ? Py_True : Py_False) < 0 ||
      set_item(kw.get(), "root_indent", indent.get()) < 0)
    return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, items.get()));
  return args ? formatting::call_kvlist_str(args.get(), kw.get()) : nullptr;
}

// format(compact=False, verbose=True, root_indent=0, cls_name=None,
//        bracket_type=None, fields_only=False, **kwargs)

struct FormatArgs {
  // Raw borrowed arguments, null when not passed; format() checks the flags and the indent before
  // render() sees them.
  PyObject* compact;
  PyObject* verbose;
  PyObject* root_indent;
  PyObject* cls_name;
  PyObject* bracket_type;
  PyObject* fields_only;
};
constexpr Arg<FormatArgs> kFormatArgs[] = {
    {{"compact", false, "False"}, &FormatArgs::compact},
    {{"verbose", false, "True"}, &FormatArgs::verbose},
    {{"root_indent", false, "0"}, &FormatArgs::root_indent},
    {{"cls_name", false, "None", true}, &FormatArgs::cls_name},
    {{"bracket_type", false, "None", true}, &FormatArgs::bracket_type},
    {{"fields_only", false, "False"}, &FormatArgs::fields_only},
};
// The 6 has to agree with the rows of the table above. The final true goes with handlers that take
// ParsedExtras, whose kwargs carry the additional keywords.
constexpr Entry<FormatArgs> kFormat{"Schema.format", kFormatArgs, 6, false, true};

// Only checks the value; the int object itself is what gets passed on. Bools pass, being ints in
// Python. An int outside the long long range fails: 9223372036854775807 is accepted, one more
// leaves the OverflowError set.
bool read_root_indent(PyObject* value) {
  if (!value) return true;
  if (!PyLong_Check(value)) {
    raise_arg_cast_error("root_indent", value, "int");
    return false;
  }
  long long n = PyLong_AsLongLong(value);
  // -1 is also a valid indent, so only a pending error tells a failed conversion from a real -1.
  return !(n == -1 && PyErr_Occurred());
}

PyObject* format(PyObject* self, FormatArgs& a, ParsedExtras& extras) {
  FormatOptions o;
  bool fields_only = false;
  if (!opt_bool_arg("compact", a.compact, &o.compact) || !opt_bool_arg("verbose", a.verbose, &o.verbose) ||
      !read_root_indent(a.root_indent) || !opt_bool_arg("fields_only", a.fields_only, &fields_only))
    return nullptr;
  // `fields_only` is accepted and checked; the text is the same either way.
  o.root_indent = a.root_indent;
  o.cls_name = a.cls_name;
  o.bracket_type = a.bracket_type;
  // Borrowed from `extras`, which outlives the call; render() copies it before writing.
  o.kwargs = extras.kwargs.get();
  return render(Schema::cast(self), o);
}

// __str__ / __repr__: the full text with the list wrap threshold of 80.
PyObject* text(PyObject* self, bool compact) {
  // The str and repr slots call this directly, without the Reader wrapper that the method table
  // gives format(), so the hold is taken here.
  SharedHold h(schema_hold(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref kw = Ref::steal(PyDict_New());
  Ref threshold = Ref::steal(PyLong_FromLong(80));
  if (!kw || set_item(kw.get(), "list_wrap_threshold", threshold.get()) < 0) return nullptr;
  FormatOptions o;
  o.compact = compact;
  o.kwargs = kw.get();
  // Runs under the memory-failure guard, since this path has no entry wrapper around it.
  return guarded<PyObject*>(nullptr, [&] { return render(Schema::cast(self), o); });
}

// to_json(**kwargs)

constexpr Entry<NoArgs> kToJson{"Schema.to_json", false, true};

// A failed conversion yields null, which set_item reports as -1 with the error kept.
int put_json(PyObject* out, const char* key, PyObject* value, PyObject* kwargs) {
  Ref j = Ref::steal(call_to_json(value, kwargs));
  return set_item(out, key, j.get());
}

// Writes the head, then only what differs from the empty state. A schema with no fields, name,
// description or metadata that allows non-constant keys gives the head plus `allow_nonconst_keys`:
// true.
PyObject* to_json(PyObject* self, NoArgs&, ParsedExtras& extras) {
  Schema* s = Schema::cast(self);
  PyObject* kw = extras.kwargs.get();
  Ref out = Ref::steal(json_head(msg::kSerializationKey));
  if (!out) return nullptr;
  Ref fields = Ref::steal(field_list(s->fields.get()));
  if (!fields) return nullptr;
  if (PyList_GET_SIZE(fields.get()) > 0 && put_json(out.get(), "fields", fields.get(), kw) < 0) return nullptr;
  if (s->name.get() != Py_None && put_json(out.get(), "name", s->name.get(), kw) < 0) return nullptr;
  if (s->description.get() != Py_None && put_json(out.get(), "description", s->description.get(), kw) < 0)
    return nullptr;
  if (s->allow_nonconst_keys && set_item(out.get(), "allow_nonconst_keys", Py_True) < 0) return nullptr;
  // The truth test can itself fail, so -1 is handled apart from an empty metadata value, which is
  // simply left out.
  int md = PyObject_IsTrue(s->metadata.get());
  if (md < 0 || (md && put_json(out.get(), "metadata", s->metadata.get(), kw) < 0)) return nullptr;
  return out.release();
}

// from_json(json_value, **kwargs)

struct FromJsonArgs {
  PyObject* json_value;
};
constexpr Arg<FromJsonArgs> kFromJsonArgs[] = {{{"json_value", true}, &FromJsonArgs::json_value}};
constexpr Entry<FromJsonArgs> kFromJson{"Schema.from_json", kFromJsonArgs, 1, false, true};

// The class argument is ignored, so a call through a subclass also goes through Schema::wrap.
PyObject* from_json(PyObject*, FromJsonArgs& a, ParsedExtras& extras) {
  PyObject* j = a.json_value;
  PyObject* kw = extras.kwargs.get();
  if (!PyDict_Check(j)) return raise_cast_error(j, "dict");
  Ref fields, name_v, description, metadata;
  if (json_field(j, "fields", kw, fields) < 0) return nullptr;
  // to_json leaves out an empty field list, so an absent key has to read back as an empty list.
  if (!fields && !(fields = Ref::steal(PyList_New(0)))) return nullptr;
  if (json_field(j, "name", kw, name_v) < 0 || json_field(j, "description", kw, description) < 0) return nullptr;
  int allow = json_bool(j, "allow_nonconst_keys");
  // The result has three states: negative is an error, and only 1 turns the flag on.
  if (allow < 0) return nullptr;
  if (json_field(j, "metadata", kw, metadata) < 0) return nullptr;
  std::optional<SchemaState> st = Schema::new_state(
      NewArgs{fields.get(), name_v.get(), nullptr, description.get(), allow == 1, metadata.get(), nullptr});
  return st ? Schema::wrap(std::move(*st)) : nullptr;
}

// Copies.

// The shallow copy's state: the same fields, name, description and metadata.
std::optional<SchemaState> shallow_state(Schema* s) {
  // The caller must hold the schema: copy() relies on its Reader, shell_of() takes its own hold.
  // The list is new, but the field objects in it are shared.
  Ref fields = Ref::steal(field_list(s->fields.get()));
  if (!fields) return std::nullopt;
  return Schema::new_state(NewArgs{fields.get(), s->name.get(), nullptr, s->description.get(),
                                   s->allow_nonconst_keys, s->metadata.get(), nullptr});
}

constexpr Entry<NoArgs> kCopy{"Schema.__copy__"};

PyObject* copy(PyObject* self, NoArgs&) {
  std::optional<SchemaState> st = shallow_state(Schema::cast(self));
  return st ? Schema::wrap(std::move(*st)) : nullptr;
}

PyObject* deepcopy_fn() {
  Ref copy_mod = Ref::steal(PyImport_ImportModule("copy"));
  return copy_mod ? get_attr(copy_mod.get(), Name::deepcopy) : nullptr;
}

PyObject* deep_copy(PyObject* fn, PyObject* value, PyObject* memo) {
  PyObject* args[] = {value, memo};
  return PyObject_Vectorcall(fn, args, 2, nullptr);
}

// The deep copy's state: deep-copied fields and metadata, the same name and description.
std::optional<SchemaState> deep_state(Schema* s, PyObject* memo) {
  // Looked up before the hold is taken, because importing can run Python code that needn't happen
  // under it.
  Ref fn = Ref::steal(deepcopy_fn());
  if (!fn) return std::nullopt;
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return std::nullopt;
  Ref fields = Ref::steal(field_list(s->fields.get()));
  // Fields and metadata go through the same memo, so an object reachable from both is copied once
  // and stays shared in the result.
  Ref copied = fields ? Ref::steal(deep_copy(fn.get(), fields.get(), memo)) : Ref();
  if (!copied) return std::nullopt;
  Ref metadata = Ref::steal(deep_copy(fn.get(), s->metadata.get(), memo));
  if (!metadata) return std::nullopt;
  return Schema::new_state(NewArgs{copied.get(), s->name.get(), nullptr, s->description.get(),
                                   s->allow_nonconst_keys, metadata.get(), nullptr});
}

struct DeepcopyArgs {
  PyObject* memo;
};
constexpr Arg<DeepcopyArgs> kDeepcopyArgs[] = {{{"memo", true}, &DeepcopyArgs::memo}};
constexpr Entry<DeepcopyArgs> kDeepcopy{"Schema.__deepcopy__", kDeepcopyArgs, 1};

PyObject* shell_of(Schema* s) {
  SharedHold h(s->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  std::optional<SchemaState> st = shallow_state(s);
  return st ? Schema::wrap(std::move(*st)) : nullptr;
}

// A shallow shell is registered in the memo before anything is copied deeply. If a field's value
// leads back to this schema, the nested call finds the shell there and returns it, which ends the
// recursion; the shell gets its deep state at the end.
PyObject* deepcopy(PyObject* self, DeepcopyArgs& a) {
  Ref hit = Ref::steal(deepcopy_memo_hit(a.memo, self));
  if (hit) return Schema::check(hit.get()) ? hit.release() : raise_cast_error(hit.get(), "Schema");
  // A null hit means either no memo entry or a failed lookup; only the pending error separates
  // them.
  if (PyErr_Occurred()) return nullptr;
  Schema* s = Schema::cast(self);
  Ref shell = Ref::steal(shell_of(s));
  if (!shell || deepcopy_memo_register(a.memo, self, shell.get()) < 0) return nullptr;
  std::optional<SchemaState> st = deep_state(s, a.memo);
  if (!st) return nullptr;
  // Deep copying may have handed the shell out through the memo, so its state is replaced under an
  // exclusive hold.
  ExclusiveHold h(Schema::cast(shell.get())->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Schema::cast(shell.get())->assign(std::move(*st));
  return shell.release();
}

}  // namespace

namespace entries {

PyObject* str(PyObject* self) { return text(self, false); }
PyObject* repr(PyObject* self) { return text(self, true); }

// `from_json` has no receiver instance to hold. `__deepcopy__` goes without Reader because it
// takes its own shorter holds, one for the shell and one for the deep state.
PyMethodDef kTextMethods[] = {
    method_def<FormatArgs, kFormat, format, Reader>("format", 0, "$self", "The schema's text."),
    method_def<NoArgs, kToJson, to_json, Reader>("to_json", 0, "$self", "The schema's JSON form."),
    method_def<FromJsonArgs, kFromJson, from_json>("from_json", METH_CLASS, "$cls",
                                                   "A schema from its JSON form."),
    method_def<NoArgs, kCopy, copy, Reader>("__copy__", 0, "$self", "A new schema sharing the fields."),
    method_def<DeepcopyArgs, kDeepcopy, deepcopy>("__deepcopy__", 0, "$self",
                                                  "A new schema with deep-copied fields and metadata."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
