// The JSON form of a value spec: "_type", "default", the kind's keys, then
// the kind's closing flag group, in that fixed order.
#include "../../../errors.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../spec_ops.hpp"
#include "helpers.hpp"

namespace vn::typing::value_spec {

namespace {

// Builds the JSON dict of a value spec and forwards requests for its JSON schema. spec_to_json
// makes the head from the kind's key, then runs write_default, write_kind and write_flags on one
// Writer. A dict keeps insertion order, so the order of these calls, and of the writes inside
// them, is the order of the output. Optional parts that are absent are left out instead of being
// written as null. The first failure returns -1 up the chain and the partly filled dict is
// dropped.
const char* serialization_key(const SpecKind& k) noexcept {
  switch (k.tag()) {
    case KindTag::Bool: return "vorn.typing.Bool";
    case KindTag::Str: return "vorn.typing.Str";
    case KindTag::Number: return k.get_if<kind::Number>()->is_float ? "vorn.typing.Float" : "vorn.typing.Int";
    case KindTag::Enum: return "vorn.typing.Enum";
    case KindTag::Any: return "vorn.typing.Any";
    case KindTag::List: return "vorn.typing.List";
    case KindTag::Tuple: return "vorn.typing.Tuple";
    case KindTag::Union: return "vorn.typing.Union";
    case KindTag::Object: return "vorn.typing.Object";
    case KindTag::Type: return "vorn.typing.Type";
    case KindTag::Dict: return "vorn.typing.Dict";
    case KindTag::Callable:
      return k.get_if<kind::Callable>()->is_functor ? "vorn.typing.Functor" : "vorn.typing.Callable";
  }
  return "";
}

// Writes keys into one dict; every nested value goes through the host's
// JSON writer with the same keyword dict.
struct Writer {
  // Both pointers are borrowed; spec_to_json owns the objects for as long as the Writer is in use.
  PyObject* d;
  PyObject* kwargs;

  // The dict takes its own reference to the value, so callers keep and release theirs.
  int raw(const char* key, PyObject* v) const noexcept { return PyDict_SetItemString(d, key, v); }
  int nested(const char* key, PyObject* v) const noexcept {
    // Converted values are new references, so they are held here until the dict has its own.
    Ref j = Ref::steal(call_to_json(v, kwargs));
    return j ? raw(key, j.get()) : -1;
  }
  int opt_nested(const char* key, const Ref& v) const noexcept { return v ? nested(key, v.get()) : 0; }
  int opt_raw(const char* key, const Ref& v) const noexcept { return v ? raw(key, v.get()) : 0; }
  int size(const char* key, Py_ssize_t n) const noexcept {
    Ref i = Ref::steal(PyLong_FromSsize_t(n));
    return i ? raw(key, i.get()) : -1;
  }
  int opt_size(const char* key, const std::optional<Py_ssize_t>& n) const noexcept {
    // Unlike `size`, which writes 0 as a real value, an unset bound leaves no key at all.
    return n ? size(key, *n) : 0;
  }
  int tri(const char* key, TriState t) const noexcept {
    // An unset state writes nothing, so a reader can tell it from an explicit false.
    if (t == TriState::Unset) return 0;
    return raw(key, t == TriState::True ? Py_True : Py_False);
  }
  // The value written is separate from the condition: auto_wrap is passed as `!auto_wrap` with
  // Py_False, so its key appears only when wrapping is off.
  int flag_if(const char* key, bool on, PyObject* as) const noexcept { return on ? raw(key, as) : 0; }
};

// The `value` attribute of the element field at `i` (a new reference).
PyObject* element_value(PyObject* elements, Py_ssize_t i) noexcept {
  // A strong reference is taken because reading `value` can run Python code that changes the list.
  // An index past the end raises IndexError.
  Ref field = Ref::steal(PyList_GetItemRef(elements, i));
  return field ? get_attr(field.get(), Name::value) : nullptr;
}

int write_tuple(const Writer& w, const kind::Tuple& t) noexcept {
  PyObject* elements = t.elements.get();
  if (!PyList_Check(elements)) return raise_cast_error(elements, "list"), -1;
  // A fixed-length tuple writes a list with one value per element, and that list's length stands
  // for the size, so no bounds follow. A variable-length one writes its single element spec, not a
  // list: with min_size 1 and no maximum, the keys are "element_values" and "min_size".
  if (t.fixed_length) {
    Py_ssize_t n = PyList_GET_SIZE(elements);
    Ref values = Ref::steal(PyList_New(0));
    if (!values) return -1;
    // The size is read again on each pass because element_value can run Python code that shrinks
    // the list.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(elements); ++i) {
      Ref v = Ref::steal(element_value(elements, i));
      if (!v || PyList_Append(values.get(), v.get()) < 0) return -1;
    }
    return w.nested("element_values", values.get());
  }
  Ref single = Ref::steal(element_value(elements, 0));
  if (!single || w.nested("element_values", single.get()) < 0) return -1;
  return (w.size("min_size", t.min_size) < 0 || w.opt_size("max_size", t.max_size) < 0) ? -1 : 0;
}

// Non-empty list payload: the size, else -1 (an error only for a non-list).
int nonempty(const Ref& list) noexcept {
  if (!list) return 0;
  Py_ssize_t n = PyObject_Length(list.get());
  // Only presence is told: a list of three items gives 1, an empty or absent one gives 0.
  return n < 0 ? -1 : n > 0;
}

int write_callable(const Writer& w, const SpecEngine& e, const kind::Callable& c) noexcept {
  // The second length is not asked for once the first has failed, so no call runs with an error
  // pending.
  int has_args = nonempty(c.args), has_kw = has_args < 0 ? -1 : nonempty(c.kw);
  if (has_args < 0 || has_kw < 0) return -1;
  if ((has_args && w.nested("args", c.args.get()) < 0) || (has_kw && w.nested("kw", c.kw.get()) < 0) ||
      w.opt_nested("returns", c.return_value) < 0 || w.opt_nested("transform", e.transform) < 0)
    return -1;
  // A functor ends here; only a plain callable goes on to write its value type as "callable_type".
  if (c.is_functor) return 0;
  return w.opt_nested("callable_type", e.value_type);
}

int write_kind(const Writer& w, const SpecEngine& e) noexcept {
  const SpecKind& k = e.kind;
  switch (k.tag()) {
    case KindTag::Bool: return 0;
    case KindTag::Str: {
      Ref pattern;
      if (regex_pattern_str(k.get_if<kind::Str>()->regex.get(), pattern) < 0) return -1;
      // Only the pattern text is written, so flags given when the regex was compiled do not appear
      // in the output.
      return w.opt_raw("regex", pattern);
    }
    case KindTag::Number: {
      const auto* n = k.get_if<kind::Number>();
      // The bounds are stored Python objects and go in as they are, without the JSON writer.
      return (w.opt_raw("min_value", n->min_value) < 0 || w.opt_raw("max_value", n->max_value) < 0) ? -1 : 0;
    }
    case KindTag::Enum: return w.nested("values", k.get_if<kind::Enum>()->values.get());
    case KindTag::Any: {
      PyObject* annotation = k.get_if<kind::Any>()->annotation.get();
      int missing = is_missing(annotation);
      // A missing annotation leaves the key out, while a failed check stops the write.
      if (missing < 0 || (!missing && w.nested("annotation", annotation) < 0)) return -1;
      return w.opt_nested("transform", e.transform);
    }
    case KindTag::List: {
      const auto* l = k.get_if<kind::List>();
      // min_size is written even when it is 0. A List with min_size 0, no maximum, wrapping on and
      // symbolic unset gives just "element_value" and "min_size".
      if (w.nested("element_value", l->element_spec.get()) < 0 || w.tri("symbolic", l->symbolic) < 0 ||
          w.flag_if("auto_wrap", !l->auto_wrap, Py_False) < 0 || w.size("min_size", l->min_size) < 0 ||
          w.opt_size("max_size", l->max_size) < 0)
        return -1;
      return w.opt_nested("transform", e.transform);
    }
    case KindTag::Tuple:
      if (write_tuple(w, *k.get_if<kind::Tuple>()) < 0) return -1;
      return w.opt_nested("transform", e.transform);
    case KindTag::Union: return w.nested("candidates", k.get_if<kind::Union>()->candidates.get());
    case KindTag::Object: {
      Ref t;
      // The type is asked for through value_type_obj, so an Object behind a forward reference
      // writes the class that reference gives and not the stored type.
      if (e.value_type_obj(t) < 0 || w.opt_nested("t", t) < 0) return -1;
      return w.opt_nested("transform", e.transform);
    }
    case KindTag::Type: return w.nested("t", k.get_if<kind::Type>()->t.get());
    case KindTag::Dict: {
      const auto* d = k.get_if<kind::Dict>();
      // In a Dict the transform comes before "symbolic" and "auto_wrap"; in a List it comes after
      // them. Merging the two branches would change the key order.
      if ((d->has_schema() && w.nested("schema", d->schema.get()) < 0) ||
          w.opt_nested("transform", e.transform) < 0 || w.tri("symbolic", d->symbolic) < 0)
        return -1;
      return w.flag_if("auto_wrap", !d->auto_wrap, Py_False);
    }
    case KindTag::Callable: return write_callable(w, e, *k.get_if<kind::Callable>());
  }
  return 0;
}

// json_noneable_frozen, json_noneable_frozen_strict_last and json_strict.
int write_flags(const Writer& w, const SpecEngine& e) noexcept {
  switch (e.kind.tag()) {
    // The flag order depends on the kind: Dict writes noneable, frozen, strict, while the default
    // branch writes noneable, strict, frozen.
    case KindTag::Dict:
      return (w.flag_if("is_noneable", e.is_noneable, Py_True) < 0 || w.flag_if("frozen", e.frozen, Py_True) < 0)
                 ? -1
                 : w.tri("strict", e.strict);
    case KindTag::Enum:
    // Enum and Any write no "is_noneable". An Enum that accepts None already shows it among its
    // "values".
    case KindTag::Any: return w.flag_if("frozen", e.frozen, Py_True) < 0 ? -1 : w.tri("strict", e.strict);
    default:
      return (w.flag_if("is_noneable", e.is_noneable, Py_True) < 0 || w.tri("strict", e.strict) < 0)
                 ? -1
                 : w.flag_if("frozen", e.frozen, Py_True);
  }
}

int write_default(const Writer& w, const SpecEngine& e) noexcept {
  const auto* d = e.kind.get_if<kind::Dict>();
  int missing = is_missing(e.default_value.get());
  if (missing != 0) return missing < 0 ? -1 : 0;
  // A derived Dict default is left out of the output, just as a missing one is.
  if (d && d->derived_default) return 0;
  return w.nested("default", e.default_value.get());
}

}  // namespace

PyObject* spec_to_json(PyObject* self, PyObject* kwargs) noexcept {
  const SpecEngine& e = as_spec(self)->engine;
  // Nested calls are handed a real dict even when the caller gave no keywords, and all of them
  // share this one.
  Ref own_kwargs = Ref::steal(kwargs ? Py_NewRef(kwargs) : PyDict_New());
  Ref d = Ref::steal(own_kwargs ? json_head(serialization_key(e.kind)) : nullptr);
  if (!d) return nullptr;
  Writer w{d.get(), own_kwargs.get()};
  // The bridge is checked before the three writers run, and the chain stops at the first failure
  // so that later steps do not run with an error pending.
  if (!bridge() || write_default(w, e) < 0 || write_kind(w, e) < 0 || write_flags(w, e) < 0) return nullptr;
  return d.release();
}

PyObject* spec_to_json_schema(PyObject* self, PyObject* kwargs) noexcept {
  PyObject* fn = require_json_schema_fn();
  if (!fn) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, self));
  // The spec is the single positional argument. The caller's keywords pass through unchanged, and
  // nullptr is allowed when there are none.
  return args ? PyObject_Call(fn, args.get(), kwargs) : nullptr;
}

}  // namespace vn::typing::value_spec
