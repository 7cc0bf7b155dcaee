// SymList construction and binding: __init__ with its population roads
// (schemaless, pass-through, the fused typed construct and the general
// road), `use_value_spec` and the custom-typing hook `custom_apply`.
#include <utility>

#include "../../args.hpp"
#include "../../bind_claim.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../made_check.hpp"
#include "../../names.hpp"
#include "../../typing/field.hpp"
#include "../../typing/value_spec/base.hpp"
#include "../../typing/value_spec/classes.hpp"
#include "../../typing/value_spec/inline_check.hpp"
#include "../../typing/value_spec/leaf_probes.hpp"
#include "../../typing/value_spec/spec_probes.hpp"
#include "../../topology/keypath.hpp"
#include "../../write_back.hpp"
#include "../bind_claims.hpp"
#include "../bridge.hpp"
#include "../custom_apply.hpp"
#include "../formalize.hpp"
#include "../give_back.hpp"
#include "../init_path.hpp"
#include "../markers.hpp"
#include "../node_access.hpp"
#include "../take_in.hpp"
#include "places.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

namespace vs = typing::value_spec;

constexpr HoldPolicy kPolicy = HoldPolicy::Internal;

// Whether `spec` is an instance of the List value-spec class: 1 / 0 / -1.
int is_list_spec(PyObject* spec) noexcept {
  PyTypeObject* t = vs::list_type();
  return t ? PyObject_TypeCheck(spec, t) : -1;
}

// Appends one element (taken as it is).
int append_raw(PyObject* l, PyObject* value) noexcept { return PyList_Append(l, value); }

// Appends one formalized element, and reports where it stored it for the
// give-back of a call that took it (a list that held elements already
// keeps it when such a call fails). 0, or -1.
int append_node(PyObject* l, PyObject* value) noexcept { return adopt::append_stored(l, value); }

// Runs the core write at the end for an insertion marker; its update is dropped.
int write_marker(PyObject* l, PyObject* marker) noexcept {
  Ref update;
  return core_write(l, PyList_GET_SIZE(l), marker, update);
}

// Formalizes `value` at the next index and appends the result.
int append_formal(PyObject* l, PyObject* value) noexcept {
  Ref key = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(l)));
  Ref f = Ref::steal(key ? formalize(l, key.get(), value, nullptr, adopt::Place{}) : nullptr);
  return f ? append_node(l, f.get()) : -1;
}

int schemaless_one(PyObject* l, PyObject* element) noexcept {
  if (markers::is_primitive_type(element)) return append_raw(l, element);
  int marker = is_insertion(element);
  if (marker != 0) return marker < 0 ? -1 : write_marker(l, element);
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref eq = Ref::steal(PyObject_RichCompare(br->missing_value(), element, Py_EQ));
  int missing = eq ? PyObject_IsTrue(eq.get()) : -1;
  if (missing != 0) return missing < 0 ? -1 : 0;
  return append_formal(l, element);
}

// Calls `step(l, element)` for each element of `source`, in order.
template <class Step>
int each(PyObject* l, PyObject* source, Step step) noexcept {
  Ref it = Ref::steal(PyObject_GetIter(source));
  if (!it) return -1;
  while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
    if (step(l, element.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int pass_through(PyObject* l, PyObject* source, PyObject* spec) noexcept {
  Ref policy;
  if (adoption_policy(l, spec, policy) < 0) return -1;
  return each(l, source, [&policy](PyObject* list, PyObject* element) {
    if (markers::is_primitive_type(element)) return append_raw(list, element);
    Ref key = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(list)));
    Ref f = Ref::steal(key ? adopt_child(list, key.get(), element, nullptr, policy.get(), adopt::Place{}) : nullptr);
    return f ? append_node(list, f.get()) : -1;
  });
}

// What the fused construct reads of a List spec's engine.
struct ListShape {
  Ref element_spec;
  Ref foreign_field;    // an element field the inline read cannot answer for
  Ref validating;       // the native element field, when it has a validator
  bool auto_wrap = true;
  Py_ssize_t min_size = 0;
  std::optional<Py_ssize_t> max_size;
};

// 1 with `out` filled when the spec is a plain List, 0 to decline, -1.
int read_list_shape(PyObject* spec, ListShape& out) noexcept {
  vs::SpecObject* s = vs::as_spec(spec);
  SharedHold h(s->hold, kPolicy);
  if (!h) return -1;
  const vs::SpecEngine& e = s->engine;
  const vs::kind::List* k = e.kind.get_if<vs::kind::List>();
  if (e.frozen || e.transform || !k) return 0;
  // An element field with a validator (asked now, so one set after the
  // spec was built counts) runs it on every element, and the elements are
  // those of the value spec its apply applies: the field's own, which user
  // code may have replaced since the spec was built.
  PyObject* field = k->element_field.get();
  int validates = typing::field::native_has_validator(field);
  if (validates < 0) out.foreign_field = Ref::borrow(field);
  PyObject* field_spec = validates >= 0 ? typing::field::native_value_spec(field) : nullptr;
  if (validates > 0) out.validating = Ref::borrow(field);
  out.element_spec = Ref::borrow(field_spec ? field_spec : k->element_spec.get());
  out.auto_wrap = k->auto_wrap;
  out.min_size = k->min_size;
  out.max_size = k->max_size;
  return 1;
}

// How many elements from the start are exactly of class `type`.
VN_LOOP_LINE_ALIGNED Py_ssize_t leading_of_type(PyObject* list, PyTypeObject* type) noexcept {
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  Py_ssize_t n = PyList_GET_SIZE(list), i = 0;
  while (i < n && Py_TYPE(items[i]) == type) ++i;
  return i;
}

// The elements to store: each an exact instance of the element's leaf
// type, or an exact int or bool that a plain Float element spec turns into
// its float (`stored` is then a new list of the results; else `elements`).
// 1, 0 to decline (the general road gives its answer and its error), -1.
int settle_elements(const ListShape& shape, PyObject* elements, Ref& stored) noexcept {
  Ref leaf;
  if (vs::spec_exact_leaf_type(shape.element_spec.get(), leaf) < 0) return -1;
  if (!leaf) return 0;
  vs::InlineCheck bounds;
  int widens = leaf.get() == reinterpret_cast<PyObject*>(&PyFloat_Type)
                   ? vs::float_widening_of(shape.element_spec.get(), bounds)
                   : 0;
  if (widens < 0) return -1;
  stored = Ref::borrow(elements);
  // An element of the leaf type is a primitive when the leaf type is one of
  // the primitive classes; else it is asked. An int or bool is one.
  PyTypeObject* leaf_type = reinterpret_cast<PyTypeObject*>(leaf.get());
  bool leaf_primitive = markers::is_primitive_class(leaf_type);
  Py_ssize_t count = PyList_GET_SIZE(elements);
  for (Py_ssize_t i = leaf_primitive ? leading_of_type(elements, leaf_type) : 0; i < count; ++i) {
    PyObject* element = PyList_GET_ITEM(elements, i);
    if (Py_TYPE(element) == leaf_type) {
      if (leaf_primitive || markers::is_primitive_type(element)) continue;
      return 0;
    }
    if (!widens) return 0;
    Ref widened;
    int w = vs::widen_int(element, bounds, widened);
    if (w <= 0) return w;
    if (stored.get() == elements && !(stored = Ref::steal(PyList_GetSlice(elements, 0, count)))) return -1;
    PyList_SetItem(stored.get(), i, widened.release());
  }
  return 1;
}

// The child path of element `index` of the list (a ListIndex), for an error.
struct ListIndex {
  PyObject* list;
  Py_ssize_t index;
};
PyObject* build_element_path(const void* arg) noexcept {
  const ListIndex* at = static_cast<const ListIndex*>(arg);
  Ref path = Ref::steal(path_arg(at->list));
  Ref key = Ref::steal(path ? PyLong_FromSsize_t(at->index) : nullptr);
  if (!key) return nullptr;
  return topology::child_key_path(key.get(), path.get() == Py_None ? nullptr : path.get());
}

// Appends items [from, to) of the list `source`. 0, or -1.
int append_slice(PyObject* l, PyObject* source, Py_ssize_t from, Py_ssize_t to) noexcept {
  Ref part = Ref::steal(PyList_GetSlice(source, from, to));
  Py_ssize_t n = PyList_GET_SIZE(l);
  return part ? PyList_SetSlice(l, n, n, part.get()) : -1;
}

// The validating field's validator on each element to store, in order.
// When one refuses, the list holds what the general road leaves: the
// elements before it as stored, and, for a spec that wraps (whose apply
// runs over the whole list once it is filled), the given elements from it
// on. 0, or -1.
int validate_elements(PyObject* l, const ListShape& shape, PyObject* elements, PyObject* stored) noexcept {
  Py_ssize_t count = PyList_GET_SIZE(stored);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref element = Ref::borrow(PyList_GET_ITEM(stored, i));
    ListIndex at{l, i};
    if (typing::field::run_element_validator(shape.validating.get(), element.get(),
                                             typing::field::LazyPath{build_element_path, &at}) == 0)
      continue;
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    if (append_slice(l, stored, 0, i) < 0 || (shape.auto_wrap && append_slice(l, elements, i, count) < 0)) return -1;
    PyErr_SetRaisedException(failure.release());
    return -1;
  }
  return 0;
}

// The validators ran user code, which stored into the list being built
// (unbound yet): the elements made here go after what it stored, and the
// spec's apply over the whole list binds it, checking what that code
// stored and passing over the elements made here, which met their field
// already. 1, or -1.
[[gnu::cold, gnu::noinline]] int bind_over_stored(PyObject* l, PyObject* spec, PyObject* stored) noexcept {
  Py_ssize_t first = PyList_GET_SIZE(l);
  bool partial = false;
  {
    Hold h(hold_of(l), HoldMode::Light, kPolicy);
    if (!h) return -1;
    partial = state(l).node.allow_partial;
  }
  if (PyList_SetSlice(l, first, first, stored) < 0) return -1;
  made_check::Kept made;
  made.name(l, Ref(), Ref::borrow(stored), 0, first);
  return use_value_spec(l, spec, partial) < 0 ? -1 : 1;
}

// Stores `elements` and binds `spec` when every element is an exact
// instance of the element's leaf type (or an int a plain Float element
// turns into its float) within the size limits: 1 when done, 0 when
// declined (nothing written, no Python code run), -1. The element field's
// validator, when it has one, runs once on each element to store.
int fused_typed_construct(PyObject* l, PyObject* spec, PyObject* elements) noexcept {
  int is_list = is_list_spec(spec);
  if (is_list <= 0) return is_list;
  ListShape shape;
  int plain = read_list_shape(spec, shape);
  if (plain <= 0) return plain;
  int validates = shape.foreign_field ? typing::field::element_has_validator(shape.foreign_field.get()) : 0;
  if (validates != 0) return validates < 0 ? -1 : 0;
  Py_ssize_t count = PyList_GET_SIZE(elements);
  if (count < shape.min_size || (shape.max_size && count > *shape.max_size)) return 0;
  Ref stored;
  int settled = settle_elements(shape, elements, stored);
  if (settled <= 0) return settled;
  if (shape.validating) {
    if (validate_elements(l, shape, elements, stored.get()) < 0) return -1;
    // The list was empty when they began.
    if (PyList_GET_SIZE(l) != 0) return bind_over_stored(l, spec, stored.get());
  }
  Py_ssize_t n = PyList_GET_SIZE(l);
  if (PyList_SetSlice(l, n, n, stored.get()) < 0) return -1;
  Ref old;
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  old = std::exchange(state(l).value_spec, Ref::borrow(spec));
  return 1;
}

int general_one(PyObject* l, PyObject* element) noexcept {
  int marker = is_insertion(element);
  if (marker != 0) return marker < 0 ? -1 : write_marker(l, element);
  return append_formal(l, element);
}

// What the core write at the end stores of an element of the general road:
// an insertion marker's value (none for a marker equal to the missing
// value: 0), else the element. 1 with `out` set, 0, or -1.
int stored_of(PyObject* element, Ref& out) noexcept {
  int marker = is_insertion(element);
  if (marker <= 0) return marker < 0 ? -1 : (out = Ref::borrow(element), 1);
  int missing = is_missing_value(element);
  if (missing != 0) return missing < 0 ? -1 : 0;
  out = Ref::steal(get_attr(element, Name::value));
  return out ? 1 : -1;
}

int still_bound(PyObject* l, PyObject* spec, bool partial) noexcept {
  return take_in::still_bound(hold_of(l), state(l), spec, partial);
}

// One call's taking in: a list that was constructed before, initialised
// again with a plain spec (a native List spec with no transform of its
// own, not frozen), builds the elements that the construct's general road
// builds of the same input, one element at a time: each one is formalized
// as that road formalizes it, appended, and met by the spec's apply
// (`walk`) before the next one is looked at (a spec that does not wrap is
// bound from the start, so that its element field formalizes each element,
// and its apply checks them as made), so that a failure keeps the elements stored before the
// failing one and stores nothing of it or of those after it (the list's
// give-back returns the nodes they took). What it stores is added to
// `made`, which the spec's apply over the whole list then passes over
// (made_check.hpp). The spec is bound from the start and its claim held by
// the call: a binding changed under the call stops it with the
// mutation-conflict error.
struct Again {
  PyObject* l;
  PyObject* spec;
  bool partial;  // the call's flag
  Ref field;     // what an element is formalized by: none when the spec wraps
  Ref made;
  take_in::EntryApply walk;  // begun when the spec wraps

  // `wrap`: the list's own; its partial flag is the call's. 0, or -1.
  int begin(bool wrap) noexcept {
    int auto_wrap = spec_auto_wrap(spec);
    if (auto_wrap < 0 || (!auto_wrap && spec_element(spec, field) < 0)) return -1;
    made = Ref::steal(PyList_New(0));
    if (!made) return -1;
    if (field) return 0;
    Ref path;
    return read_path(l, path) == 0 ? walk.begin(l, spec, wrap, partial, path.get()) : -1;
  }

  // Where the list holds `f`, which the call appended at `at`: there, or
  // wherever code the call ran moved it (by identity); -1 when it holds it
  // no more. Runs no Python code.
  Py_ssize_t place_of(PyObject* f, Py_ssize_t at) const noexcept {
    if (at < PyList_GET_SIZE(l) && PyList_GET_ITEM(l, at) == f) return at;
    for (Py_ssize_t i = PyList_GET_SIZE(l) - 1; i >= 0; --i) {
      if (PyList_GET_ITEM(l, i) == f) return i;
    }
    return -1;
  }

  // The element `f` appended at `at`, which the walk failed on, taken out
  // again: -1, the pending error kept. Once out, the list holds it nowhere
  // (`taking`, the element's give-back, is told so, and finds it without
  // reading the list).
  int drop(PyObject* f, Py_ssize_t at, adopt::GiveBack& taking) noexcept {
    PyObject* failure = PyErr_GetRaisedException();
    Py_ssize_t i = place_of(f, at);
    if (i < 0 || PyList_SetSlice(l, i, i + 1, nullptr) == 0) {
      taking.not_stored(f);
    } else {
      PyErr_WriteUnraisable(l);
    }
    PyErr_SetRaisedException(failure);
    return -1;
  }

  // Formalizes `value` at the end of the list and appends it: `at` gets
  // its position (code the formalization ran may have grown the list).
  int append_formalized(PyObject* value, Ref& f, Py_ssize_t& at) noexcept {
    Ref key = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(l)));
    f = Ref::steal(key ? formalize_as(l, field.get(), key.get(), value, nullptr, adopt::Place{}) : nullptr);
    if (!f || still_bound(l, spec, partial) < 0 || append_node(l, f.get()) < 0) return -1;
    at = PyList_GET_SIZE(l) - 1;
    return 0;
  }

  // Each element made is named by identity, not by the position it was
  // read at: code the walk ran may have moved the list, and what it moved
  // to that position was not made here. The one that fails is the one
  // taken out. The element is taken in under a give-back of its own, which
  // settles what it lent once it is stored (a node the caller keeps that a
  // copy the field made would move): a refused loan takes the element out
  // again, and the caller's nodes go back as they were.
  int element(PyObject* element) noexcept {
    adopt::GiveBack taking(l, adopt::kListStorage, adopt::Keeping::None);
    Ref value, f;
    int stored = stored_of(element, value);
    if (stored <= 0) return stored;
    Py_ssize_t at = 0;
    if (append_formalized(value.get(), f, at) < 0) return -1;
    if (!field) {
      Ref key = Ref::steal(PyLong_FromSsize_t(at)), left;
      if (!key || walk.entry(key.get(), &left) < 0) return drop(f.get(), at, taking);
      // The walk wrote its result back at `at` (completed by the list's
      // own write), or left the element as it was appended. What it
      // replaced is let go before the give-back judges it: the result
      // borrows its nodes, and the call keeping it would count as another
      // holder.
      if (left && left.get() != f.get() && at < PyList_GET_SIZE(l)) f = Ref::borrow(PyList_GET_ITEM(l, at));
    }
    if (taking.commit() < 0) return drop(f.get(), at, taking);
    if (PyList_Append(made.get(), f.get()) < 0) return -1;
    // What the step holds goes before the settling judges what it built.
    value.reset();
    f.reset();
    return taking.end_ok();
  }

  int run(PyObject* elements) noexcept {
    take_in::Running running(l);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i) {
      if (element(PyList_GET_ITEM(elements, i)) < 0) return -1;
    }
    return 0;
  }
};

// The schemaful road over the whole source taken first (a list): 1 when
// the fused construct bound the spec, 0, or -1.
// The fused construct binds the spec over the elements it stores: a list
// initialised again with a plain spec (`again`) takes its elements in one
// by one, and any other that holds elements already is left to the general
// road, whose apply covers every element.
int schemaful(PyObject* l, PyObject* elements, PyObject* spec, Again* again) noexcept {
  if (again) return again->run(elements);
  int fused = PyList_GET_SIZE(l) == 0 ? fused_typed_construct(l, spec, elements) : 0;
  if (fused != 0) return fused;
  Py_ssize_t count = PyList_GET_SIZE(elements);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (general_one(l, PyList_GET_ITEM(elements, i)) < 0) return -1;
  }
  return 0;
}

// A construct into a list that holds elements already (`__init__` again)
// appends after them: the resulting length is held to the spec's maximum
// size before anything is stored, with the message of `extend`. 0, or -1.
int hold_max_size(PyObject* l, PyObject* spec, Py_ssize_t count) noexcept {
  Ref field;
  std::optional<int64_t> max;
  if (spec_element(spec, field) < 0 || max_size_of(field.get(), max) < 0) return -1;
  long long total = static_cast<long long>(PyList_GET_SIZE(l)) + count;
  if (max && total > *max) return PyErr_Format(PyExc_ValueError, msg::kListExtendMaxSize, total, *max), -1;
  return 0;
}

struct InitArgs {
  PyObject* items;
  PyObject* value_spec;
  PyObject* wrap;
  PyObject* assign;
  PyObject* onchange_callback;
  PyObject* allow_partial;
  PyObject* accessor_writable;
  PyObject* sealed;
  PyObject* pass_through;
  PyObject* root_path;
};
constexpr Arg<InitArgs> kInitArgs[] = {
    {{"items", false, "None", true}, &InitArgs::items},
    {{"value_spec", false, "None", true}, &InitArgs::value_spec},
    {{"wrap", false, "True"}, &InitArgs::wrap},
    {{"assign", false, "None"}, &InitArgs::assign},
    {{"onchange_callback", false, "None", true}, &InitArgs::onchange_callback},
    {{"allow_partial", false, "False"}, &InitArgs::allow_partial},
    {{"accessor_writable", false, "True"}, &InitArgs::accessor_writable},
    {{"sealed", false, "False"}, &InitArgs::sealed},
    {{"pass_through", false, "False"}, &InitArgs::pass_through},
    {{"root_path", false, "None", true}, &InitArgs::root_path},
};
constexpr Entry<InitArgs> kInit{"SymList.__init__", kInitArgs, 1};

// The converted flags of __init__.
struct InitFlags {
  bool wrap = true, allow_partial = false, accessor_writable = true, sealed = false, pass_through = false;
  PyObject* assign = nullptr;  // a str, or null
};

bool convert(InitArgs& a, InitFlags& f) noexcept {
  if (!opt_bool_arg("wrap", a.wrap, &f.wrap) || !opt_bool_arg("allow_partial", a.allow_partial, &f.allow_partial) ||
      !opt_bool_arg("accessor_writable", a.accessor_writable, &f.accessor_writable) ||
      !opt_bool_arg("sealed", a.sealed, &f.sealed) || !opt_bool_arg("pass_through", a.pass_through, &f.pass_through)) {
    return false;
  }
  if (a.assign && a.assign != Py_None) {
    if (!PyUnicode_Check(a.assign)) return raise_arg_cast_error("assign", a.assign, "str"), false;
    f.assign = a.assign;
  }
  return true;
}

// Step 3 of __init__: the node reset and the native fields, under one hold.
// A spec that does not wrap is bound up front, and its elements formalized
// against its element field: `change` keeps that binding to check once the
// list is built. A list initialised again with a spec (`again`) holds the
// claim of its binding from the start (`change`), bound up front to a plain
// spec (`plain`). `same_spec` tells whether the list was bound to `spec`
// with its claim settled, by more than a pass-through construct: what it
// holds is what that spec's field made.
int reset_fields(PyObject* l, PyObject* path, PyObject* spec, const InitFlags& f, bind_claim::Change& change,
                 bool& same_spec, bool again, bool plain) noexcept {
  int auto_wrap = spec_auto_wrap(spec);
  if (auto_wrap < 0) return -1;
  Released gone;
  Ref old_spec, old_callback, old_assign;
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  SymListState& s = state(l);
  same_spec = spec && s.value_spec.get() == spec &&
              bind_claim::holds_made(s.node.claim_owner.load(std::memory_order_acquire),
                                     s.node.claim_stamp.load(std::memory_order_acquire));
  bool bound = spec && (!auto_wrap || plain);
  if (bound || again) {
    // Bound for the elements the spec's element field formalizes, what the
    // list holds is what the spec made; bound for its apply to meet them,
    // the list awaits that apply's check.
    bool awaits = bound && auto_wrap;
    if (bind_claim::record(change, s.value_spec.get(), s.node.allow_partial, s.node.claim(), awaits) < 0) return -1;
    change.as_made = bound;
    change.must_check = !auto_wrap;
  } else if (bind_claim::forget(s.node.claim()) < 0) {
    return -1;
  }
  gone = s.node.reset_for_construct(Ref::borrow(path), f.allow_partial, true, false);
  old_spec = std::exchange(s.value_spec, Ref::borrow(bound ? spec : nullptr));
  old_callback = std::move(s.onchange_callback);
  s.wrap = f.wrap;
  old_assign = std::exchange(s.assign, Ref::borrow(f.assign));
  return 0;
}

// Stores one native reference under an exclusive hold.
int store_ref(PyObject* l, Ref SymListState::*field, PyObject* v) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  old = std::exchange(state(l).*field, Ref::borrow(v));
  return 0;
}

// Binds `spec` without applying it (a pass-through construct): what the
// list holds never met it.
int store_spec(PyObject* l, PyObject* spec) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h || bind_claim::forget(state(l).node.claim(), bind_claim::kAsGiven) < 0) return -1;
  old = std::exchange(state(l).value_spec, Ref::borrow(spec));
  return 0;
}

int store_origin(PyObject* l) noexcept {
  Ref origin;
  if (default_origin(origin) < 0) return -1;
  if (!origin) return 0;
  Ref old;
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  old = std::exchange(state(l).node.sym_origin, std::move(origin));
  return 0;
}

// Step 5: 1 when the fused construct bound the spec, 0, or -1. `again`: as
// for `schemaful`.
int populate(PyObject* l, PyObject* items, PyObject* spec, bool through, Again* again) noexcept {
  if (!items) return 0;
  int truth = PyObject_IsTrue(items);
  if (truth <= 0) return truth;
  Ref source = Ref::steal(check(items) ? sym_values(items) : Py_NewRef(items));
  if (!source) return -1;
  if (!spec) return each(l, source.get(), schemaless_one);
  bool held = PyList_GET_SIZE(l) > 0;
  if (through && !held) return pass_through(l, source.get(), spec);
  // The schemaful road takes the whole source first, and so does a
  // construct that appends after elements already held.
  Ref elements = Ref::steal(PySequence_List(source.get()));
  if (!elements || (held && hold_max_size(l, spec, PyList_GET_SIZE(elements.get())) < 0)) return -1;
  if (through) return pass_through(l, elements.get(), spec);
  return schemaful(l, elements.get(), spec, again);
}

// Whether the list is built from nothing: it has no path yet, which a list
// initialised again has, and no elements (one that `__new__` left blank and
// that was written to since is initialised again). 1 / 0, or -1.
int fresh(PyObject* l) noexcept {
  Hold h(hold_of(l), HoldMode::Light, kPolicy);
  if (!h) return -1;
  return !state(l).node.topo_path && PyList_GET_SIZE(l) == 0;
}

int store_path(PyObject* l, PyObject* path) noexcept {
  return NodeAccess<SymListState, state, hold_of>::store_node_ref(l, &SymNode::topo_path, path, true);
}

constexpr init_path::Mover kMover{update_children_paths, store_path};

// The elements a list initialised again with the spec it was bound to
// holds, when that very spec made them (`same_spec`): its apply checks them
// as made (made_check.hpp), so that their fields' user code does not run on
// them again (the new ones are appended after). `out` stays empty when
// there are none. 0, or -1.
[[gnu::cold, gnu::noinline]] int kept_elements(PyObject* l, bool same_spec, const InitFlags& f, Ref& out) noexcept {
  if (!same_spec || f.pass_through || PyList_GET_SIZE(l) == 0) return 0;
  out = Ref::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
  return out ? 0 : -1;
}

// Whether a list constructed before (`is_fresh` false) is initialised
// again with a spec (1, 2 for a plain spec, which takes its elements in one
// by one: see `Again`) or not (0), or -1.
int again_with(PyObject* spec, const InitFlags& f, bool is_fresh) noexcept {
  if (is_fresh || !spec || f.pass_through) return 0;
  int plain = typing::value_spec::is_container_candidate(spec);
  return plain < 0 ? -1 : 1 + plain;
}

// The spec's apply at the end, over the whole list: it binds the spec
// anew, or, bound already, checks what the list holds. For a list
// initialised again, it runs over the binding the call set (else the
// mutation-conflict error).
int bind_at_end(PyObject* l, PyObject* spec, const InitFlags& f, bool again) noexcept {
  if (again && still_bound(l, spec, f.allow_partial) < 0) return -1;
  return use_value_spec(l, spec, f.allow_partial);
}

// Steps 5 and 6: the population (`again`: the taking in of a list
// initialised again with a plain spec), the elements named for the spec's
// apply (those `before` the list kept from before, from position 0, and
// those it took in, from `held`), then that apply at the end. 0, or -1.
[[gnu::always_inline]] inline int fill_and_bind(PyObject* self, InitArgs& a, const InitFlags& f, Py_ssize_t held, Ref& before, Again* again) {
  int fused = populate(self, a.items, a.value_spec, f.pass_through, again);
  if (fused < 0) return -1;
  made_check::Kept kept;
  Ref made = again ? std::move(again->made) : Ref();
  if (before || made) kept.name(self, std::move(before), std::move(made), 0, held);
  if (!a.value_spec) return 0;
  if (f.pass_through) return store_spec(self, a.value_spec);
  return fused ? 0 : bind_at_end(self, a.value_spec, f, again != nullptr);
}

// The same for a list initialised again with a plain spec.
[[gnu::cold, gnu::noinline]] int fill_again(PyObject* self, InitArgs& a, const InitFlags& f, Py_ssize_t held,
                                            Ref& before) {
  Again again{self, a.value_spec, f.allow_partial, Ref(), Ref(), take_in::EntryApply()};
  if (again.begin(f.wrap) < 0) return -1;
  return fill_and_bind(self, a, f, held, before, &again);
}

// The arguments refused before anything changes: a value spec that is no
// List spec, true items that cannot be iterated. 0, or -1.
int refuse_arguments(const InitArgs& a) noexcept {
  if (a.value_spec) {
    int is_list = is_list_spec(a.value_spec);
    if (is_list <= 0) return is_list < 0 ? -1 : (PyErr_Format(PyExc_TypeError, msg::kListSpecArg, a.value_spec), -1);
  }
  if (!a.items || Py_TYPE(a.items)->tp_iter || PySequence_Check(a.items)) return 0;
  // A false value stores nothing (see `populate`); any other raises the
  // interpreter's own error.
  int truth = PyObject_IsTrue(a.items);
  if (truth <= 0) return truth;
  Ref it = Ref::steal(PyObject_GetIter(a.items));
  return it ? 0 : -1;
}

// `again` gets what `again_with` tells, `partial` the call's flag.
int build(PyObject* self, InitArgs& a, bind_claim::Change& change, bool is_fresh, int& again, bool& partial) {
  InitFlags f;
  if (!convert(a, f) || check_storage(self) < 0 || refuse_arguments(a) < 0) return -1;
  PyObject* path = a.root_path;
  if (!path) {
    const ContainerBridge* br = container_bridge();
    if (!br) return -1;
    path = br->empty_key_path();
  }
  // Initialised again, the list moves to its new path, its elements first.
  Ref moved;  // the path the list leaves, when it had another
  // A list whose path field is unset (`__new__`) holding elements moves too.
  bool holds = PyList_GET_SIZE(self) > 0;
  if ((!is_fresh || holds) && init_path::path_before(hold_of(self), state(self).node, path, holds, moved) < 0) {
    return -1;
  }
  if (moved && init_path::move(self, moved.get(), path, kMover) < 0) return -1;
  partial = f.allow_partial;
  again = again_with(a.value_spec, f, is_fresh);
  if (again < 0) return -1;
  bool same_spec = false;
  if (reset_fields(self, path, a.value_spec, f, change, same_spec, again > 0, again == 2) < 0 ||
      store_origin(self) < 0)
    return -1;
  Py_ssize_t held = PyList_GET_SIZE(self);
  Ref before;
  // The test first: the call of a cold function tells the compiler that what follows it is cold.
  if (same_spec && kept_elements(self, same_spec, f, before) < 0) return -1;
  if (again == 2) [[unlikely]] {
    if (fill_again(self, a, f, held, before) < 0) return -1;
  } else if (fill_and_bind(self, a, f, held, before, nullptr) < 0) {
    return -1;
  }
  if (store_ref(self, &SymListState::onchange_callback, a.onchange_callback) < 0) return -1;
  if (!f.accessor_writable) {
    ExclusiveHold h(hold_of(self), kPolicy);
    if (!h) return -1;
    state(self).node.accessor_writable = false;
  }
  return f.sealed ? seal(self, true) : 0;
}

// A failed __init__ again: see `take_in::leave_unbound`. -1.
[[gnu::cold, gnu::noinline]] int fail_again(PyObject* l, bool partial, bind_claim::Change& change) noexcept {
  take_in::leave_unbound(hold_of(l), state(l), partial, change);
  return -1;
}

int run_init(PyObject* self, InitArgs& a) {
  int is_fresh = fresh(self);
  if (is_fresh < 0) return -1;
  // A construct that fails, its binding's check included, keeps none of
  // the nodes it took into a list it builds (inside a call that notes what
  // it takes, the list is a container that call made); a list initialised
  // again keeps the elements it stored, nodes included.
  adopt::GiveBack give_back(self, adopt::kListStorage, is_fresh ? adopt::Keeping::None : adopt::Keeping::Stored,
                            is_fresh && adopt::noting());
  bind_claim::Change change(self);
  change.by_init = true;
  int again = 0;
  bool partial = false;
  int built = build(self, a, change, is_fresh, again, partial);
  // Initialised again, the list settles what the call lent under its claim.
  if (again > 0 && (built < 0 || give_back.commit() < 0)) return fail_again(self, partial, change);
  if (bind_claim::finish(change, built == 0) < 0) return -1;
  if (again == 0 && give_back.commit() < 0) return -1;
  return give_back.end_ok();
}

// --- binding ---

// Raises `type` with the list's path-prefixed `text` (taken over): always -1.
int raise_on_list(PyObject* l, PyObject* type, PyObject* text) noexcept {
  Ref t = Ref::steal(text);
  Ref message = Ref::steal(t ? error_message(l, t.get()) : nullptr);
  if (message) PyErr_SetObject(type, message.get());
  return -1;
}

// The child transform the spec's apply passes on: None unless wrapping;
// `partial` gets the list's own flag, which it is made for.
PyObject* child_transform(PyObject* l, bool& partial) noexcept {
  bool wrap;
  {
    SharedHold h(hold_of(l), kPolicy);
    if (!h) return nullptr;
    wrap = state(l).wrap;
    partial = state(l).node.allow_partial;
  }
  if (!wrap) return Py_NewRef(Py_None);
  const ContainerBridge* br = container_bridge();
  return br ? PyObject_CallOneArg(br->symbolic_transform_fn(), partial ? Py_True : Py_False) : nullptr;
}

// Stores the partial flag. `made`: `spec` is the very spec bound, over
// what it made.
int store_partial(PyObject* l, PyObject* spec, bool allow_partial, bind_claim::Change& change, bool& made) noexcept {
  ExclusiveHold h(hold_of(l), kPolicy);
  if (!h) return -1;
  SymListState& s = state(l);
  made = s.value_spec.get() == spec && bind_claim::holds_made(s.node.claim_owner.load(std::memory_order_acquire),
                                                              s.node.claim_stamp.load(std::memory_order_acquire));
  if (s.node.allow_partial != allow_partial &&
      bind_claim::record(change, s.value_spec.get(), s.node.allow_partial, s.node.claim(), !allow_partial) < 0) {
    return -1;
  }
  s.node.allow_partial = allow_partial;
  return 0;
}

// The spec's apply with the child transform the list's own write uses;
// over what the spec made (`made`: the flag changed, or a flag scope forced
// to the other flag), it runs as the check of a made value: only the flag
// changes.
int apply_spec(PyObject* l, PyObject* spec, bool made) noexcept {
  bool made_for = false;
  Ref transform = Ref::steal(child_transform(l, made_for));
  if (!transform) return -1;
  int partial = accepts_partial(l);
  if (partial < 0) return -1;
  Ref root = Ref::steal(path_arg(l));
  if (!root) return -1;
  PyObject* kwnames = names_tuple<Name::allow_partial, Name::child_transform, Name::root_path>();
  PyObject* name = interned(Name::apply);
  if (!kwnames || !name) return -1;
  PyObject* args[] = {spec, l, partial ? Py_True : Py_False, transform.get(), root.get()};
  write_back::OwnTransform own(transform.get(), made_for);
  write_back::OwnBinding binding(l);
  made_check::MadeApply check(made, spec);
  Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  return r ? 0 : -1;
}

// --- custom_apply ---

// The bound spec, read where no operation of another thread holds the
// binding's claim (else the mutation-conflict error): 0, or -1.
int read_claimed_spec(PyObject* l, Ref& out) noexcept {
  SharedHold h(hold_of(l), kPolicy);
  if (!h || bind_claim::vet(state(l).node.claim_owner) < 0) return -1;
  out = Ref::borrow(state(l).value_spec.get());
  return 0;
}

using Hook = CustomApply<SymListState, state, hold_of, vs::list_type, msg::kListIncompatibleSpec>;
constexpr Entry<CustomApplyArgs> kCustomApply{"SymList.custom_apply", kCustomApplyArgs, 4};

struct UseSpecArgs {
  PyObject* value_spec;
  PyObject* allow_partial;
};
constexpr Arg<UseSpecArgs> kUseSpecArgs[] = {{{"value_spec", true}, &UseSpecArgs::value_spec},
                                             {{"allow_partial", false, "False"}, &UseSpecArgs::allow_partial}};
constexpr Entry<UseSpecArgs> kUseSpec{"SymList.use_value_spec", kUseSpecArgs, 2};

PyObject* use_value_spec_entry(PyObject* self, UseSpecArgs& a) {
  bool partial = false;
  if (!opt_bool_arg("allow_partial", a.allow_partial, &partial)) return nullptr;
  if (use_value_spec(self, a.value_spec, partial) < 0) return nullptr;
  return Py_NewRef(self);
}

PyMethodDef kMethods[] = {
    method_def<UseSpecArgs, kUseSpec, use_value_spec_entry>(
        "use_value_spec", 0, "$self", "Bind a List value spec (None unbinds) and validate the list against it."),
    method_def<CustomApplyArgs, kCustomApply, Hook::run>(
        "custom_apply", 0, "$self", "Bind a List value spec on first apply; returns (proceed, self)."),
};

}  // namespace

std::span<const PyMethodDef> construct_methods() noexcept { return kMethods; }

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
  InitArgs a{};
  if (!kInit.bind_tuple(args, kwargs, a)) return -1;
  Py_ssize_t from = PyList_GET_SIZE(self);
  int done = run_init(self, a);
  // A construct appends without counting places (places.hpp): a list
  // initialised again keeps its counts of the elements before.
  if (done == 0) {
    list_places::appended(self, from);
  } else {
    list_places::forget(self);
  }
  return done;
}

int use_value_spec(PyObject* l, PyObject* spec, bool allow_partial) noexcept {
  if (take_in::refuse_rebinding(l) < 0) return -1;
  if (spec == Py_None) {
    Ref old;
    ExclusiveHold h(hold_of(l), kPolicy);
    if (!h || bind_claim::forget(state(l).node.claim()) < 0) return -1;
    old = std::move(state(l).value_spec);
    state(l).node.accessor_writable = true;
    return 0;
  }
  int is_list = is_list_spec(spec);
  if (is_list < 0) return -1;
  if (!is_list) return raise_on_list(l, PyExc_ValueError, PyUnicode_FromFormat(msg::kListSpecKind, spec));
  Ref bound;
  if (read_claimed_spec(l, bound) < 0) return -1;
  if (bound) {
    Ref ne = Ref::steal(PyObject_RichCompare(bound.get(), spec, Py_NE));
    int differs = ne ? PyObject_IsTrue(ne.get()) : -1;
    if (differs < 0) return -1;
    if (differs) {
      return raise_on_list(l, PyExc_RuntimeError, PyUnicode_FromFormat(msg::kListBoundElsewhere, bound.get(), spec));
    }
  }
  // A changed flag is this call's to check, or to put back when it fails.
  bind_claim::Change change(l);
  bool made = false;
  if (store_partial(l, spec, allow_partial, change, made) < 0) return -1;
  return bind_claim::finish(change, apply_spec(l, spec, made) == 0);
}

}  // namespace vn::symbolic::sym_list
