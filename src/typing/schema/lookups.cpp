// Read-only lookups of Schema: mapping access, key-spec matching, key
// resolution, compatibility and equality.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "apply.hpp"
#include "dict_walk.hpp"
#include "entries.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// Answers questions about a schema from its fields dict, which maps key specs to fields. get,
// subscript and contains rely on the dict lookup alone; get_field and key resolution can go on to
// ask specs through their match method. Resolution sorts input keys into one group per spec plus
// an unmatched list, with a shorter path when the schema has no non-constant keys. Compatibility
// and equality set two schemas' fields side by side. The slot functions subscript, contains and
// richcompare take their holds themselves, whereas the table's methods name Reader.
PyObject* fields_of(PyObject* self) { return Schema::cast(self)->fields.get(); }

// get(key, default=None)

struct GetArgs {
  PyObject* key;
  PyObject* default_value;
};
constexpr Arg<GetArgs> kGetArgs[] = {{{"key", true}, &GetArgs::key},
                                     {{"default", false, "None"}, &GetArgs::default_value}};
constexpr Entry<GetArgs> kGet{"Schema.get", kGetArgs, 2};

PyObject* get(PyObject* self, GetArgs& a) {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(fields_of(self), a.key, &found);
  // The lookup gives 1 with a new reference, which is returned as it is, 0 for a miss, or -1 with
  // the error set.
  if (r != 0) return r < 0 ? nullptr : found;
  // An omitted default may arrive as null and then reads as None.
  return Py_NewRef(a.default_value ? a.default_value : Py_None);
}

// get_field(key)

struct KeyArgs {
  PyObject* key;
};
constexpr Arg<KeyArgs> kKeyArgs[] = {{{"key", true}, &KeyArgs::key}};
constexpr Entry<KeyArgs> kGetField{"Schema.get_field", kKeyArgs, 1};

// Tries the stored key first and then asks the specs in dict order, where the first match wins. A
// key that fits two specs therefore gets the field of the earlier one, and a key that fits none
// gives None, not an error.
PyObject* get_field(PyObject* self, KeyArgs& a) {
  Schema* s = Schema::cast(self);
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(s->fields.get(), a.key, &found);
  if (r != 0) return r < 0 ? nullptr : found;
  // Without non-constant keys a miss is final, so no match method is called.
  if (!s->allow_nonconst_keys) Py_RETURN_NONE;
  DictWalk walk(s->fields.get());
  Ref spec, field;
  while ((r = walk.next(spec, field)) > 0) {
    Ref m = Ref::steal(call_method(spec.get(), Name::match, a.key));
    int t = m ? PyObject_IsTrue(m.get()) : -1;
    if (t < 0) return nullptr;
    if (t) return field.release();
  }
  // The walk ends with 0 when the fields run out and with a negative value on error, and only the
  // former means no field was found.
  return r < 0 ? nullptr : Py_NewRef(Py_None);
}

}  // namespace

// Lets C++ callers reach get_field without the Python method call, so it does the recursion check
// and takes the Reader hold itself. The argument must already be a Schema, since it is cast
// without a check.
PyObject* get_field_exact_schema(PyObject* schema, PyObject* key) noexcept {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* out = nullptr;
  KeyArgs a{key};
  // A refused hold leaves out null and still falls through to the leave call, which must balance
  // the enter above.
  if (auto hold = Reader::take(schema); hold) out = get_field(schema, a);
  Py_LeaveRecursiveCall();
  return out;
}

namespace {

// keys(), values(), items(): the live views of the fields dict.

constexpr Entry<NoArgs> kKeys{"Schema.keys"};
constexpr Entry<NoArgs> kValues{"Schema.values"};
constexpr Entry<NoArgs> kItems{"Schema.items"};

template <Name N>
PyObject* view(PyObject* self, NoArgs&) {
  // The dict's own method makes the view, so the view stays tied to that dict even if extend later
  // puts another one in the schema.
  return call_method(fields_of(self), N);
}

// resolve(keys)

constexpr Arg<KeyArgs> kKeysArgs[] = {{{"keys", true}, &KeyArgs::key}};
constexpr Entry<KeyArgs> kResolve{"Schema.resolve", kKeysArgs, 1};

PyObject* resolve(PyObject* self, KeyArgs& a) {
  Ref groups, unmatched;
  if (Schema::cast(self)->resolve_inner(a.key, groups, unmatched) < 0) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still drop theirs on return.
  return PyTuple_Pack(2, groups.get(), unmatched.get());
}

// is_compatible(other)

constexpr Arg<KeyArgs> kOtherArgs[] = {{{"other", true}, &KeyArgs::key}};
constexpr Entry<KeyArgs> kIsCompatible{"Schema.is_compatible", kOtherArgs, 1};

// Whether every key of `other_fields` is a key of `fields`: 1, 0, -1.
int keys_covered(PyObject* fields, PyObject* other_fields) {
  // Copying the keys to a list keeps the loop steady, because the membership test can run Python
  // comparison code that touches the dict.
  Ref keys = Ref::steal(PyDict_Keys(other_fields));
  if (!keys) return -1;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
    int c = PyDict_Contains(fields, PyList_GET_ITEM(keys.get(), i));
    // Stops at the first key that is missing (0) or fails (-1); both codes pass through unchanged.
    if (c <= 0) return c;
  }
  return 1;
}

// Whether `field`'s value spec accepts what `other_field`'s accepts: 1, 0, -1.
int values_compatible(PyObject* field, PyObject* other_field) {
  Ref mine = Ref::steal(get_attr(field, Name::value));
  if (!mine) return -1;
  Ref theirs = Ref::steal(get_attr(other_field, Name::value));
  if (!theirs) return -1;
  // The direction matters: this schema's spec is asked whether it takes the other's, not the
  // reverse.
  Ref r = Ref::steal(call_method(mine.get(), Name::is_compatible, theirs.get()));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Requires the same keys on both sides and then compatible values for each. With own keys a and b
// against a other schema holding just a, the first check passes, but the walk finds b absent and
// the result is 0. With own key a against a and b, keys_covered already gives 0.
int fields_compatible(PyObject* fields, PyObject* other_fields) {
  int c = keys_covered(fields, other_fields);
  if (c <= 0) return c;
  DictWalk walk(fields);
  Ref spec, field;
  int r;
  while ((r = walk.next(spec, field)) > 0) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(other_fields, spec.get(), &found);
    if (present <= 0) return present;
    Ref other_field = Ref::steal(found);
    int ok = values_compatible(field.get(), other_field.get());
    if (ok <= 0) return ok;
  }
  return r < 0 ? -1 : 1;
}

// The shared KeyArgs struct carries the other schema in its key member. A non-schema argument is a
// TypeError, not a False result.
PyObject* is_compatible(PyObject* self, KeyArgs& a) {
  if (!Schema::check(a.key)) {
    Ref text = Ref::steal(PyObject_Str(a.key));
    if (text) PyErr_Format(PyExc_TypeError, msg::kOtherNotSchema, text.get());
    return nullptr;
  }
  Ref other_fields = Ref::steal(get_attr(a.key, Name::fields));
  if (!other_fields) return nullptr;
  // The other schema's fields come through attribute access, which promises no type, so the dict
  // check must precede the dict calls in fields_compatible.
  if (!PyDict_Check(other_fields.get())) return raise_cast_error(other_fields.get(), "dict");
  int r = fields_compatible(fields_of(self), other_fields.get());
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

}  // namespace

// Key resolution.

namespace {

// The first non-constant key spec that claims `key`: its index, -1 none, -2 error.
Py_ssize_t claimant(PyObject* nonconst_keys, PyObject* key) {
  // The size is read again on each pass because match may run Python code. The order of the list
  // settles overlaps: if specs 0 and 2 both match, the answer is 0.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nonconst_keys); ++i) {
    PyObject* spec = PyList_GET_ITEM(nonconst_keys, i);
    Ref m = Ref::steal(call_method(spec, Name::match, key));
    int t = m ? PyObject_IsTrue(m.get()) : -1;
    // Errors need -2 here, as -1 already means that no spec claims the key.
    if (t < 0) return -2;
    if (t) return i;
  }
  return -1;
}

// The index of `spec` (by identity) among the non-constant key specs, or -1.
Py_ssize_t nonconst_index(PyObject* nonconst_keys, PyObject* spec) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nonconst_keys); ++i) {
    if (PyList_GET_ITEM(nonconst_keys, i) == spec) return i;
  }
  return -1;
}

// Whether `key` is left for a constant field: a key of `fields` that the
// constant's own lookup will find. 1 / 0, or -1.
int constant_key(PyObject* fields, PyObject* key) {
  int c = PyDict_Contains(fields, key);
  // A str key that is present still has to pass const_lookup_finds; a present key of another type
  // counts as it is, and 0 or -1 from the dict test passes straight through.
  return c > 0 && PyUnicode_Check(key) ? const_lookup_finds(key) : c;
}

// Checks the keys just to collect the unmatched ones. The groups are the ones cached in the
// schema's metadata, so they do not depend on which keys were passed.
int resolve_all_const(PyObject* fields, const SchemaMeta& m, PyObject* keys, Ref& groups, Ref& unmatched) {
  unmatched = Ref::steal(PyList_New(0));
  Ref it = Ref::steal(PyObject_GetIter(keys));
  if (!unmatched || !it) return -1;
  while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
    int c = constant_key(fields, key.get());
    if (c < 0 || (!c && PyList_Append(unmatched.get(), key.get()) < 0)) return -1;
  }
  // PyIter_Next returns null both at the end and on failure, and the error state tells them apart.
  if (PyErr_Occurred()) return -1;
  groups = Ref::borrow(m.const_key_groups.get());
  return 0;
}

// The group of one key spec of a schema with non-constant keys.
Ref group_of(PyObject* spec, PyObject* nonconst_keys, PyObject* claimed, PyObject* key_list) {
  // A non-constant spec receives the list filled while claiming. A constant spec receives a list
  // with its const_text if the input holds an equal key, else an empty list.
  Py_ssize_t i = nonconst_index(nonconst_keys, spec);
  if (i >= 0) return Ref::borrow(PyList_GET_ITEM(claimed, i));
  int present = PySequence_Contains(key_list, spec);
  if (present < 0) return Ref();
  Ref group = Ref::steal(PyList_New(0));
  // Returns the empty list for an absent constant key, or an empty Ref if the list could not be
  // made, which the caller treats as an error.
  if (!group || !present) return group;
  Ref text = Ref::steal(get_attr(spec, Name::const_text));
  if (!text || PyList_Append(group.get(), text.get()) < 0) return Ref();
  return group;
}

// Deals the keys out first, then builds the groups in field order. Given a constant a, one open
// spec that matches x1 but not z, and the keys a, x1, z: a is skipped, x1 goes to claimed[0], z to
// unmatched, and the groups become a with its const_text and the open spec with x1.
int resolve_open(PyObject* fields, const SchemaMeta& m, PyObject* keys, Ref& groups, Ref& unmatched) {
  PyObject* nonconst = m.nonconst_keys.get();
  // The keys are gone through here and searched again in group_of, so a one-shot iterator has to
  // be turned into a list first.
  Ref key_list = Ref::steal(PySequence_List(keys));
  Ref claimed = Ref::steal(PyList_New(PyList_GET_SIZE(nonconst)));
  unmatched = Ref::steal(PyList_New(0));
  if (!key_list || !claimed || !unmatched) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nonconst); ++i) {
    PyObject* l = PyList_New(0);
    if (!l) return -1;
    // The slots of a list made with a size start out null, and SET_ITEM hands each new list over
    // without another reference.
    PyList_SET_ITEM(claimed.get(), i, l);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(key_list.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(key_list.get(), i);
    int c = constant_key(fields, key);
    if (c < 0) return -1;
    // Constant keys are not recorded in this pass; group_of finds them again in key_list.
    if (c) continue;
    Py_ssize_t at = claimant(nonconst, key);
    if (at == -2) return -1;
    PyObject* into = at >= 0 ? PyList_GET_ITEM(claimed.get(), at) : unmatched.get();
    if (PyList_Append(into, key) < 0) return -1;
  }
  groups = Ref::steal(PyDict_New());
  if (!groups) return -1;
  DictWalk walk(fields);
  Ref spec, field;
  int r;
  while ((r = walk.next(spec, field)) > 0) {
    Ref group = group_of(spec.get(), nonconst, claimed.get(), key_list.get());
    if (!group || PyDict_SetItem(groups.get(), spec.get(), group.get()) < 0) return -1;
  }
  return r;
}

}  // namespace

// Picks the path by the cached flag and takes no hold of its own. Missing caches are reported as
// an internal error, not as an empty result.
int Schema::resolve_inner(PyObject* keys, Ref& groups, Ref& unmatched) const noexcept {
  MetaPtr m = meta();
  if (!m) {
    internal_error(msg::kNoCaches);
    return -1;
  }
  return m->has_nonconst_keys ? resolve_open(fields.get(), *m, keys, groups, unmatched)
                              : resolve_all_const(fields.get(), *m, keys, groups, unmatched);
}

namespace entries {

// Looks the key up exactly, without asking specs to match as get_field does. A miss raises
// KeyError carrying the key's repr.
PyObject* subscript(PyObject* self, PyObject* key) {
  SharedHold h(schema_hold(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(fields_of(self), key, &found);
  if (r != 0) return r < 0 ? nullptr : found;
  Ref text = Ref::steal(PyObject_Repr(key));
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return nullptr;
}

// Tests for a stored key, so a key that a non-constant spec would merely match is reported as
// absent.
int contains(PyObject* self, PyObject* key) {
  SharedHold h(schema_hold(self), HoldPolicy::Receiver);
  if (!h) return -1;
  return PyDict_Contains(fields_of(self), key);
}

// Compares the fields dicts alone, so schemas that differ just in name or metadata are equal.
// Ordering operators give NotImplemented, while a non-schema is simply unequal.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int eq;
  // The identity test comes before the holds, so one schema's hold is not taken twice.
  if (other == self) {
    eq = 1;
  } else if (!Schema::check(other)) {
    eq = 0;
  } else {
    SharedHold mine(schema_hold(self), HoldPolicy::Internal);
    if (!mine) return nullptr;
    SharedHold theirs(schema_hold(other), HoldPolicy::Internal);
    if (!theirs) return nullptr;
    eq = PyObject_RichCompareBool(fields_of(self), fields_of(other), Py_EQ);
    if (eq < 0) return nullptr;
  }
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyMethodDef kLookupMethods[] = {
    method_def<GetArgs, kGet, get, Reader>("get", 0, "$self", "The field stored under `key`, else `default`."),
    method_def<KeyArgs, kGetField, get_field, Reader>(
        "get_field", 0, "$self", "The field for `key`: stored under it, or whose key spec matches it."),
    method_def<NoArgs, kKeys, view<Name::keys>, Reader>("keys", 0, "$self", "The key specs, in order."),
    method_def<NoArgs, kValues, view<Name::values>, Reader>("values", 0, "$self", "The fields, in order."),
    method_def<NoArgs, kItems, view<Name::items>, Reader>("items", 0, "$self",
                                                          "The (key spec, field) pairs, in order."),
    method_def<KeyArgs, kResolve, resolve, Reader>(
        "resolve", 0, "$self", "Group keys by the key spec that accepts them: (groups, unmatched)."),
    method_def<KeyArgs, kIsCompatible, is_compatible, Reader>(
        "is_compatible", 0, "$self", "Whether every value `other` accepts is acceptable to this schema."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
