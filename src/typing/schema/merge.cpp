// Merging schemas: `Schema.merge`, the merge of a base schema's fields and
// metadata through the host's topology merge, and `extend` in place.
#include <utility>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../bridge.hpp"
#include "dict_walk.hpp"
#include "entries.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// Combines schemas in two ways. Schema.merge feeds a series of schemas through one Merger and
// builds a new schema from the collected fields. extend merges a base into an existing schema
// through the typing bridge's topology merge, for fields and metadata alike, and then swaps the
// results in. It computes all new values before taking the exclusive hold, so a failed merge
// leaves the schema as it was and the Python code behind the merge runs outside that hold.
PyObject* builtin_issubclass() {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  return builtins ? get_attr(builtins.get(), Name::issubclass) : nullptr;
}

// Whether `field` replaces `retained` at its position: both origins set and
// the new one a subclass of the retained one. 1, 0, -1.
int replaces(PyObject* issubclass, PyObject* field, PyObject* retained) {
  Ref new_origin = Ref::steal(get_attr(field, Name::origin));
  if (!new_origin) return -1;
  Ref old_origin = Ref::steal(get_attr(retained, Name::origin));
  if (!old_origin) return -1;
  // Without an origin on both sides there is nothing to compare, so the retained field stays.
  if (new_origin.get() == Py_None || old_origin.get() == Py_None) return 0;
  // The new origin comes first: a Derived field replaces a retained Base one, while a Base field
  // arriving after Derived is dropped.
  PyObject* args[] = {new_origin.get(), old_origin.get()};
  Ref r = Ref::steal(PyObject_Vectorcall(issubclass, args, 2, nullptr));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Collects fields across several add_schema calls, with finish to be called once after the last.
// The issubclass pointer is borrowed and must outlive the object, and merged may be null after
// construction, so the caller checks it first.
struct Merger {
  explicit Merger(PyObject* issub) : issubclass(issub) {}
  PyObject* issubclass;
  Ref merged = Ref::steal(PyDict_New());
  Ref nonconst_field;

  // A new key is simply added. For a known key, replaces decides: 1 overwrites, 0 keeps the old
  // field and still counts as success, -1 is an error.
  int add_const(PyObject* key, PyObject* field) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(merged.get(), key, &found);
    if (present <= 0) return present < 0 ? -1 : PyDict_SetItem(merged.get(), key, field);
    Ref retained = Ref::steal(found);
    int r = replaces(issubclass, field, retained.get());
    if (r <= 0) return r;
    // Overwriting an existing dict entry keeps its position, so the order is that of first
    // appearance.
    return PyDict_SetItem(merged.get(), key, field);
  }

  int add_schema(PyObject* schema) {
    // The fields are read as an attribute, so the dict check below has to come before the walk.
    Ref fields = Ref::steal(get_attr(schema, Name::fields));
    if (!fields) return -1;
    if (!PyDict_Check(fields.get())) {
      raise_cast_error(fields.get(), "dict");
      return -1;
    }
    DictWalk walk(fields.get());
    Ref key, field;
    int r;
    while ((r = walk.next(key, field)) > 0) {
      int c = attr_truth(key.get(), Name::is_const);
      if (c < 0) return -1;
      if (!c) {
        // The first non-constant field seen across the schemas is kept and later ones are ignored.
        // It waits here because further constant keys may still follow.
        if (!nonconst_field) nonconst_field = Ref::borrow(field.get());
      } else if (add_const(key.get(), field.get()) < 0) {
        return -1;
      }
    }
    return r;
  }

  // The non-constant field comes after every constant key.
  int finish() {
    if (!nonconst_field) return 0;
    Ref key = Ref::steal(get_attr(nonconst_field.get(), Name::key));
    return key ? PyDict_SetItem(merged.get(), key.get(), nonconst_field.get()) : -1;
  }
};

// Calls a typing-bridge handle with positional arguments.
PyObject* call_handle(BridgeSlot slot, PyObject* const* args, size_t n) {
  const TypingBridge* br = bridge();
  return br ? PyObject_Vectorcall((*br)[slot], args, n, nullptr) : nullptr;
}

// Passes the two values as the list [base, own], an order the field and metadata merges share. The
// list steals its items, hence the new references.
PyObject* merge_pair(PyObject* base, PyObject* own, PyObject* merge_fn) {
  Ref pair = Ref::steal(PyList_New(2));
  if (!pair) return nullptr;
  PyList_SET_ITEM(pair.get(), 0, Py_NewRef(base));
  PyList_SET_ITEM(pair.get(), 1, Py_NewRef(own));
  PyObject* args[] = {pair.get(), merge_fn};
  // With no merge function the argument count drops to 1, so the null in the array is never passed
  // on.
  return call_handle(BridgeSlot::topology_merge, args, merge_fn ? 2 : 1);
}

// Python entries.

struct MergeArgs {
  PyObject* schema_list;
  PyObject* name;
  PyObject* description;
};
constexpr Arg<MergeArgs> kMergeArgs[] = {{{"schema_list", true}, &MergeArgs::schema_list},
                                         {{"name", false, "None", true}, &MergeArgs::name},
                                         {{"description", false, "None", true}, &MergeArgs::description}};
constexpr Entry<MergeArgs> kMerge{"Schema.merge", kMergeArgs, 3};

PyObject* merge_entry(PyObject*, MergeArgs& a) {
  std::optional<SchemaState> st = Schema::merge(a.schema_list, a.name, a.description);
  return st ? Schema::wrap(std::move(*st)) : nullptr;
}

struct ExtendArgs {
  PyObject* base;
};
constexpr Arg<ExtendArgs> kExtendArgs[] = {{{"base", true}, &ExtendArgs::base}};
constexpr Entry<ExtendArgs> kExtend{"Schema.extend", kExtendArgs, 1};

// The values `extend` commits, computed before it holds the schema.
struct Extension {
  // After the swap in extend these members hold the schema's former values, which die with the
  // struct.
  Ref fields, metadata, dynamic_field;
  MetaPtr caches;
};

// Takes two short shared holds and does the merging between them with neither in force. Nothing in
// the schema is written here, so a false return leaves it untouched.
bool compute_extension(Schema* s, PyObject* base, Extension& out) {
  Ref fields, metadata;
  bool allow;
  {
    SharedHold h(s->hold, HoldPolicy::Internal);
    if (!h) return false;
    // References taken under the hold keep both objects alive once it ends, even if another extend
    // swaps them out of the schema.
    fields = Ref::borrow(s->fields.get());
    metadata = Ref::borrow(s->metadata.get());
    allow = s->allow_nonconst_keys;
  }
  if (Schema::merge_fields(fields.get(), metadata.get(), allow, base, out.fields, out.metadata) < 0) return false;
  {
    SharedHold h(s->hold, HoldPolicy::Internal);
    if (!h) return false;
    out.dynamic_field = Ref::borrow(s->dynamic_field.get());
  }
  // A dynamic field already set on the schema is kept; detection over the merged fields runs just
  // when it is null or None.
  if (!out.dynamic_field || out.dynamic_field.get() == Py_None) {
    out.dynamic_field = Ref::steal(Schema::detect_dynamic_field(out.fields.get()));
    if (!out.dynamic_field) return false;
  }
  // The caches describe these merged fields, so the two have to be committed together.
  out.caches = compute_caches(out.fields.get());
  return out.caches != nullptr;
}

PyObject* extend(PyObject* self, ExtendArgs& a) {
  Schema* s = Schema::cast(self);
  Extension e;
  if (!compute_extension(s, a.base, e)) return nullptr;
  ExclusiveHold h(s->hold, HoldPolicy::Mutation);
  if (!h) return nullptr;
  // Swapped in under the hold; the replaced values are dropped after it.
  std::swap(s->fields, e.fields);
  std::swap(s->metadata, e.metadata);
  std::swap(s->dynamic_field, e.dynamic_field);
  // Keeps the old caches alive past the replacement, so that their destruction does not happen
  // under the exclusive hold.
  MetaPtr old = s->meta();
  s->caches.set(std::move(e.caches));
  // The explicit release is needed because locals die in reverse order: old would otherwise go
  // before h, while the schema is still held.
  h.release();
  return Py_NewRef(self);
}

}  // namespace

// Folds the schemas in iteration order, then adds the saved non-constant field. Any failure gives
// nullopt with the partial result dropped.
std::optional<SchemaState> Schema::merge(PyObject* schema_list, PyObject* name,
                                         PyObject* description) noexcept {
  Ref issubclass = Ref::steal(builtin_issubclass());
  if (!issubclass) return std::nullopt;
  Merger m(issubclass.get());
  if (!m.merged) return std::nullopt;
  Ref it = Ref::steal(PyObject_GetIter(schema_list));
  if (!it) return std::nullopt;
  while (Ref schema = Ref::steal(PyIter_Next(it.get()))) {
    if (m.add_schema(schema.get()) < 0) return std::nullopt;
  }
  // The error check must come before finish, since a null from PyIter_Next may mean a failed
  // iterator and not the end.
  if (PyErr_Occurred() || m.finish() < 0) return std::nullopt;
  // Only the fields are passed on; the dict's keys served to find duplicates and to fix the order.
  Ref values = Ref::steal(PyDict_Values(m.merged.get()));
  if (!values) return std::nullopt;
  return new_state(NewArgs{values.get(), name, nullptr, description, true, nullptr, nullptr});
}

// Merges fields with a function made for this base's name and the non-constant flag, and metadata
// with no function at all. The outputs are assigned after both merges and the dict check succeed,
// so a caller's Refs are unchanged on failure.
int Schema::merge_fields(PyObject* fields, PyObject* metadata, bool allow_nonconst_keys, PyObject* base,
                         Ref& out_fields, Ref& out_metadata) noexcept {
  // Fails before any attribute of the base is read if the bridge is unavailable.
  if (!bridge()) return -1;
  Ref base_name = Ref::steal(get_attr(base, Name::name));
  if (!base_name) return -1;
  Ref base_fields = Ref::steal(get_attr(base, Name::fields));
  if (!base_fields) return -1;
  Ref base_metadata = Ref::steal(get_attr(base, Name::metadata));
  if (!base_metadata) return -1;
  PyObject* args[] = {allow_nonconst_keys ? Py_True : Py_False, base_name.get()};
  Ref merge_fn = Ref::steal(call_handle(BridgeSlot::make_field_merge_fn, args, 2));
  if (!merge_fn) return -1;
  Ref merged_fields = Ref::steal(merge_pair(base_fields.get(), fields, merge_fn.get()));
  if (!merged_fields) return -1;
  Ref merged_metadata = Ref::steal(merge_pair(base_metadata.get(), metadata, nullptr));
  if (!merged_metadata) return -1;
  if (!PyDict_Check(merged_fields.get())) {
    raise_cast_error(merged_fields.get(), "dict");
    return -1;
  }
  out_fields = std::move(merged_fields);
  out_metadata = std::move(merged_metadata);
  return 0;
}

namespace entries {

// Neither entry names Reader: merge is a class method with no instance to hold, and extend manages
// its own holds.
PyMethodDef kMergeMethods[] = {
    method_def<MergeArgs, kMerge, merge_entry>("merge", METH_CLASS, "$cls",
                                               "A new schema merged from several schemas."),
    method_def<ExtendArgs, kExtend, extend>("extend", 0, "$self",
                                            "Merge a base schema into this one in place; returns self."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
