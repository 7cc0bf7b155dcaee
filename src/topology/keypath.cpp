// The KeyPath object: its lifecycle, construction, the native entries other
// subsystems call, and the type itself.
#include "keypath.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "../entry.hpp"
#include "../errors.hpp"
#include "../hot.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"
#include "../types.hpp"
#include "keypath_entries.hpp"

namespace vn::topology {

namespace {

constexpr const char* kNotEquivalent = "%R is not a valid KeyPath equivalence.";

// The keys live inline after the fixed part. A key that is another path
// frees that one from inside this dealloc; the factory's nested-free
// accounting keeps a long chain of such paths in bounded stack.
void destroy_keys(PyObject* self) {
  KeyPath* p = KeyPath::cast(self);
  std::destroy_n(const_cast<Key*>(p->keys().data()), p->depth());
}

// Str and Int keys and the text free nothing further; an Other key may.
bool frees_no_chain(PyObject* self) { return !KeyPath::cast(self)->has_other(); }

// A list or tuple adds one key per element; anything else is one key.
bool add_keys(PathBuilder& b, PyObject* key_or_list) {
  bool list = PyList_Check(key_or_list);
  if (!list && !PyTuple_Check(key_or_list)) return b.push(Key::from_py(key_or_list));
  // Key::from_py runs no Python code, so the sequence cannot change meanwhile.
  Py_ssize_t n = list ? PyList_GET_SIZE(key_or_list) : PyTuple_GET_SIZE(key_or_list);
  if (!b.reserve(static_cast<size_t>(n))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GET_ITEM(key_or_list, i) : PyTuple_GET_ITEM(key_or_list, i);
    if (!b.push(Key::from_py(item))) return false;
  }
  return true;
}

bool append_parent_keys(PathBuilder& b, PyObject* parent) {
  KeyPath* p = KeyPath::cast(parent);
  PathRead r(p, HoldPolicy::Internal);
  return r && b.append(p->keys());
}

PyObject* construct(PyObject* key, PyObject* parent) {
  bool has_parent = parent && parent != Py_None;
  if (has_parent && !KeyPath::check(parent)) return raise_arg_cast_error("parent", parent, "KeyPath");
  PathBuilder b(has_parent ? KeyPath::cast(parent)->depth() + 1 : 1);
  if (has_parent && !append_parent_keys(b, parent)) return nullptr;
  if (key && key != Py_None && !add_keys(b, key)) return nullptr;
  return b.finish();
}

struct CtorArgs {
  PyObject* key_or_key_list;
  PyObject* parent;
};
constexpr Arg<CtorArgs> kCtorArgs[] = {{{"key_or_key_list", false, "None"}, &CtorArgs::key_or_key_list},
                                       {{"parent", false, "None"}, &CtorArgs::parent}};
constexpr Entry<CtorArgs> kCtor{"KeyPath", kCtorArgs, 2};

PyObject* construct_bound(PyTypeObject*, CtorArgs& a) { return construct(a.key_or_key_list, a.parent); }
using Ctor = Constructor<CtorArgs, kCtor, construct_bound>;

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    slot_def<Py_tp_repr, keypath_entries::text>(),
    slot_def<Py_tp_str, keypath_entries::text>(),
    slot_def<Py_tp_hash, keypath_entries::hash>(),
    slot_def<Py_tp_richcompare, keypath_entries::richcompare>(),
    slot_def<Py_nb_add, keypath_entries::add>(),
    slot_def<Py_nb_subtract, keypath_entries::subtract>(),
    slot_def<Py_nb_bool, keypath_entries::truth>(),
    slot_def<Py_sq_length, keypath_entries::length>(),
    {Py_tp_methods, keypath_entries::kMethods},
    {Py_tp_getset, keypath_entries::kGetSet},
    {0, nullptr},
};

// A class method is bound to the class anew on every lookup. The class has
// no subclasses, so each one is bound once here and the class keeps the
// bound method itself: `KeyPath.parse` (or `path.parse`) is the same method
// bound to the class as before, read like any plain class attribute.
int bind_class_methods(PyTypeObject* t) noexcept {
  for (const PyMethodDef* m = keypath_entries::kMethods; m->ml_name; ++m) {
    if (!(m->ml_flags & METH_CLASS)) continue;
    Ref bound = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), m->ml_name));
    if (!bound || set_class_attr(t, m->ml_name, bound.get()) < 0) return -1;
  }
  return 0;
}

int init_class_attrs(PyTypeObject* t) noexcept {
  if (bind_class_methods(t) < 0) return -1;
  Ref key = Ref::steal(PyUnicode_FromString(kKeyPathSerializationKey));
  if (!key) return -1;
  if (set_class_attr(t, "__vorn_formattable__", Py_True) < 0) return -1;
  return set_class_attr(t, "__serialization_key__", key.get());
}

PyObject* path_from_str(PyObject* value) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(value, &n);
  if (!u) return nullptr;
  PathBuilder b(1);
  std::string_view text(u, static_cast<size_t>(n));
  bool ok = (n == 0 || text.find_first_of(".[]") != std::string_view::npos) ? KeyPath::scan(value, b)
                                                                           : b.push(Key::from_py(value));
  return ok ? b.finish() : nullptr;
}

const OwnedRef kOwned[] = {{VN_OWNED(KeyPath, text)}};

const ClassDef kKeyPathClass{
    .name = "vorn_core._native.KeyPath",
    .doc = "KeyPath(key_or_key_list=None, parent=None)\n--\n\n"
           "The path of keys from the root of a tree to one node.",
    .basicsize = sizeof(KeyPath),
    .owned = kOwned,
    .destroy = destroy_keys,
    .slots = kSlots,
    .init_class = init_class_attrs,
    .frees_no_chain = frees_no_chain,
};

using KeyPathClass = NativeClass<kKeyPathClass, &KeyPath::hold>;

}  // namespace

PyTypeObject* KeyPath::type() noexcept { return KeyPathClass::type(); }

PyObject* KeyPath::make(std::span<const Key> keys) noexcept {
  PathBuilder b(keys.size());
  return b.append(keys) ? b.finish() : nullptr;
}

PathBuilder::~PathBuilder() {
  if (!mem_) return;
  std::destroy_n(data(), n_);
  PyObject_Free(mem_);
}

VN_HOT bool PathBuilder::grow(size_t capacity) noexcept {
  if (failed_) return false;
  if (mem_ && capacity <= cap_) return true;
  void* m = capacity <= KeyPath::kMaxDepth ? PyObject_Malloc(sizeof(KeyPath) + capacity * sizeof(Key)) : nullptr;
  if (!m) {
    failed_ = true;
    PyErr_NoMemory();
    return false;
  }
  char* fresh = static_cast<char*>(m);
  if (mem_) {
    std::uninitialized_move_n(data(), n_, reinterpret_cast<Key*>(fresh + sizeof(KeyPath)));
    std::destroy_n(data(), n_);
    PyObject_Free(mem_);
  }
  mem_ = fresh;
  cap_ = capacity;
  return true;
}

VN_HOT bool PathBuilder::push(Key k) noexcept {
  if (!k || (n_ == cap_ && !grow(cap_ < 4 ? 4 : 2 * cap_))) return false;
  new (data() + n_++) Key(std::move(k));
  return true;
}

bool PathBuilder::append(std::span<const Key> keys) noexcept {
  if (!reserve(keys.size())) return false;
  std::uninitialized_copy(keys.begin(), keys.end(), data() + n_);
  n_ += keys.size();
  return true;
}

bool PathBuilder::take(std::span<Key> keys) noexcept {
  if (!reserve(keys.size())) return false;
  std::uninitialized_move(keys.begin(), keys.end(), data() + n_);
  n_ += keys.size();
  return true;
}

VN_HOT PyObject* PathBuilder::finish() noexcept {
  PyTypeObject* t = KeyPath::type();
  if (!t || (!mem_ && !grow(0))) return nullptr;
  KeyPath* p = reinterpret_cast<KeyPath*>(mem_);
  PyObject_Init(reinterpret_cast<PyObject*>(p), t);
  KeyPathClass::init_parts(reinterpret_cast<PyObject*>(p));
  bool has_other = std::any_of(data(), data() + n_, [](const Key& k) { return k.is_other(); });
  p->depth_other = static_cast<uint32_t>(n_ << 1) | (has_other ? 1u : 0u);
  mem_ = nullptr;
  n_ = cap_ = 0;
  return reinterpret_cast<PyObject*>(p);
}

PyObject* KeyPath::from_value_inner(PyObject* value) noexcept {
  if (check(value)) return Py_NewRef(value);
  if (PyUnicode_Check(value)) return path_from_str(value);
  if (PyLong_Check(value)) {
    PathBuilder b(1);
    return b.push(Key::from_py(value)) ? b.finish() : nullptr;
  }
  return PyErr_Format(PyExc_ValueError, kNotEquivalent, value);
}

VN_HOT PyObject* child_key_path(PyObject* key, PyObject* parent) noexcept {
  // The root path adds no keys: the child's is the key alone.
  bool no_parent = !parent || parent == Py_None || (KeyPath::check(parent) && KeyPath::cast(parent)->depth() == 0);
  if (PyList_Check(key) || PyTuple_Check(key) || !(no_parent || KeyPath::check(parent))) {
    PyTypeObject* t = KeyPath::type();
    if (!t) return nullptr;
    PyObject* args[2] = {key, no_parent ? Py_None : parent};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(t), args, 2, nullptr);
  }
  PathBuilder b(no_parent ? 1 : KeyPath::cast(parent)->depth() + 1);
  if (!no_parent && !append_parent_keys(b, parent)) return nullptr;
  if (key != Py_None && !b.push(Key::from_py(key))) return nullptr;
  return b.finish();
}

namespace {
// The shared holds the thread's PathReads keep, the latest first.
thread_local PathRead* t_reads = nullptr;
}  // namespace

// The compiler cannot see that the destructor unlinks the hold again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
void PathRead::link() noexcept {
  next_ = t_reads;
  t_reads = this;
}
#pragma GCC diagnostic pop

// Holds are scoped, so this one is almost always the latest; the search
// keeps the list sound when they end out of order (stack-switching code).
void PathRead::unlink() noexcept {
  for (PathRead** at = &t_reads; *at; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      return;
    }
  }
}

bool PathRead::held_by_this_thread(const KeyPath* p) noexcept {
  for (const PathRead* r = t_reads; r; r = r->next_) {
    if (r->held_ == p) return true;
  }
  return false;
}

PathEq keypaths_eq(PyObject* a, PyObject* b) noexcept {
  if (!KeyPath::check(a) || !KeyPath::check(b)) return PathEq::Undecided;
  KeyPath* x = KeyPath::cast(a);
  KeyPath* y = KeyPath::cast(b);
  PathRead rx(x, HoldPolicy::Internal);
  if (!rx) return PathEq::Error;
  PathRead ry(y, HoldPolicy::Internal);
  if (!ry) return PathEq::Error;
  size_t n = x->depth();
  if (n != y->depth()) return PathEq::Unequal;
  std::span<const Key> xs = x->keys(), ys = y->keys();
  for (size_t i = 0; i < n; ++i) {
    int r = Key::py_eq(xs[i], ys[i]);
    if (r < 0) return PathEq::Error;
    if (r == 0) return PathEq::Unequal;
  }
  return PathEq::Equal;
}

namespace {

// Compares `path` with `parent` extended by one key, as far as the prefix:
// Equal when `path` is one key deeper and its other keys equal those of
// `parent`, then `last(key)` gives the answer for its last key; Undecided
// when either path is not a KeyPath (an absent parent counts as the root).
template <class Last>
PathEq one_below(PyObject* path, PyObject* parent, Last last) noexcept {
  bool root = !parent || parent == Py_None;
  if (!KeyPath::check(path) || !(root || KeyPath::check(parent))) return PathEq::Undecided;
  KeyPath* x = KeyPath::cast(path);
  PathRead rx(x, HoldPolicy::Internal);
  if (!rx) return PathEq::Error;
  std::span<const Key> xs = x->keys(), ps;
  std::optional<PathRead> rp;
  if (!root) {
    KeyPath* p = KeyPath::cast(parent);
    if (!rp.emplace(p, HoldPolicy::Internal)) return PathEq::Error;
    ps = p->keys();
  }
  if (xs.size() != ps.size() + 1) return PathEq::Unequal;
  for (size_t i = 0; i < ps.size(); ++i) {
    int r = Key::py_eq(xs[i], ps[i]);
    if (r <= 0) return r < 0 ? PathEq::Error : PathEq::Unequal;
  }
  return last(xs[ps.size()]);
}

}  // namespace

PathEq is_child_key_path(PyObject* path, PyObject* key, PyObject* parent) noexcept {
  if (key == Py_None || PyList_Check(key) || PyTuple_Check(key)) return PathEq::Undecided;
  return one_below(path, parent, [key](const Key& k) {
    Key last = Key::from_py(key);
    int r = last ? Key::py_eq(k, last) : -1;
    return r < 0 ? PathEq::Error : r ? PathEq::Equal : PathEq::Unequal;
  });
}

PathEq child_key_of(PyObject* path, PyObject* parent, Ref& last) noexcept {
  last.reset();
  return one_below(path, parent, [&last](const Key& k) {
    last = Ref::steal(k.to_object());
    return last ? PathEq::Equal : PathEq::Error;
  });
}

int register_keypath(PyObject* module) noexcept { return KeyPathClass::add_to(module); }

}  // namespace vn::topology
