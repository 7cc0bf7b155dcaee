// The value checks: the constraints of a spec beyond the type, one
// function per kind that has any.
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../../root.hpp"
#include "../messages.hpp"
#include "../regex_match.hpp"
#include "helpers.hpp"

namespace vn::typing::value_spec {

namespace {

int fail(PyObject* message, PyObject* path_text) noexcept {
  raise_on_path(PyExc_ValueError, message, path_text);
  return -1;
}

// A str is decided by the native matcher when the pattern has one, refused
// as well as accepted: the message needs only the value and the pattern's
// text, so a refusal never runs the pattern's own (backtracking) match.
int check_str(const kind::Str& k, PyObject* value, PyObject* path_text) noexcept {
  if (!k.regex) return 0;
  int matched = pattern_matches(k.regex.get(), k.matcher.get(), value);
  if (matched != 0) return matched < 0 ? -1 : 0;
  Ref pattern = Ref::steal(get_attr(k.regex.get(), Name::pattern));
  if (!pattern) return -1;
  return fail(PyUnicode_FromFormat(msg::kRegexMismatch, value, pattern.get()), path_text);
}

// bool(value <op> bound) for a present bound, 0 for an absent one.
int beyond(PyObject* value, const Ref& bound, int op) noexcept {
  if (!bound) return 0;
  Ref r = Ref::steal(PyObject_RichCompare(value, bound.get(), op));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int check_number(const kind::Number& k, PyObject* value, PyObject* path_text) noexcept {
  int below = beyond(value, k.min_value, Py_LT);
  if (below < 0) return -1;
  int above = beyond(value, k.max_value, Py_GT);
  if (above < 0) return -1;
  if (!below && !above) return 0;
  Ref lo = Ref::steal(opt_str(k.min_value.get()));
  Ref hi = Ref::steal(lo ? opt_str(k.max_value.get()) : nullptr);
  if (!hi) return -1;
  return fail(PyUnicode_FromFormat(msg::kOutOfRange, value, lo.get(), hi.get()), path_text);
}

int check_enum(const kind::Enum& k, PyObject* value, PyObject* path_text) noexcept {
  int in = PySequence_Contains(k.values.get(), value);
  if (in != 0) return in < 0 ? -1 : 0;
  return fail(PyUnicode_FromFormat(msg::kNotInCandidates, value, k.values.get()), path_text);
}

int check_list(const kind::List& k, PyObject* value, PyObject* path_text) noexcept {
  Py_ssize_t n = PyObject_Size(value);
  if (n < 0) return -1;
  if (n < k.min_size)
    return fail(PyUnicode_FromFormat(msg::kListTooShort, value, k.min_size), path_text);
  if (k.max_size && n > *k.max_size)
    return fail(PyUnicode_FromFormat(msg::kListTooLong, value, *k.max_size), path_text);
  return 0;
}

int check_type(const SpecEngine& e, const kind::Type& k, PyObject* value,
               PyObject* path_text) noexcept {
  int resolved = e.type_resolved();
  if (resolved <= 0) return resolved;
  Ref base = k.forward_ref ? Ref::steal(get_attr(k.forward_ref.get(), Name::cls)) : Ref::borrow(k.t.get());
  if (!base) return -1;
  int sub = call_is_subclass(value, base.get());
  if (sub != 0) return sub < 0 ? -1 : 0;
  return fail(PyUnicode_FromFormat(msg::kNotSubclass, value, base.get()), path_text);
}

int check_callable(const SpecEngine& e, const kind::Callable& k, PyObject* value,
                   PyObject* path_text) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return -1;
  Ref spec_text = Ref::steal(e.repr());
  if (!spec_text) return -1;
  PyObject* args[] = {k.args.get(), k.kw.get(), k.return_value ? k.return_value.get() : Py_None,
                      spec_text.get(), path_text, value};
  Ref r = Ref::steal(PyObject_Vectorcall(br->callable_validate(), args, 6, nullptr));
  return r ? 0 : -1;
}

}  // namespace

int SpecEngine::validate(PyObject* value, PyObject* path_text) const noexcept {
  switch (kind.tag()) {
    case KindTag::Str: return check_str(*kind.get_if<kind::Str>(), value, path_text);
    case KindTag::Number: return check_number(*kind.get_if<kind::Number>(), value, path_text);
    case KindTag::Enum: return check_enum(*kind.get_if<kind::Enum>(), value, path_text);
    case KindTag::List: return check_list(*kind.get_if<kind::List>(), value, path_text);
    case KindTag::Type: return check_type(*this, *kind.get_if<kind::Type>(), value, path_text);
    case KindTag::Callable:
      return check_callable(*this, *kind.get_if<kind::Callable>(), value, path_text);
    case KindTag::Bool:
    case KindTag::Any:
    case KindTag::Tuple:
    case KindTag::Union:
    case KindTag::Object:
    case KindTag::Dict:
      return 0;
  }
  return 0;
}

}  // namespace vn::typing::value_spec
