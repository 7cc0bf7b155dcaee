// The operations adoption's callers share: assign policies, the enable
// tests, the detach of a replaced child, native child state, the shared-hold
// refusal and the removal of a phantom path.
#include "adopt.hpp"

#include <utility>

#include "../errors.hpp"
#include "../names.hpp"
#include "../topology/keypath.hpp"
#include "../typing/field.hpp"
#include "../typing/value_spec/schema_link.hpp"
#include "bridge.hpp"
#include "give_back.hpp"
#include "markers.hpp"
#include "repath_guard.hpp"

namespace vn::symbolic::adopt {

namespace {

// A key path is empty: a native one at depth 0, None, or anything falsy.
int path_is_empty(PyObject* path) noexcept {
  if (path == Py_None) return 1;
  if (topology::KeyPath::check(path)) return topology::KeyPath::cast(path)->depth() == 0;
  int truth = PyObject_IsTrue(path);
  return truth < 0 ? -1 : !truth;
}

int read_or_none(PyObject* value, Name n, const Ref* native, Ref& out) noexcept {
  if (native) {
    out = Ref::borrow(native->get() ? native->get() : Py_None);
    return 0;
  }
  out = Ref::steal(get_attr(value, n));
  return out ? 0 : -1;
}

// Whether `path` is the child path of `key` under `parent`: natively for
// key paths, else by Python equality. 1 / 0, or -1.
int is_child_path(PyObject* path, PyObject* key, PyObject* parent) noexcept {
  switch (topology::is_child_key_path(path, key, parent)) {
    case topology::PathEq::Error: return -1;
    case topology::PathEq::Equal: return 1;
    case topology::PathEq::Unequal: return 0;
    default: break;
  }
  Ref child = Ref::steal(topology::child_key_path(key, parent == Py_None ? nullptr : parent));
  Ref eq = Ref::steal(child ? PyObject_RichCompare(path, child.get(), Py_EQ) : nullptr);
  return eq ? PyObject_IsTrue(eq.get()) : -1;
}

// The key path of `node`: natively for a symbolic dict, list or object,
// else its `_topo_path`. 0 with `out` set (empty or None for none), or -1.
int path_of(PyObject* node, Ref& out) noexcept {
  ChildState st;
  int native = native_child_state(node, st);
  if (native != 0) return native < 0 ? -1 : (out = std::move(st.path), 0);
  native = object_native_path(node, out);
  if (native != 0) return native < 0 ? -1 : 0;
  out = Ref::steal(get_attr(node, Name::_topo_path));
  return out ? 0 : -1;
}

// Reads a tree state of `node` through `read` into `out`: 0, 1 when the
// node has none to tell (an AttributeError, cleared), or -1.
int read_state(int (*read)(PyObject*, Ref&) noexcept, PyObject* node, Ref& out) noexcept {
  if (read(node, out) == 0) return 0;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 1;
}

// Reads a tree state of `node` through `read` to put it back: None for
// none, empty for one the node cannot tell. 0, or -1.
int read_to_put_back(int (*read)(PyObject*, Ref&) noexcept, PyObject* node, Ref& out) noexcept {
  int unknown = read_state(read, node, out);
  if (unknown < 0) return -1;
  if (!unknown && !out) out = Ref::borrow(Py_None);
  return 0;
}

// Whether the path of `old` (read into `path`) names the vacated key (or
// position); a node that cannot tell its path counts as standing there.
// 1 / 0, or -1.
int names_place(PyObject* old, const Vacated& v, Ref& path) noexcept {
  int unknown = read_state(path_of, old, path);
  if (unknown != 0) return unknown;
  if (!path || path.get() == Py_None) return 0;
  if (v.key) {
    int named = is_child_path(path.get(), v.key, v.path);
    if (named != 0 || v.position < 0) return named;
  }
  Ref position = Ref::steal(PyLong_FromSsize_t(v.position));
  return position ? is_child_path(path.get(), position.get(), v.path) : -1;
}

// Whether `storage` (a dict or a list) holds `value` under the key the
// path `path` names below the container's path. 1 / 0, or -1.
int held_where_named(PyObject* storage, PyObject* path, PyObject* container_path, PyObject* value) noexcept {
  Ref key;
  switch (topology::child_key_of(path, container_path, key)) {
    case topology::PathEq::Error: return -1;
    case topology::PathEq::Equal: break;
    default: return 0;
  }
  if (PyList_Check(storage)) return holds_at_index(storage, key.get(), value);
  return PyUnicode_Check(key.get()) || PyLong_Check(key.get()) ? holds_at_key(storage, key.get(), value) : 0;
}

// Whether `storage` (a dict or a list) holds `value` anywhere, compared by
// identity; a symbolic list that counts its places answers from the count.
// Runs no Python code. 1 / 0.
int held_anywhere(PyObject* storage, PyObject* value) noexcept {
  if (PyList_Check(storage)) {
    int counted = list_counted_holds(storage, value);
    if (counted >= 0) return counted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(storage); ++i) {
      if (PyList_GET_ITEM(storage, i) == value) return 1;
    }
    return 0;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *x;
  while (PyDict_Next(storage, &pos, &k, &x)) {
    if (x == value) return 1;
  }
  return 0;
}

// For a container that may hold a node at more than one place: whether its
// child `old` leaves with the write. 1 / 0, or -1.
int leaves_sharing(PyObject* old, const Vacated& v) noexcept {
  Ref path;
  int named = names_place(old, v, path);
  if (named != 0) return named;
  // Its path names another place: held there, it stays; else only a search
  // of the storage tells.
  if (path && path.get() != Py_None) {
    int there = held_where_named(v.storage, path.get(), v.path, old);
    if (there != 0) return there < 0 ? -1 : 0;
  }
  return !held_anywhere(v.storage, old);
}

// `schema.get_field(key)`, straight to the native lookup for the native class.
PyObject* schema_field(PyObject* schema, PyObject* key) noexcept {
  if (typing::schema::is_exact_schema(schema)) return typing::schema::get_field_exact_schema(schema, key);
  return call_method(schema, Name::get_field, key);
}

}  // namespace

int field_policy(PyObject* field, Ref& out) noexcept {
  out.reset();
  if (field == Py_None) return 0;
  Ref policy = Ref::steal(typing::field::is_field(field) ? typing::field::assign_of(field)
                                                         : get_attr(field, Name::assign));
  if (!policy) return -1;
  if (policy.get() == Py_None) return 0;
  if (!PyUnicode_Check(policy.get())) return raise_cast_error(policy.get(), "str"), -1;
  out = std::move(policy);
  return 0;
}

int current_parent(PyObject* value, const ChildState* native, Ref& out) noexcept {
  return read_or_none(value, Name::_topo_parent, native ? &native->parent : nullptr, out);
}

int current_path(PyObject* value, const ChildState* native, Ref& out) noexcept {
  return read_or_none(value, Name::_topo_path, native ? &native->path : nullptr, out);
}

int field_assign(PyObject* schema, PyObject* key, PyObject* container_assign, Ref& out) noexcept {
  out = Ref::borrow(container_assign);
  if (!schema) return 0;
  Ref field = Ref::steal(schema_field(schema, key));
  if (!field) return -1;
  Ref policy;
  if (field_policy(field.get(), policy) < 0) return -1;
  if (policy) out = std::move(policy);
  return 0;
}

int class_field_assign(PyObject* instance, PyObject* name, Ref& out) noexcept {
  out.reset();
  Ref schema;
  if (type_has_attr(instance, Name::dunder_schema, &schema) < 0) return -1;
  if (!schema || schema.get() == Py_None) return 0;
  Ref field = Ref::steal(schema_field(schema.get(), name));
  if (!field) return -1;
  return field_policy(field.get(), out);
}

int holds_at_key(PyObject* storage, PyObject* key, PyObject* value) noexcept {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(storage, key, &found);
  bool same = found == value;
  Py_XDECREF(found);
  return r < 0 ? -1 : same;
}

int holds_at_index(PyObject* storage, PyObject* key, PyObject* value) noexcept {
  if (!PyLong_Check(key)) return 0;
  long long i = PyLong_AsLongLong(key);
  if (i == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
  Py_ssize_t n = PyList_GET_SIZE(storage);
  long long p = i < 0 ? i + n : i;
  if (p < 0 || p >= n) return 0;
  Ref element = Ref::steal(PyList_GetItemRef(storage, static_cast<Py_ssize_t>(p)));
  return element ? element.get() == value : -1;
}

int native_child_state(PyObject* value, ChildState& out) noexcept {
  // A symbolic container is a dict or a list: the class flags answer for
  // any other value (an object node, for one) without a walk of its bases.
  if (PyDict_Check(value)) return dict_child_state(value, out);
  return PyList_Check(value) ? list_child_state(value, out) : 0;
}

int child_enable_topo(PyObject* value) noexcept {
  ChildState st = ChildState::without_path();
  int r = native_child_state(value, st);
  if (r != 0) return r < 0 ? -1 : st.enable_topo;
  Ref flag = Ref::steal(get_attr(value, Name::enable_topo));
  if (!flag) return -1;
  if (!PyBool_Check(flag.get())) return raise_cast_error(flag.get(), "bool"), -1;
  return flag.get() == Py_True;
}

int needs_parenting(PyObject* value) noexcept {
  int aware = markers::is_topology_aware(value);
  if (aware <= 0) return aware;
  int sym = markers::is_symbolic(value);
  if (sym <= 0) return sym < 0 ? -1 : 1;
  return child_enable_topo(value);
}

int leaves_with(PyObject* old, const Vacated& v) noexcept {
  Ref parent;
  int unknown = read_state(parent_of, old, parent);
  if (unknown != 0) return unknown;
  return leaves_from(old, v, parent.get());
}

int leaves_from(PyObject* old, const Vacated& v, PyObject* parent) noexcept {
  if (!parent || parent == Py_None) return 1;
  if (parent != v.parent) return 0;
  // A container that never shared held its child at one place: the one
  // vacated; and so did one that shared, for a node no store ever shared.
  if (!v.shares) return 1;
  const SymNode* node = native_node(old);
  return node && !node->was_kept_shared() ? 1 : leaves_sharing(old, v);
}

int detach_old_child(PyObject* old, const Vacated& v) noexcept {
  int aware = markers::is_topology_aware(old);
  if (aware <= 0) return aware;
  int enabled = markers::child_enable_topo(old);
  if (enabled <= 0) return enabled;
  // The place to put back when a change fails; its parent tells whether
  // the child leaves (one that cannot tell its parent leaves).
  TreePlace before;
  if (read_place(old, before) < 0) return -1;
  int leaves = before.parent ? leaves_from(old, v, before.parent.get()) : 1;
  if (leaves <= 0) return leaves;
  note_vacated(old, v);
  // What may fail before the first change.
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref empty = Ref::steal(PyObject_CallNoArgs(br->keypath_cls()));
  if (!empty) return -1;
  Ref r = Ref::steal(call_method(old, Name::topo_setparent, Py_None));
  if (r) r = Ref::steal(call_method(old, Name::topo_setpath, empty.get()));
  if (r) return 0;
  // A child whose tree reaches back to it once it has no parent (one that
  // holds itself by reference) leaves as a root that keeps its path: its
  // re-path, refused, changed nothing.
  if (repath::refused_for_cycle(old, empty.get())) {
    PyErr_Clear();
    return 0;
  }
  put_back_place(old, before);
  return -1;
}

int read_place(PyObject* node, TreePlace& out) noexcept {
  ChildState st;
  int native = native_child_state(node, st);
  if (native < 0) return -1;
  if (native > 0) {
    // A symbolic dict or list tells both at once.
    out.parent = st.parent ? std::move(st.parent) : Ref::borrow(Py_None);
    out.path = st.path ? std::move(st.path) : Ref::borrow(Py_None);
    return 0;
  }
  return read_to_put_back(parent_of, node, out.parent) < 0 || read_to_put_back(path_of, node, out.path) < 0 ? -1 : 0;
}

namespace {

// Whether `node` holds `path` itself now: 1 / 0, or -1. The pending error
// is set aside while the read runs.
int holds_path(PyObject* node, PyObject* path) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  TreePlace now;
  int r = read_place(node, now);
  if (r == 0) r = now.path.get() == path;
  if (r < 0) {
    Py_XDECREF(pending);
    return -1;
  }
  PyErr_SetRaisedException(pending);
  return r;
}

// Gives `node` the path `path`: a key path at once. A path of any other
// kind names no child below it, and leaves the children where they are: the
// node first goes to `under` (when given), the key path they stood under
// with it, so that they follow it back there, then takes the path as given;
// its refusal to re-path them (a bare AssertionError once the path is
// stored) is what such a path always meets, and no failure. 0, or -1.
int set_path(PyObject* node, PyObject* path, PyObject* under) noexcept {
  const ContainerBridge* br = container_bridge();
  int is_path = br ? is_key_path(br->keypath_cls(), path) : -1;
  if (is_path < 0) return -1;
  if (!is_path && under) {
    Ref r = Ref::steal(call_method(node, Name::topo_setpath, under));
    if (!r) return -1;
  }
  Ref r = Ref::steal(call_method(node, Name::topo_setpath, path));
  if (r) return 0;
  if (is_path || !PyErr_ExceptionMatches(PyExc_AssertionError)) return -1;
  int stored = holds_path(node, path);
  if (stored <= 0) return -1;
  PyErr_Clear();
  return 0;
}

}  // namespace

int move_to(PyObject* node, PyObject* parent, PyObject* path, const TreePlace& before, PyObject* under) noexcept {
  Ref r = parent ? Ref::steal(call_method(node, Name::topo_setparent, parent)) : Ref::borrow(Py_None);
  if (r && set_path(node, path, under) == 0) return 0;
  put_back_place(node, before);
  return -1;
}

int children_under(PyObject* node, Ref& out) noexcept {
  // What the node stores, copied out: reading a child's place may run its code.
  Ref values, fields;
  bool record = false;  // a kernel record's cells, read as (name, value) pairs
  if (native_node(node) && PyDict_Check(node)) {
    values = Ref::steal(PyDict_Values(node));
  } else if (native_node(node) && PyList_Check(node)) {
    values = Ref::steal(PyList_GetSlice(node, 0, PyList_GET_SIZE(node)));
  } else if (object_peek_fields(node, fields) > 0) {
    values = Ref::steal(fields ? PyDict_Values(fields.get()) : PyList_New(0));
  } else {
    Ref parent;
    int held = native_node(node) ? 0 : object_held_parent(node, parent);
    if (held <= 0) return held;
    record = true;
    values = Ref::steal(record_children(node));
  }
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* value = PyList_GET_ITEM(values.get(), i);
    if (record) value = PyTuple_GET_ITEM(value, 1);
    if (markers::is_primitive_type(value)) continue;
    int aware = markers::is_topology_aware(value);
    TreePlace place;
    if (aware < 0 || (aware && read_place(value, place) < 0)) return -1;
    if (!aware || place.parent.get() != node || !place.path || !topology::KeyPath::check(place.path.get())) continue;
    topology::KeyPath* p = topology::KeyPath::cast(place.path.get());
    topology::PathRead read(p, HoldPolicy::Internal);
    if (!read) return -1;
    if (p->depth() == 0) continue;
    out = Ref::steal(topology::KeyPath::make(p->keys().first(p->depth() - 1)));
    return out ? 0 : -1;
  }
  return 0;
}

void put_back_place(PyObject* node, const TreePlace& before) noexcept {
  PyObject* failure = PyErr_GetRaisedException();
  bool fatal = false;
  // The path first: a re-path that failed half-way re-paths the children it
  // reached back as well.
  if (before.path) {
    Ref r = Ref::steal(call_method(node, Name::topo_setpath, before.path.get()));
    fatal = !r && !swallow_error();
  }
  if (before.parent && !fatal) {
    Ref r = Ref::steal(call_method(node, Name::topo_setparent, before.parent.get()));
    fatal = !r && !swallow_error();
  }
  if (fatal) {
    Py_XDECREF(failure);
    return;
  }
  PyErr_SetRaisedException(failure);
}

PyObject* shared_hold_error(PyObject* value, PyObject* path, bool met_in_pass) noexcept {
  const ContainerBridge* br = container_bridge();
  if (!br) return nullptr;
  Ref message = Ref::steal(PyObject_CallFunctionObjArgs(br->shared_hold_message(), value, path,
                                                        met_in_pass ? Py_True : Py_False, nullptr));
  if (!message) return nullptr;
  Ref err = Ref::steal(PyObject_CallOneArg(br->shared_hold_error(), message.get()));
  return err ? raise_built(err.get()) : nullptr;
}

int unstamp_phantom_path(PyObject* key, PyObject* value, PyObject* path) noexcept {
  ChildState st;
  int r = native_child_state(value, st);
  if (r < 0) return -1;
  const ChildState* native = r > 0 ? &st : nullptr;
  Ref parent, own_path;
  if (current_parent(value, native, parent) < 0) return -1;
  if (parent.get() != Py_None) return 0;
  if (current_path(value, native, own_path) < 0) return -1;
  int empty = path_is_empty(own_path.get());
  if (empty != 0) return empty < 0 ? -1 : 0;
  Ref child = Ref::steal(topology::child_key_path(key, path == Py_None ? nullptr : path));
  if (!child) return -1;
  Ref eq = Ref::steal(PyObject_RichCompare(own_path.get(), child.get(), Py_EQ));
  int same = eq ? PyObject_IsTrue(eq.get()) : -1;
  if (same <= 0) return same;
  const ContainerBridge* br = container_bridge();
  if (!br) return -1;
  Ref done = Ref::steal(call_method(value, Name::topo_setpath, br->empty_key_path()));
  return done ? 0 : -1;
}

}  // namespace vn::symbolic::adopt
