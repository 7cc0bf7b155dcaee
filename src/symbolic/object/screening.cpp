// Construct keyword screening and the argument TypeErrors.
#include "screening.hpp"

#include <algorithm>
#include <string_view>

#include "../../errors.hpp"
#include "../../hold.hpp"
#include "../../names.hpp"
#include "../../typing/key_specs.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "../../typing/schema/mod.hpp"
#include "../../typing/schema/native_validation.hpp"
#include "messages.hpp"
#include "mod.hpp"

namespace vn::symbolic::object::screening {

namespace {

using typing::schema::DictWalk;

// The UTF-8 text of a str key: 1 with `out` set, 0 for a non-str or a text
// without a UTF-8 form (no constant key's text), -1.
int key_text(PyObject* key, std::string_view& out) noexcept {
  return PyUnicode_Check(key) ? typing::key_specs::const_key_utf8(key, out) : 0;
}

// The text of a str key as an exact str (the key itself when it is one):
// hashing and comparing it runs no method of the key's class. Null with
// the error set.
PyObject* plain_text(PyObject* key) noexcept { return PyUnicode_FromObject(key); }

// Whether the text of `key` is in `names` (a frozenset of exact str):
// 1 / 0, or -1.
int text_in(PyObject* names, PyObject* key) noexcept {
  if (!names || PySet_GET_SIZE(names) == 0) return 0;
  // An ASCII str always has its UTF-8 form: straight to the set.
  if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) return PySet_Contains(names, key);
  std::string_view text;
  int r = key_text(key, text);
  return r <= 0 ? r : str_in(names, key);
}

// `type.__name__`, which must be a str.
PyObject* name_of(PyObject* cls) noexcept {
  Ref name = Ref::steal(get_attr(cls, Name::dunder_name));
  if (name && !PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str");
  return name.release();
}

// A host message callable's answer, which must be a str.
PyObject* host_text(PyObject* fn, PyObject* const* args, size_t n) noexcept {
  Ref r = Ref::steal(PyObject_Vectorcall(fn, args, n, nullptr));
  if (r && !PyUnicode_Check(r.get())) return raise_cast_error(r.get(), "str");
  return r.release();
}

// The class name, `auto_plural(n, "argument")` and
// `comma_delimited_str(keys)`: 0 with all three set, or -1.
int message_parts(PyObject* cls, PyObject* keys, Ref& name, Ref& word, Ref& text) noexcept {
  const ObjectBridge* b = bridge();
  if (!b) return -1;
  name = Ref::steal(name_of(cls));
  Ref count = Ref::steal(name ? PyLong_FromSsize_t(PyList_GET_SIZE(keys)) : nullptr);
  Ref argument = Ref::steal(count ? PyUnicode_FromString(msg::kArgumentWord) : nullptr);
  if (!argument) return -1;
  PyObject* plural_args[] = {count.get(), argument.get()};
  word = Ref::steal(host_text(b->auto_plural(), plural_args, 2));
  if (!word) return -1;
  Ref copy = Ref::steal(PyList_GetSlice(keys, 0, PyList_GET_SIZE(keys)));
  if (!copy) return -1;
  PyObject* list_args[] = {copy.get()};
  text = Ref::steal(host_text(b->comma_delimited_str(), list_args, 1));
  return text ? 0 : -1;
}

PyObject* unexpected_kwargs_error(PyObject* cls, PyObject* keys) noexcept {
  Ref name, word, text;
  if (message_parts(cls, keys, name, word, text) < 0) return nullptr;
  return PyErr_Format(PyExc_TypeError, msg::kUnexpectedKwargs, name.get(), word.get(), text.get());
}

// Whether a key of `kwargs` is a str subclass. Runs no Python code.
bool has_str_subclass_key(PyObject* kwargs) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  while (PyDict_Next(kwargs, &pos, &key, nullptr)) {
    if (is_str_subclass(key)) return true;
  }
  return false;
}

[[gnu::cold, gnu::noinline]] PyObject* multiple_values_error(PyObject* cls, PyObject* text) noexcept {
  Ref name = Ref::steal(name_of(cls));
  return name ? PyErr_Format(PyExc_TypeError, msg::kMultipleValues, name.get(), text) : nullptr;
}

// Appends to `out` the keys of `kwargs` for which `pick` answers 1.
template <class Pick>
int collect(PyObject* kwargs, PyObject* out, Pick pick) noexcept {
  DictWalk walk(kwargs);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    int r = pick(key.get());
    if (r < 0 || (r && PyList_Append(out, key.get()) < 0)) return -1;
  }
  return more;
}

// Whether every key of `kwargs` is an ASCII str in the class's init-field
// names, so that none is unexpected: 1 / 0, or -1. Only for names that are
// all exact str: exact str against exact str runs no Python code.
int all_named(const CtorMeta& meta, PyObject* kwargs) noexcept {
  PyObject* names = meta.init_field_names.get();
  if (!meta.init_names_exact || !PyFrozenSet_CheckExact(names)) return 0;
  Py_ssize_t pos = 0;
  PyObject* key;
  while (PyDict_Next(kwargs, &pos, &key, nullptr)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return 0;
    int r = PySet_Contains(names, key);
    if (r <= 0) return r;
  }
  return 1;
}

// Open road by plan: 1 with `out` filled, 0 when a key abandons the plan, -1.
int by_plan(const typing::schema::open_plan::OpenSchemaPlan& plan, PyObject* kwargs, PyObject* out,
            bool& str_subclass) noexcept {
  DictWalk walk(kwargs);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    str_subclass |= is_str_subclass(key.get());
    std::string_view text;
    int r = key_text(key.get(), text);
    if (r <= 0) return r;
    auto pos = plan.const_index.find(text);
    bool accepted = pos ? bool(plan.const_init[*pos]) : plan.wildcard_init;
    if (!accepted && PyList_Append(out, key.get()) < 0) return -1;
  }
  return more < 0 ? -1 : 1;
}

// `keys` (a list) with every str subclass replaced by its text: 1 with
// `texts` a new list, 0 when no key is a str subclass, or -1.
[[gnu::cold, gnu::noinline]] int texts_of(PyObject* keys, Ref& texts) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(keys), i = 0;
  while (i < n && !is_str_subclass(PyList_GET_ITEM(keys, i))) ++i;
  if (i == n) return 0;
  texts = Ref::steal(PyList_New(n));
  if (!texts) return -1;
  for (i = 0; i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys, i);
    PyObject* text = PyUnicode_Check(key) ? plain_text(key) : Py_NewRef(key);
    if (!text) return -1;
    PyList_SET_ITEM(texts.get(), i, text);
  }
  return 1;
}

// Each item of `list` that is one of `texts` becomes the key of `keys` at
// its place. `texts` went through host code: its length is not trusted.
[[gnu::cold, gnu::noinline]] void keys_for_texts(PyObject* list, PyObject* texts, PyObject* keys) noexcept {
  Py_ssize_t n = std::min(PyList_GET_SIZE(texts), PyList_GET_SIZE(keys));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    for (Py_ssize_t j = 0; j < n; ++j) {
      if (PyList_GET_ITEM(list, i) != PyList_GET_ITEM(texts, j)) continue;
      PyList_SetItem(list, i, Py_NewRef(PyList_GET_ITEM(keys, j)));
      break;
    }
  }
}

// Open road by resolve: the schema's unmatched keys, in its order. The
// schema is shown each str key's text, and the keys it leaves unmatched are
// handed back as the keywords they stand for.
int by_resolve(PyObject* schema, PyObject* kwargs, Ref& out) noexcept {
  Ref keys = Ref::steal(PyDict_Keys(kwargs)), texts;
  int replaced = keys ? texts_of(keys.get(), texts) : -1;
  if (replaced < 0) return -1;
  Ref pair = Ref::steal(call_method(schema, Name::resolve, replaced ? texts.get() : keys.get()));
  Ref unmatched = Ref::steal(pair ? PySequence_GetItem(pair.get(), 1) : nullptr);
  out = Ref::steal(unmatched ? PySequence_List(unmatched.get()) : nullptr);
  if (!out) return -1;
  if (replaced) keys_for_texts(out.get(), texts.get(), keys.get());
  return 0;
}

// The open roads' unexpected list, before the non-symbolic names move to its
// end. `recheck` is set when a keyword may be a str subclass: one was met,
// or the schema's `resolve` (host code) ran.
int open_unexpected(const CtorMeta& meta, PyObject* kwargs, Ref& out, bool& recheck) noexcept {
  PyObject* schema = meta.init_schema.get();
  if (typing::schema::Schema::check(schema)) {
    typing::schema::MetaPtr m = typing::schema::Schema::cast(schema)->meta();
    if (m && m->open_plan) {
      out = Ref::steal(PyList_New(0));
      if (!out) return -1;
      int r = by_plan(*m->open_plan, kwargs, out.get(), recheck);
      if (r != 0) return r < 0 ? -1 : 0;
    }
  }
  recheck = true;
  return by_resolve(schema, kwargs, out);
}

// Moves the keywords naming non-symbolic fields to the end of `list`.
int move_non_symbolic_last(const CtorMeta& meta, PyObject* kwargs, Ref& list) noexcept {
  PyObject* names = meta.non_symbolic_names.get();
  if (!names || PySet_GET_SIZE(names) == 0) return 0;
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    int r = text_in(names, key.get());
    if (r < 0 || (!r && PyList_Append(kept.get(), key.get()) < 0)) return -1;
  }
  if (collect(kwargs, kept.get(), [names](PyObject* k) { return text_in(names, k); }) < 0) return -1;
  list = std::move(kept);
  return 0;
}

// The first keyword of `kwargs` that is a declared alias raises.
int refuse_aliases(PyObject* cls, PyObject* aliases, PyObject* kwargs) noexcept {
  Ref hits = Ref::steal(PyList_New(0));
  if (!hits || collect(kwargs, hits.get(), [aliases](PyObject* k) { return text_in(aliases, k); }) < 0) return -1;
  if (PyList_GET_SIZE(hits.get()) == 0) return 0;
  Ref keyword = Ref::steal(plain_text(PyList_GET_ITEM(hits.get(), 0)));
  Ref maps = Ref::steal(keyword ? get_attr(cls, Name::_sym_alias_maps) : nullptr);
  Ref first = Ref::steal(maps ? PySequence_GetItem(maps.get(), 0) : nullptr);
  Ref field = Ref::steal(first ? PyObject_GetItem(first.get(), keyword.get()) : nullptr);
  if (field) reserved_alias_error(cls, keyword.get(), field.get());
  return -1;
}

}  // namespace

int str_in(PyObject* names, PyObject* key) noexcept {
  if (!PyUnicode_Check(key)) return 0;
  if (PyUnicode_CheckExact(key)) return PySet_Contains(names, key);
  Ref plain = Ref::steal(plain_text(key));
  return plain ? PySet_Contains(names, plain.get()) : -1;
}

int classify_kwargs(PyObject* cls, const CtorMeta& meta, PyObject* kwargs, Road& road, Ref& text_keyed) noexcept {
  Ref unexpected;
  bool recheck = false;  // whether the keys are looked at again for a str subclass
  if (meta.init_field_names) {
    road = Road::Const;
    PyObject* names = meta.init_field_names.get();
    int named = all_named(meta, kwargs);
    if (named != 0) return named < 0 ? -1 : 0;
    unexpected = Ref::steal(PyList_New(0));
    auto pick = [names, &recheck](PyObject* k) {
      recheck |= is_str_subclass(k);
      int r = text_in(names, k);
      return r < 0 ? -1 : !r;
    };
    if (!unexpected || collect(kwargs, unexpected.get(), pick) < 0) return -1;
  } else {
    road = Road::Open;
    if (open_unexpected(meta, kwargs, unexpected, recheck) < 0 || move_non_symbolic_last(meta, kwargs, unexpected) < 0)
      return -1;
  }
  if (PyList_GET_SIZE(unexpected.get()) > 0) {
    if (screen_unexpected_kwargs(cls, kwargs, unexpected.get()) < 0) return -1;
    recheck = true;  // host code ran
  }
  if (road == Road::Open && meta.alias_keywords && refuse_aliases(cls, meta.alias_keywords.get(), kwargs) < 0)
    return -1;
  return recheck ? screening::text_keyed(cls, kwargs, text_keyed) : 0;
}

[[gnu::cold]] int text_keyed(PyObject* cls, PyObject* kwargs, Ref& out) noexcept {
  if (!has_str_subclass_key(kwargs)) return 0;
  Ref copy = Ref::steal(PyDict_New());
  if (!copy) return -1;
  DictWalk walk(kwargs);
  Ref key, value;
  int more;
  while ((more = walk.next(key, value)) > 0) {
    Ref text = PyUnicode_Check(key.get()) ? Ref::steal(plain_text(key.get())) : std::move(key);
    if (!text) return -1;
    int had = PyDict_SetDefaultRef(copy.get(), text.get(), value.get(), nullptr);
    if (had < 0) return -1;
    if (had) return multiple_values_error(cls, text.get()), -1;
  }
  if (more < 0) return -1;
  out = std::move(copy);
  return 0;
}

int screen_unexpected_kwargs(PyObject* cls, PyObject* kwargs, PyObject* keys) noexcept {
  int ignore = attr_truth(cls, Name::dunder_extra_ignore);
  if (ignore < 0) return -1;
  if (!ignore) return unexpected_kwargs_error(cls, keys), -1;
  Ref maps = Ref::steal(get_attr(cls, Name::_sym_alias_maps));
  if (!maps) return -1;
  if (maps.get() != Py_None) {
    Ref first = Ref::steal(PySequence_GetItem(maps.get(), 0));
    if (!first) return -1;
    if (!PyDict_Check(first.get())) return raise_cast_error(first.get(), "dict"), -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
      PyObject* key = PyList_GET_ITEM(keys, i);
      if (!PyUnicode_Check(key)) continue;
      Ref text = Ref::steal(plain_text(key));
      if (!text) return -1;
      PyObject* found = nullptr;
      int r = PyDict_GetItemRef(first.get(), text.get(), &found);
      Ref field = Ref::steal(found);
      if (r < 0) return -1;
      if (r) return reserved_alias_error(cls, text.get(), field.get()), -1;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
    if (PyDict_DelItem(kwargs, PyList_GET_ITEM(keys, i)) < 0) return -1;
  }
  return 0;
}

PyObject* reserved_alias_error(PyObject* cls, PyObject* keyword, PyObject* field) noexcept {
  Ref name = Ref::steal(get_attr(cls, Name::dunder_name));
  Ref name_text = Ref::steal(name ? PyObject_Str(name.get()) : nullptr);
  Ref field_text = Ref::steal(name_text ? PyObject_Str(field) : nullptr);
  if (!field_text) return nullptr;
  return PyErr_Format(PyExc_TypeError, msg::kReservedAlias, name_text.get(), keyword, field_text.get());
}

PyObject* missing_args_error(PyObject* cls, PyObject* names) noexcept {
  Ref name, word, text;
  if (message_parts(cls, names, name, word, text) < 0) return nullptr;
  return PyErr_Format(PyExc_TypeError, msg::kMissingArgs, name.get(), PyList_GET_SIZE(names), word.get(),
                      text.get());
}

int check_missing(PyObject* cls, PyObject* schema, PyObject* kwargs, bool topo) noexcept {
  if (!typing::schema::Schema::check(schema)) return raise_cast_error(schema, "Schema"), -1;
  Ref missing;
  {
    SharedHold h(typing::schema::schema_hold(schema), HoldPolicy::Internal);
    if (!h) return -1;
    missing = Ref::steal(typing::schema::missing_required_keys(schema, kwargs, topo));
  }
  if (!missing) return -1;
  if (PyList_GET_SIZE(missing.get()) == 0) return 0;
  return missing_args_error(cls, missing.get()), -1;
}

}  // namespace vn::symbolic::object::screening
