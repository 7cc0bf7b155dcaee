// The builders of List and Tuple specs: size aliases and bounds, element
// fields keyed by ListKey / TupleKey, and the engine.
#include "../bridge.hpp"
#include "../key_specs.hpp"
#include "class_messages.hpp"
#include "containers.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

using Size = std::optional<int64_t>;

// The settled bounds of a List or a variable-length Tuple: `size` or the
// folded pair, the min at least 0 and the max (when present) not below it.
bool settle_bounds(const Size& size, const Size& min_in, const Size& max_in, const char* max_below_min,
                   int64_t& min, Size& max) noexcept {
  // `size` excludes the pair even when they agree: size 3 with min 3 is refused. If either text
  // cannot be made, its own error stands and no ValueError replaces it.
  if (size && (min_in || max_in)) {
    Ref lo = Ref::steal(opt_i(min_in));
    Ref hi = Ref::steal(lo ? opt_i(max_in) : nullptr);
    if (hi) PyErr_Format(PyExc_ValueError, msg::kSizeWithPair, static_cast<long long>(*size), lo.get(), hi.get());
    return false;
  }
  // A size of 4 gives 4..4, a lone max of 5 gives 0..5, and no argument at all gives 0 with no
  // max.
  min = size ? *size : min_in.value_or(0);
  max = size ? size : max_in;
  // A negative `size` is caught here too, since it was copied into `min`. A negative max falls to
  // the next check, because `min` is at least 0 by then.
  if (min < 0) {
    PyErr_Format(PyExc_ValueError, msg::kNegativeMinSize, static_cast<long long>(min));
    return false;
  }
  if (max && *max < min) {
    PyErr_Format(PyExc_ValueError, max_below_min, static_cast<long long>(min), static_cast<long long>(*max));
    return false;
  }
  return true;
}

PyObject* type_object(PyTypeObject* t) noexcept { return reinterpret_cast<PyObject*>(t); }

// Appends to `fields` one field per spec of `specs`, keyed TupleKey(0), ...
bool add_fixed_fields(PyObject* fields, PyObject* specs) noexcept {
  // Each step runs only if the one before it succeeded, so the first error is the one kept. On
  // failure `fields` may be partly filled, and the callers drop it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(specs); ++i) {
    Ref key = Ref::steal(make_tuple_key(i));
    Ref text = Ref::steal(key ? PyUnicode_FromFormat(msg::kTupleElementDescription, i) : nullptr);
    Ref field = Ref::steal(text ? make_field(key.get(), PyList_GET_ITEM(specs, i), text.get()) : nullptr);
    if (!field || PyList_Append(fields, field.get()) < 0) return false;
  }
  return true;
}

// With `fixed`, callers pass min equal to max and one field per position; without it, `fields`
// holds a single field that serves every element.
std::optional<SpecEngine> build_tuple(Ref fields, int64_t min, Size max, bool fixed,
                                      SpecCommon common) noexcept {
  kind::Tuple k{max ? std::optional<Py_ssize_t>(*max) : std::nullopt, std::move(fields),
                static_cast<Py_ssize_t>(min), fixed};
  return build_base(Ref::borrow(type_object(&PyTuple_Type)), SpecKind{std::move(k)}, std::move(common));
}

// Fixed length from a list or tuple of annotations.
std::optional<SpecEngine> tuple_from_sequence(PyObject* element_values, const Size& size, const Size& min,
                                              const Size& max, SpecCommon common) noexcept {
  // A list or tuple subclass may override `__len__`, so this call can fail with an error set.
  Py_ssize_t n = PyObject_Size(element_values);
  if (n < 0) return std::nullopt;
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, msg::kEmptyTupleElements);
    return std::nullopt;
  }
  // The element count is the length, so even a matching bound is refused: two annotations with
  // size 2 is an error.
  if (size || min || max) {
    PyErr_Format(PyExc_ValueError, msg::kFixedTupleSizes, element_values);
    return std::nullopt;
  }
  Ref specs = Ref::steal(PyList_New(0));
  Ref it = Ref::steal(specs ? PyObject_GetIter(element_values) : nullptr);
  if (!it) return std::nullopt;
  // PyIter_Next gives null both at the end and on an error, so the loop ends the same way for
  // either; the PyErr_Occurred test below tells them apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref spec = Ref::steal(from_annotation(item.get()));
    if (!spec || PyList_Append(specs.get(), spec.get()) < 0) return std::nullopt;
  }
  Ref fields = Ref::steal(PyErr_Occurred() ? nullptr : PyList_New(0));
  if (!fields || !add_fixed_fields(fields.get(), specs.get())) return std::nullopt;
  // Counted from the converted specs, not from `n`, so the bounds always equal the number of
  // fields built.
  int64_t count = PyList_GET_SIZE(specs.get());
  return build_tuple(std::move(fields), count, count, true, std::move(common));
}

// One element annotation: variable length unless the bounds are equal.
std::optional<SpecEngine> tuple_from_element(PyObject* element, const Size& size, const Size& min_in,
                                             const Size& max_in, SpecCommon common) noexcept {
  // Converted before the bounds are settled, so when both are bad the annotation's error is the
  // one raised.
  Ref spec = Ref::steal(from_annotation(element));
  if (!spec) return std::nullopt;
  int64_t min = 0;
  Size max;
  if (!settle_bounds(size, min_in, max_in, msg::kTupleMaxBelowMin, min, max)) return std::nullopt;
  Ref fields = Ref::steal(PyList_New(0));
  if (!fields) return std::nullopt;
  // Size 2 takes this path and yields fields 0 and 1 over the same spec. Size 0 does too, giving a
  // fixed tuple with no fields, whereas an empty sequence of annotations is refused.
  if (max && *max == min) {
    Ref specs = Ref::steal(PyList_New(static_cast<Py_ssize_t>(min)));
    if (!specs) return std::nullopt;
    // PyList_SET_ITEM steals a reference, so each slot needs a new one. The slots start out null
    // and must all be filled before the list is read.
    for (Py_ssize_t i = 0; i < min; ++i) PyList_SET_ITEM(specs.get(), i, spec.new_ref());
    if (!add_fixed_fields(fields.get(), specs.get())) return std::nullopt;
    return build_tuple(std::move(fields), min, max, true, std::move(common));
  }
  // A key without an index stands for all positions, so one field is enough whatever the length.
  Ref key = Ref::steal(make_tuple_key(std::nullopt));
  Ref text = Ref::steal(key ? PyUnicode_FromString(msg::kVarTupleElementDescription) : nullptr);
  Ref field = Ref::steal(text ? make_field(key.get(), spec.get(), text.get()) : nullptr);
  if (!field || PyList_Append(fields.get(), field.get()) < 0) return std::nullopt;
  return build_tuple(std::move(fields), min, max, false, std::move(common));
}

}  // namespace

// Folds the `*_length` spellings into the `*_size` ones. Giving both spellings of one bound is an
// error even when the values agree; `label` names the class in that message.
bool normalize_size_aliases(const char* label, const SizeArgs& in, Size& min, Size& max) noexcept {
  min = in.min_size;
  max = in.max_size;
  if (in.min_length) {
    // The comma drops PyErr_Format's null result and returns false in the same statement.
    if (in.min_size) return PyErr_Format(PyExc_ValueError, msg::kMinSizeAliasClash, label), false;
    min = in.min_length;
  }
  if (in.max_length) {
    if (in.max_size) return PyErr_Format(PyExc_ValueError, msg::kMaxSizeAliasClash, label), false;
    max = in.max_length;
  }
  return true;
}

// Calls the bridge's field class with three borrowed positional arguments and returns a new
// reference, or nullptr.
PyObject* make_field(PyObject* key_spec, PyObject* value_spec, PyObject* description) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  PyObject* args[] = {key_spec, value_spec, description};
  return PyObject_Vectorcall(br->field_cls(), args, 3, nullptr);
}

PyObject* make_tuple_key(std::optional<int64_t> index) noexcept { return key_specs::new_tuple_key(index); }

// Always gives a str, so an error message can print an absent bound as None beside a number such
// as 7. The result is a new reference, or nullptr on failure.
PyObject* opt_i(std::optional<int64_t> v) noexcept {
  return v ? PyUnicode_FromFormat("%lld", static_cast<long long>(*v)) : PyUnicode_FromString("None");
}

// Errors surface in a fixed order: alias clash, then the annotation, then the bounds.
std::optional<SpecEngine> list_base(PyObject* element_value, const SizeArgs& sizes, TriState symbolic,
                                    bool auto_wrap, SpecCommon common) noexcept {
  Size min_in, max_in;
  if (!normalize_size_aliases("List", sizes, min_in, max_in)) return std::nullopt;
  Ref spec = Ref::steal(from_annotation(element_value));
  if (!spec) return std::nullopt;
  int64_t min = 0;
  Size max;
  // `size` is passed apart from the folded pair, so a clash with either spelling is seen: size 3
  // with a max_length of 5 fails here.
  if (!settle_bounds(sizes.size, min_in, max_in, msg::kListMaxBelowMin, min, max)) return std::nullopt;
  // The key and the engine's kind below both carry the settled bounds, so a change to one must
  // reach the other.
  Ref key = Ref::steal(key_specs::new_list_key(min, max));
  Ref text = Ref::steal(key ? PyUnicode_FromString(msg::kListElementDescription) : nullptr);
  Ref field = Ref::steal(text ? make_field(key.get(), spec.get(), text.get()) : nullptr);
  if (!field) return std::nullopt;
  kind::List k;
  k.max_size = max ? std::optional<Py_ssize_t>(*max) : std::nullopt;
  // The move must stay after `make_field`, which still reads `spec` above.
  k.element_spec = std::move(spec);
  k.element_field = std::move(field);
  k.min_size = static_cast<Py_ssize_t>(min);
  k.auto_wrap = auto_wrap;
  k.symbolic = symbolic;
  return build_base(Ref::borrow(type_object(&PyList_Type)), SpecKind{std::move(k)}, std::move(common));
}

std::optional<SpecEngine> tuple_base(PyObject* element_values, const SizeArgs& sizes,
                                     SpecCommon common) noexcept {
  Size min, max;
  if (!normalize_size_aliases("Tuple", sizes, min, max)) return std::nullopt;
  // Subclasses count as well. A list or tuple is read as one annotation per position, so `[int,
  // str]` fixes the length at two, while `int` alone describes every element and leaves the length
  // to the bounds.
  if (PyList_Check(element_values) || PyTuple_Check(element_values))
    return tuple_from_sequence(element_values, sizes.size, min, max, std::move(common));
  return tuple_from_element(element_values, sizes.size, min, max, std::move(common));
}

}  // namespace vn::typing::value_spec
