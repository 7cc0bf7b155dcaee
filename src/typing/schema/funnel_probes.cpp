// Introspection of the funnel as the schema drivers use it: the fast-accept
// tier and the full accept of one constant field, and the classifications
// of the constant fields.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../topology/keypath.hpp"
#include "apply.hpp"
#include "apply_messages.hpp"
#include "entries.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// The first constant field whose key text equals `key`, with its facts.
int find_const_field(PyObject* self, PyObject* key, Ref& field, FieldMetaPtr& facts) {
  MetaPtr m = Schema::cast(self)->meta();
  if (!m) return internal_error(msg::kNoCaches), -1;
  for (const Ref& f : m->const_fields) {
    // Fields are classified one by one up to the match, so a failure on an earlier field ends the
    // search even if a later key would have matched.
    FieldMetaPtr candidate = field_meta_for(f.get());
    if (!candidate) return -1;
    // The comparison can run Python code and fail, hence the -1 branch before the result is used
    // as a boolean.
    int eq = PyObject_RichCompareBool(candidate->key.get(), key, Py_EQ);
    if (eq < 0) return -1;
    if (eq) {
      field = Ref::borrow(f.get());
      facts = std::move(candidate);
      return 0;
    }
  }
  Ref text = Ref::steal(PyObject_Repr(key));
  // If the repr or the formatting fails, that error stays set and the KeyError is not raised.
  Ref message = text ? Ref::steal(PyUnicode_FromFormat(msg::kNoFieldMeta, text.get())) : Ref();
  if (message) PyErr_SetObject(PyExc_KeyError, message.get());
  return -1;
}

// The O format adds its own reference, so callers may pass a borrowed value or one still owned by
// a Ref.
PyObject* tagged(const char* tag, PyObject* value) { return Py_BuildValue("(sO)", tag, value); }

// _funnel_leaf(key, value)

struct LeafArgs {
  PyObject* key;
  PyObject* value;
};
constexpr Arg<LeafArgs> kLeafArgs[] = {{{"key", true}, &LeafArgs::key}, {{"value", true}, &LeafArgs::value}};
// The count repeats the number of rows in the argument table, so a new parameter changes both.
constexpr Entry<LeafArgs> kFunnelLeaf{"Schema._funnel_leaf", kLeafArgs, 2};

// Runs the fast tier alone and reports its verdict as a pair, without going on to Field.apply. A
// value taken as it stands comes back as ("verbatim", value) with the caller's own object, while a
// value the tier leaves undecided gives ("deferred", None).
PyObject* funnel_leaf_probe(PyObject* self, LeafArgs& a) {
  Ref field;
  FieldMetaPtr f;
  if (find_const_field(self, a.key, field, f) < 0) return nullptr;
  Accept out;
  // A negative result means an error is set; a deferral is an ordinary outcome and arrives through
  // the tag.
  if (funnel::funnel_leaf(a.value, *f, out) < 0) return nullptr;
  switch (out.tag) {
    case Accept::Tag::Verbatim:
      return tagged("verbatim", a.value);
    case Accept::Tag::Produced:
      return tagged("produced", out.value.get());
    case Accept::Tag::Wrap:
      return tagged("wrap", out.value.get());
    case Accept::Tag::Deferred:
      break;
  }
  return tagged("deferred", Py_None);
}

// _funnel_validate_field(key, value, allow_partial=False, root_path=None)

struct ValidateArgs {
  PyObject* key;
  PyObject* value;
  PyObject* allow_partial;
  PyObject* root_path;
};
constexpr Arg<ValidateArgs> kValidateArgs[] = {
    {{"key", true}, &ValidateArgs::key},
    {{"value", true}, &ValidateArgs::value},
    {{"allow_partial", false, "False"}, &ValidateArgs::allow_partial},
    {{"root_path", false, "None", true}, &ValidateArgs::root_path},
};
constexpr Entry<ValidateArgs> kFunnelValidate{"Schema._funnel_validate_field", kValidateArgs, 4};

// Runs the full accept and yields the resulting value itself, not a tagged pair. When the funnel
// defers, the field's own apply decides, so this probe gives a final value or an error where the
// leaf probe would say "deferred".
PyObject* funnel_validate_probe(PyObject* self, ValidateArgs& a) {
  FieldApplyContext ctx{.root_path = a.root_path};
  // Parsed straight into the context, because both funnel_accept and the fallback to apply read
  // the flag from there.
  if (!opt_bool_arg("allow_partial", a.allow_partial, &ctx.allow_partial)) return nullptr;
  Ref field;
  FieldMetaPtr f;
  if (find_const_field(self, a.key, field, f) < 0) return nullptr;
  Accept out;
  if (funnel::funnel_accept(a.value, *f, a.key, ctx, out) < 0) return nullptr;
  switch (out.tag) {
    case Accept::Tag::Verbatim:
      // A verbatim accept leaves the answer in the argument, not in out, so the argument gets a
      // new reference.
      return Py_NewRef(a.value);
    case Accept::Tag::Produced:
    // Produced and wrapped values both sit in out.value, and the difference between them is
    // dropped here.
    case Accept::Tag::Wrap:
      return out.value.release();
    case Accept::Tag::Deferred:
      break;
  }
  // The child path is built just for the deferred case, so a value the funnel accepts never pays
  // for it.
  Ref path = Ref::steal(topology::child_key_path(a.key, a.root_path));
  if (!path) return nullptr;
  return drivers::call_field_apply(field.get(), a.value, ctx.allow_partial, nullptr, path.get(), true);
}

// _field_meta_classes()

constexpr Entry<NoArgs> kMetaClasses{"Schema._field_meta_classes"};

// Builds a fresh list of dicts in the order of const_fields. One field that cannot be classified
// fails the whole call, and the partial list is discarded.
PyObject* field_meta_classes(PyObject* self, NoArgs&) {
  MetaPtr m = Schema::cast(self)->meta();
  if (!m) return internal_error(msg::kNoCaches);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const Ref& f : m->const_fields) {
    FieldMetaPtr meta = field_meta_for(f.get());
    // A null classification becomes an empty d, so one check below covers both a failed
    // classification and a failed dict.
    Ref d = Ref::steal(meta ? classification_dict(*meta) : nullptr);
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace

namespace entries {

PyMethodDef kProbeMethods[] = {
    method_def<LeafArgs, kFunnelLeaf, funnel_leaf_probe, Reader>(
        "_funnel_leaf", 0, "$self", "The funnel's fast-accept tier on one value of a constant field."),
    method_def<ValidateArgs, kFunnelValidate, funnel_validate_probe, Reader>(
        "_funnel_validate_field", 0, "$self", "One value of a constant field through the funnel and Field.apply."),
    method_def<NoArgs, kMetaClasses, field_meta_classes, Reader>(
        "_field_meta_classes", 0, "$self", "The classification of every constant field."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
