// The text of a spec: its kind label and key-value entries handed to the
// module's kvlist_str, and the cached compact text of the leaf kinds.
#include "../../../errors.hpp"
#include "../../../formatting/kvlist.hpp"
#include "../../../names.hpp"
#include "../../bridge.hpp"
#include "../base.hpp"
#include "../list_walk.hpp"
#include "../messages.hpp"

namespace vn::typing::value_spec {

namespace {

// Turns one spec engine into text by collecting (key, value, default) triples and passing them,
// with a kind label and layout options, to kvlist_str. SpecEngine::format drives this:
// build_entries picks the label and fills an Entries object according to the kind tag, then take()
// hands over the finished list. An error on the way empties that list, so format tests it once at
// the end and returns nullptr with the Python exception left pending. SpecEngine::repr is format
// with fixed options, plus a stored copy of the text for the leaf kinds.
constexpr int64_t kUnionWrapThreshold = 20;
constexpr int64_t kReprWrapThreshold = 80;

// The (key, value, default) triples of one spec, in order.
class Entries {
 public:
  explicit Entries(PyObject* missing) noexcept : list_(Ref::steal(PyList_New(0))), missing_(missing) {}
  // Adds one entry; value and default are borrowed (nullptr: an error is pending).
  void add(const char* key, PyObject* value, PyObject* dflt) noexcept {
    // Once an entry has failed, later calls add nothing, so the per-kind builders can run straight
    // through without checking each step.
    if (!ok()) return;
    if (!value || !dflt) return fail();
    Ref k = Ref::steal(PyUnicode_FromString(key));
    // The tuple takes its own references, which lets callers pass borrowed objects or temporaries
    // that die right after the call.
    Ref t = Ref::steal(k ? PyTuple_Pack(3, k.get(), value, dflt) : nullptr);
    if (!t || PyList_Append(list_.get(), t.get()) < 0) fail();
  }
  void add(const char* key, const Ref& value, PyObject* dflt) noexcept { add(key, value.get(), dflt); }
  void add_size(const char* key, Py_ssize_t n, PyObject* dflt) noexcept {
    Ref v = Ref::steal(PyLong_FromSsize_t(n));
    add(key, v, dflt);
  }
  // An absent size is written as None, so with a None default the value and the default are the
  // same object.
  void add_opt_size(const char* key, const std::optional<Py_ssize_t>& n, PyObject* dflt) noexcept {
    if (n) return add_size(key, *n, dflt);
    add(key, Py_None, dflt);
  }
  void add_tri(const char* key, TriState t) noexcept {
    Ref v = Ref::steal(tri_to_py(t));
    add(key, v, Py_None);
  }
  void defaults(const SpecEngine& e) noexcept {
    add("default", e.default_value.get(), missing_);
    add("default_factory", borrowed_or_none(e.default_factory), Py_None);
  }
  // Enum and Any pass false for noneable, which leaves that entry out altogether instead of
  // writing it with its default.
  void flags(const SpecEngine& e, bool noneable = true) noexcept {
    if (noneable) add("noneable", borrowed_bool(e.is_noneable), Py_False);
    add("frozen", borrowed_bool(e.frozen), Py_False);
    add_tri("strict", e.strict);
  }
  PyObject* missing() const noexcept { return missing_; }
  bool ok() const noexcept { return static_cast<bool>(list_); }
  void fail() noexcept { list_.reset(); }
  // Moves the list out, so it has to be the last use of the object; an empty result means that
  // some entry failed.
  Ref take() noexcept { return std::move(list_); }

 private:
  // Doubles as the error state: empty means failed, and the cause is the pending Python exception.
  Ref list_;
  PyObject* missing_;
};

// The `value` spec of one field.
Ref field_value(PyObject* field) noexcept { return Ref::steal(get_attr(field, Name::value)); }

// The Object spec's class name as the host's raw text.
Ref object_name(const SpecEngine& e, const TypingBridge& br) noexcept {
  const kind::Object& o = *e.kind.get_if<kind::Object>();
  Ref text;
  // The forward reference is tested first, so such a spec prints its name without needing a value
  // type.
  if (o.forward_ref) {
    text = Ref::steal(get_attr(o.forward_ref.get(), Name::name));
  } else if (!e.value_type) {
    internal_error(msg::kObjectWithoutValueType);
  } else if (PyType_Check(e.value_type.get())) {
    text = Ref::steal(get_attr(e.value_type.get(), Name::dunder_name));
  } else {
    text = Ref::steal(PyObject_CallOneArg(br.type_display_name(), e.value_type.get()));
  }
  // An empty result carries the pending error to add(), which then marks the whole list as failed.
  return text ? Ref::steal(PyObject_CallOneArg(br.raw_text_cls(), text.get())) : Ref();
}

void tuple_entries(const SpecEngine& e, Entries& out) noexcept {
  const kind::Tuple& t = *e.kind.get_if<kind::Tuple>();
  // A fixed-length tuple lists the spec of each element, while a variable-length one shows only
  // the spec of element 0, which stands for all its items.
  if (t.fixed_length) {
    Ref specs = Ref::steal(PyList_New(0));
    if (!specs || for_each_list_item(t.elements.get(), [&](PyObject* f) noexcept {
          Ref v = field_value(f);
          return v ? PyList_Append(specs.get(), v.get()) : -1;
        }) < 0)
      return out.fail();
    out.add("", specs, Py_None);
    out.defaults(e);
    Ref lo = Ref::steal(PyLong_FromSsize_t(t.min_size));
    // Each size is passed as its own default here, so value and default can't differ: a minimum of
    // 3 gives (min_size, 3, 3). In the variable-length branch the same minimum gives (min_size, 3,
    // 0).
    out.add("min_size", lo, lo.get());
    Ref hi = t.max_size ? Ref::steal(PyLong_FromSsize_t(*t.max_size)) : Ref::borrow(Py_None);
    out.add("max_size", hi, hi.get());
  } else {
    // With an empty element list this raises IndexError, and the empty spec then fails the
    // entries.
    Ref first = Ref::steal(PySequence_GetItem(t.elements.get(), 0));
    Ref spec = first ? field_value(first.get()) : Ref();
    out.add("", spec, Py_None);
    out.defaults(e);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    out.add_size("min_size", t.min_size, zero.get());
    out.add_opt_size("max_size", t.max_size, Py_None);
  }
  out.flags(e);
}

void dict_entries(const SpecEngine& e, Entries& out) noexcept {
  const kind::Dict& d = *e.kind.get_if<kind::Dict>();
  Ref fields = Ref::borrow(Py_None);
  if (d.has_schema()) {
    PyObject* method = interned(Name::values);
    Ref values = Ref::steal(method ? PyObject_CallMethodNoArgs(d.schema.get(), method) : nullptr);
    // Copies the result of values() into a new list; if either call fails, fields becomes empty
    // and add() records the failure.
    fields = Ref::steal(values ? PySequence_List(values.get()) : nullptr);
  }
  out.add("fields", fields, Py_None);
  out.add_tri("symbolic", d.symbolic);
  out.add("auto_wrap", borrowed_bool(d.auto_wrap), Py_True);
  out.flags(e);
}

void callable_entries(const SpecEngine& e, Entries& out) noexcept {
  const kind::Callable& c = *e.kind.get_if<kind::Callable>();
  Ref empty_args = Ref::steal(PyList_New(0));
  Ref empty_kw = Ref::steal(PyList_New(0));
  out.add("args", borrowed_or_none(c.args), empty_args.get());
  out.add("kw", borrowed_or_none(c.kw), empty_kw.get());
  out.add("returns", borrowed_or_none(c.return_value), Py_None);
  out.defaults(e);
  out.flags(e);
}

// Label and entries of the engine's kind.
const char* build_entries(const SpecEngine& e, const TypingBridge& br, Entries& out) noexcept {
  // The order of the calls in each case is the order of the triples in the list. The label is
  // returned even when an entry failed, so it means nothing until the list has been checked.
  switch (e.kind.tag()) {
    case KindTag::Bool:
      out.defaults(e);
      out.flags(e);
      return "Bool";
    case KindTag::Str: {
      const kind::Str& s = *e.kind.get_if<kind::Str>();
      Ref pattern = s.regex ? Ref::steal(get_attr(s.regex.get(), Name::pattern)) : Ref::borrow(Py_None);
      out.defaults(e);
      out.add("regex", pattern, Py_None);
      out.flags(e);
      return "Str";
    }
    case KindTag::Number: {
      const kind::Number& n = *e.kind.get_if<kind::Number>();
      out.defaults(e);
      out.add("min", borrowed_or_none(n.min_value), Py_None);
      out.add("max", borrowed_or_none(n.max_value), Py_None);
      out.flags(e);
      return n.is_float ? "Float" : "Int";
    }
    case KindTag::Enum:
      out.defaults(e);
      out.add("values", borrowed_or_none(e.kind.get_if<kind::Enum>()->values), Py_None);
      out.flags(e, false);
      return "Enum";
    case KindTag::Any: {
      const kind::Any& a = *e.kind.get_if<kind::Any>();
      out.defaults(e);
      out.flags(e, false);
      // The missing marker, not None, stands for no annotation, which keeps an annotation of None
      // distinct from an absent one.
      out.add("annotation", a.annotation ? a.annotation.get() : out.missing(), out.missing());
      return "Any";
    }
    case KindTag::List: {
      const kind::List& l = *e.kind.get_if<kind::List>();
      Ref zero = Ref::steal(PyLong_FromLong(0));
      out.add("", borrowed_or_none(l.element_spec), Py_None);
      out.add_tri("symbolic", l.symbolic);
      out.add("auto_wrap", borrowed_bool(l.auto_wrap), Py_True);
      out.add_size("min_size", l.min_size, zero.get());
      out.add_opt_size("max_size", l.max_size, Py_None);
      out.defaults(e);
      out.flags(e);
      return "List";
    }
    case KindTag::Tuple:
      tuple_entries(e, out);
      return "Tuple";
    case KindTag::Union:
      out.add("", borrowed_or_none(e.kind.get_if<kind::Union>()->candidates), Py_None);
      out.defaults(e);
      out.flags(e);
      return "Union";
    case KindTag::Object: {
      Ref text = object_name(e, br);
      out.add("", text, Py_None);
      out.defaults(e);
      out.flags(e);
      return "Object";
    }
    case KindTag::Type:
      out.add("", borrowed_or_none(e.kind.get_if<kind::Type>()->t), Py_None);
      out.defaults(e);
      out.flags(e);
      return "Type";
    case KindTag::Dict:
      dict_entries(e, out);
      return "Dict";
    case KindTag::Callable:
      callable_entries(e, out);
      return e.kind.get_if<kind::Callable>()->is_functor ? "Functor" : "Callable";
  }
  return "";
}

// Takes ownership of value, so a freshly created object can be passed directly. A null value, from
// a constructor that failed, gives -1 with that constructor's error still set.
int set_item(PyObject* kwargs, const char* key, PyObject* value) noexcept {
  Ref v = Ref::steal(value);
  return v ? PyDict_SetItemString(kwargs, key, v.get()) : -1;
}

// Selects the kinds whose repr is kept. Their stored text is reused for as long as repr_cache
// holds it, so a kind belongs here only if its entries stay the same during that time.
bool is_leaf_kind(KindTag t) noexcept {
  return t == KindTag::Bool || t == KindTag::Str || t == KindTag::Number || t == KindTag::Enum;
}

}  // namespace

PyObject* SpecEngine::format(bool compact, bool verbose, int64_t root_indent,
                             std::optional<int64_t> list_wrap_threshold) const noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  Entries entries(br->missing_value());
  const char* label = build_entries(*this, *br, entries);
  Ref list = entries.take();
  if (!list) return nullptr;
  // Applies only when the caller gave no threshold; an explicit one wins for a Union too.
  if (kind.tag() == KindTag::Union && !list_wrap_threshold) list_wrap_threshold = kUnionWrapThreshold;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || set_item(kwargs.get(), "label", PyUnicode_FromString(label)) < 0 ||
      set_item(kwargs.get(), "compact", PyBool_FromLong(compact)) < 0 ||
      set_item(kwargs.get(), "verbose", PyBool_FromLong(verbose)) < 0 ||
      set_item(kwargs.get(), "root_indent", PyLong_FromLongLong(root_indent)) < 0)
    return nullptr;
  // Without a threshold the keyword is left out, which leaves the choice to kvlist_str.
  if (list_wrap_threshold &&
      set_item(kwargs.get(), "list_wrap_threshold", PyLong_FromLongLong(*list_wrap_threshold)) < 0)
    return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, list.get()));
  return args ? formatting::call_kvlist_str(args.get(), kwargs.get()) : nullptr;
}

PyObject* SpecEngine::repr() const noexcept {
  bool cached = is_leaf_kind(kind.tag());
  if (cached) {
    if (Ref text = repr_cache.get()) return text.release();
  }
  // Passing 80 explicitly means that a Union's repr uses 80 and not the 20 that format would fill
  // in.
  Ref text = Ref::steal(format(true, true, 0, kReprWrapThreshold));
  if (!text) return nullptr;
  // Only a successful text is stored. The cache gets its own reference, and the one held by text
  // goes to the caller.
  if (cached) repr_cache.set(Ref::borrow(text.get()));
  return text.release();
}

}  // namespace vn::typing::value_spec
