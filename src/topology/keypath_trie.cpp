// The trie behind KeyPathSet. It is an ordinary dict that Python code can see
// and change through `_trie`, so every step goes through the interpreter's
// dict operations and key objects hash and compare by their own rules.
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "../errors.hpp"
#include "../formatting/kvlist.hpp"
#include "../messages.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "keypath_set.hpp"

namespace vn::topology {

namespace {

// A "$" key would fall on the member entry: it would report the parent as a
// member and lose the path itself, so such paths are refused.
constexpr const char* kReservedKey = "Key '$' is reserved in KeyPathSet. Encountered: %U.";
constexpr const char* kLabelTwice = "format() got multiple values for keyword argument 'label'";
constexpr const char* kTrieLoops = "KeyPathSet trie loops back on itself";

// Steps through a dict's entries in insertion order, and fails like the
// interpreter's dict iterator when Python code run between two steps (a key's
// own hash or equality) changed the dict.
class DictWalk {
 public:
  explicit DictWalk(PyObject* d) noexcept : d_(d), size_(PyDict_GET_SIZE(d)) {}
  // 1 with the next entry, 0 at the end, -1 with the internal error set.
  int next(Ref& key, Ref& value) noexcept {
    if (PyDict_GET_SIZE(d_) != size_) return fail(msg::kDictChangedSize);
    if (last_key_ && !still_at_last()) return fail(msg::kDictKeysChanged);
    last_pos_ = pos_;
    PyObject *k, *v;
    if (!PyDict_Next(d_, &pos_, &k, &v)) return 0;
    key = Ref::borrow(k);
    value = Ref::borrow(v);
    last_key_ = k;
    return 1;
  }

 private:
  bool still_at_last() noexcept {
    Py_ssize_t p = last_pos_;
    PyObject *k, *v;
    return PyDict_Next(d_, &p, &k, &v) && k == last_key_;
  }
  static int fail(const char* text) noexcept {
    internal_error(text);
    return -1;
  }
  PyObject* d_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0, last_pos_ = 0;
  PyObject* last_key_ = nullptr;  // kept alive by the caller's `key`
};

// The nodes on the way from a walk's start to where it is. Python code can
// make a trie loop back on itself through `_trie`; a walk that meets a node
// already on its way would never end, and is refused at once.
class NodePath {
 public:
  NodePath() noexcept = default;
  NodePath(const NodePath&) = delete;
  NodePath& operator=(const NodePath&) = delete;
  // False with RecursionError for a node already on the way, or MemoryError.
  bool enter(PyObject* node) noexcept {
    bool fresh = false;
    bool stored = guarded(false, [&] {
      fresh = nodes_.insert(node).second;
      if (fresh) order_.push_back(node);
      return true;
    });
    if (!stored) {
      if (fresh) nodes_.erase(node);
      return false;
    }
    if (!fresh) PyErr_SetString(PyExc_RecursionError, kTrieLoops);
    return fresh;
  }
  // Takes the latest node off the way.
  void leave() noexcept {
    nodes_.erase(order_.back());
    order_.pop_back();
  }

  // For a walk that writes into one trie while it reads another (see
  // over_shared): when guarded, whether the walk may write into a child node
  // it holds once, reached through its parent's entry. False, with no error
  // set, stops the walk as if it failed, and `stopped_at_shared` tells why.
  bool may_write_into(PyObject* child) noexcept {
    if (!guarded_ || Py_REFCNT(child) <= 2) [[likely]] return true;
    return stop_at_shared();
  }
  void guard() noexcept { guarded_ = true; }
  bool stopped_at_shared() const noexcept { return stopped_at_shared_; }

 private:
  [[gnu::cold, gnu::noinline]] bool stop_at_shared() noexcept {
    stopped_at_shared_ = true;
    return false;
  }
  std::unordered_set<PyObject*> nodes_;
  std::vector<PyObject*> order_;
  bool guarded_ = false, stopped_at_shared_ = false;
};

// One level of a recursive walk over trie nodes. The nodes are plain dicts
// that Python code may nest arbitrarily deep, so each level is counted
// against the interpreter's recursion limit: RecursionError instead of
// running off the C stack. The node the level walks joins the way. Out of
// line and one pointer wide, so the frames of the recursive walks stay small.
class Level {
 public:
  [[gnu::noinline]] Level(NodePath& way, PyObject* node) noexcept {
    if (Py_EnterRecursiveCall(" while walking a KeyPathSet trie") != 0) return;
    if (!way.enter(node)) {
      Py_LeaveRecursiveCall();
      return;
    }
    way_ = &way;
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  [[gnu::noinline]] ~Level() {
    if (!way_) return;
    way_->leave();
    Py_LeaveRecursiveCall();
  }
  explicit operator bool() const noexcept { return way_ != nullptr; }

 private:
  NodePath* way_ = nullptr;
};

bool require_dict(PyObject* node) {
  if (PyDict_Check(node)) return true;
  raise_cast_error(node, "dict");
  return false;
}

// Whether a key object found while scanning a node is the member entry.
int is_marker(PyObject* key) {
  PyObject* m = KeyPathSet::marker();
  if (!m) return -1;
  if (key == m) return 1;
  if (PyUnicode_CheckExact(key)) return PyUnicode_Equal(key, m);
  if (PyLong_CheckExact(key)) return 0;
  Ref r = Ref::steal(PyObject_RichCompare(key, m, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Whether a dict lookup of `key` lands on the member entry: the key equals
// "$" by the dict's own rule (the same object, or the same hash and `==`).
int lands_on_marker(PyObject* key) {
  PyObject* m = KeyPathSet::marker();
  if (!m) return -1;
  if (key == m) return 1;
  Py_hash_t h = PyObject_Hash(key);
  if (h == -1) return -1;
  return h == PyObject_Hash(m) ? PyObject_RichCompareBool(m, key, Py_EQ) : 0;
}

// Whether the path holds a key whose object would land on the member entry.
int holds_reserved_key(const KeyPath* p) {
  for (const Key& k : p->keys()) {
    int r = k.is_other() ? lands_on_marker(k.object()) : k.str_equals(text_of(Name::trie_marker));
    if (r != 0) return r;
  }
  return 0;
}

// False with the ValueError of a path that holds the reserved key, or with
// the error met while looking for one; true for a path that may be stored.
bool storable(const KeyPath* p) {
  int r = holds_reserved_key(p);
  if (r <= 0) return r == 0;
  Ref text = Ref::steal(KeyPath::render_keys(p->keys(), true));
  if (text) PyErr_Format(PyExc_ValueError, kReservedKey, text.get());
  return false;
}

// A path value as a held KeyPath that may be stored in a trie.
struct PathArg {
  Ref obj;
  KeyPath* path = nullptr;
  bool load(PyObject* value) {
    obj = Ref::steal(KeyPath::from_value_inner(value));
    if (!obj) return false;
    path = KeyPath::cast(obj.get());
    return storable(path);
  }
};

// The child node under `key`, created when absent: 1 created, 0 found, -1 error.
int child_node(PyObject* node, const Key& key, bool mark_parent, Ref* child) {
  Ref k = Ref::steal(key.to_object());
  if (!k) return -1;
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(node, k.get(), &found);
  if (r < 0) return -1;
  if (r > 0) {
    *child = Ref::steal(found);
    return require_dict(found) ? 0 : -1;
  }
  *child = Ref::steal(PyDict_New());
  if (!*child || PyDict_SetItem(node, k.get(), child->get()) < 0) return -1;
  if (mark_parent && PyDict_SetItem(node, KeyPathSet::marker(), Py_True) < 0) return -1;
  return 1;
}

bool collect(NodePath& way, PyObject* node, KeyList& prefix, PyObject* out) {
  Level level(way, node);
  if (!level) return false;
  DictWalk walk(node);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    int m = is_marker(key.get());
    if (m < 0) return false;
    if (m) {
      Ref p = Ref::steal(KeyPath::make(prefix));
      if (!p || PyList_Append(out, p.get()) < 0) return false;
      continue;
    }
    Key k = Key::from_py(key.get());
    if (!k || !require_dict(value.get())) return false;
    if (!try_push_back(prefix, std::move(k))) return false;
    bool ok = collect(way, value.get(), prefix, out);
    prefix.pop_back();
    if (!ok) return false;
  }
  return r == 0;
}

// A trie key is reused when it is a str or an int, or when `CopyKeys` is
// off; any other is deep-copied.
template <bool CopyKeys>
PyObject* copy_key(PyObject* key) {
  if (!CopyKeys || PyUnicode_Check(key) || PyLong_Check(key)) return Py_NewRef(key);
  Ref fn = Ref::steal(PyImport_ImportModuleAttrString("copy", "deepcopy"));
  return fn ? PyObject_CallOneArg(fn.get(), key) : nullptr;
}

template <bool CopyKeys>
PyObject* copy_trie(NodePath& way, PyObject* node);

template <bool CopyKeys = true>
PyObject* copy_value(NodePath& way, PyObject* value) {
  return PyDict_Check(value) ? copy_trie<CopyKeys>(way, value) : Py_NewRef(value);
}

// A copy of the trie at `node` made of new nodes.
template <bool CopyKeys>
PyObject* copy_trie(NodePath& way, PyObject* node) {
  Level level(way, node);
  if (!level) return nullptr;
  Ref copy = Ref::steal(PyDict_New());
  if (!copy) return nullptr;
  DictWalk walk(node);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    Ref k = Ref::steal(copy_key<CopyKeys>(key.get()));
    if (!k) return nullptr;
    Ref v = Ref::steal(copy_value<CopyKeys>(way, value.get()));
    if (!v || PyDict_SetItem(copy.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return r == 0 ? copy.release() : nullptr;
}

// The trie at `node` as it is now, in new nodes under the same key objects.
PyObject* snapshot_trie(PyObject* node) {
  NodePath way;
  return copy_trie<false>(way, node);
}

bool delete_keys(PyObject* node, const std::vector<Ref>& keys) {
  for (const Ref& k : keys) {
    if (PyDict_DelItem(node, k.get()) < 0) return false;
  }
  return true;
}

// other[key]: 1 found (`out` set), 0 absent, -1 error.
int lookup(PyObject* other, PyObject* key, Ref* out) {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(other, key, &found);
  *out = Ref::steal(found);
  return r;
}

}  // namespace

PyObject* KeyPathSet::marker() noexcept { return interned(Name::trie_marker); }

int KeyPathSet::add_to_trie(PyObject* root, PyObject* value, bool include_intermediate) noexcept {
  PathArg arg;
  if (!arg.load(value)) return -1;
  PathRead h(arg.path, HoldPolicy::Internal);
  if (!h || !marker()) return -1;
  Ref node = Ref::borrow(root);
  for (const Key& k : arg.path->keys()) {
    Ref child;
    if (child_node(node.get(), k, include_intermediate, &child) < 0) return -1;
    node = std::move(child);
  }
  int present = PyDict_Contains(node.get(), marker());
  if (present != 0) return present < 0 ? -1 : 0;
  return PyDict_SetItem(node.get(), marker(), Py_True) < 0 ? -1 : 1;
}

bool KeyPathSet::rebase_trie(Ref& slot, PyObject* value) noexcept {
  PathArg arg;
  if (!arg.load(value)) return false;
  PathRead h(arg.path, HoldPolicy::Internal);
  if (!h) return false;
  Ref cur = Ref::borrow(slot.get());
  std::span<const Key> keys = arg.path->keys();
  for (size_t i = keys.size(); i-- > 0;) {
    Ref k = Ref::steal(keys[i].to_object());
    Ref d = Ref::steal(PyDict_New());
    if (!k || !d || PyDict_SetItem(d.get(), k.get(), cur.get()) < 0) return false;
    cur = std::move(d);
  }
  slot = std::move(cur);
  return true;
}

int KeyPathSet::find_child(PyObject* node, PyObject* key, Ref* out) noexcept {
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(node, key, &found);
  if (r <= 0) return r;
  *out = Ref::steal(found);
  if (PyDict_Check(found)) return 1;
  // "$" is never stored as a key: a key equal to it finds the member entry.
  int m = lands_on_marker(key);
  if (m == 0) raise_cast_error(found, "dict");
  return m > 0 ? 0 : -1;
}

int KeyPathSet::find_node(PyObject* root, KeyPath* path, Ref* out) noexcept {
  PathRead h(path, HoldPolicy::Internal);
  if (!h) return -1;
  Ref node = Ref::borrow(root);
  for (const Key& k : path->keys()) {
    Ref key = Ref::steal(k.to_object());
    if (!key) return -1;
    Ref child;
    int r = find_child(node.get(), key.get(), &child);
    if (r <= 0) return r;
    node = std::move(child);
  }
  *out = std::move(node);
  return 1;
}

// The recursive walks below join `way` with the node whose entries each
// level steps through, so a trie that loops back on itself is refused.
namespace {

// Prunes `node` against `other`: with `intersect` it keeps only what
// `other` holds too, otherwise it removes what `other` holds. A subtree the
// pruning empties goes too. 1 when `node` ends empty, 0, or -1.
int prune(NodePath& way, PyObject* node, PyObject* other, bool intersect) {
  Level level(way, node);
  if (!level) return -1;
  std::vector<Ref> doomed;
  DictWalk walk(node);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    Ref other_child;
    int in_other = lookup(other, key.get(), &other_child);
    if (in_other < 0) return -1;
    int m = in_other ? is_marker(key.get()) : 0;
    if (m < 0) return -1;
    int drop = (in_other != 0) != intersect;  // an entry alone, or a member entry in both
    if (in_other && !m) {
      if (!require_dict(other_child.get()) || !require_dict(value.get())) return -1;
      if (!way.may_write_into(value.get())) return -1;
      drop = prune(way, value.get(), other_child.get(), intersect);
      if (drop < 0) return -1;
    }
    if (drop && !try_push_back(doomed, std::move(key))) return -1;
  }
  if (r < 0 || !delete_keys(node, doomed)) return -1;
  return PyDict_GET_SIZE(node) == 0;
}

// Runs `walk(way, dst, src)`, a walk that writes into `dst` while it reads
// `src`, so that it reads `src` as it was before the call.
//
// The walk must not write into a node that src reaches too. On the way from
// dst's root to such a node, the first node src reaches has an owner besides
// its parent in dst: an entry of src, or the set that holds src's root. So
// the walk is guarded: it stops before it writes into a node whose references
// are more than its parent's entry and its own. Until then it wrote only into
// nodes src does not reach, and src is as it was; the walk then runs again
// from the top against a copy of src. Running the algebra again over what it
// already changed changes nothing more, so the result is the one a trie that
// shares no node gives. A root that other code holds too, or that is src
// itself, goes to the copy at once; a node that Python code merely holds
// costs the copy, nothing else.
template <class Walk>
int over_shared(PyObject* dst, PyObject* src, Walk walk) {
  if (dst != src && Py_REFCNT(dst) == 1) {
    NodePath way;
    way.guard();
    int r = walk(way, dst, src);
    if (r >= 0 || !way.stopped_at_shared()) return r;
  }
  Ref snapshot = Ref::steal(snapshot_trie(src));
  if (!snapshot) return -1;
  NodePath way;
  return walk(way, dst, snapshot.get());
}

int prune_root(PyObject* node, PyObject* other, bool intersect) {
  return over_shared(node, other, [intersect](NodePath& way, PyObject* dst, PyObject* src) {
    return prune(way, dst, src, intersect);
  });
}

}  // namespace

bool KeyPathSet::remove_diff(PyObject* node, PyObject* other) noexcept { return prune_root(node, other, true) >= 0; }

int KeyPathSet::remove_same(PyObject* node, PyObject* other) noexcept { return prune_root(node, other, false); }

PyObject* KeyPathSet::collect_paths(PyObject* root) noexcept {
  Ref out = Ref::steal(PyList_New(0));
  KeyList prefix;
  NodePath way;
  if (!out || !collect(way, root, prefix, out.get())) return nullptr;
  return out.release();
}

PyObject* KeyPathSet::deepcopy_trie(PyObject* node) noexcept {
  NodePath way;
  return copy_trie<true>(way, node);
}

namespace {

// Merges `src` into `dst`: 0 or -1.
int merge(NodePath& way, PyObject* dst, PyObject* src) {
  Level level(way, src);
  if (!level) return -1;
  DictWalk walk(src);
  Ref key, value;
  int r;
  while ((r = walk.next(key, value)) > 0) {
    PyObject* found = nullptr;
    int in_dst = PyDict_GetItemRef(dst, key.get(), &found);
    if (in_dst < 0) return -1;
    Ref dst_child = Ref::steal(found);
    int m = in_dst ? is_marker(key.get()) : 0;
    if (m < 0) return -1;
    if (in_dst && !m) {
      if (!require_dict(dst_child.get()) || !require_dict(value.get())) return -1;
      if (!way.may_write_into(dst_child.get())) return -1;
      if (merge(way, dst_child.get(), value.get()) < 0) return -1;
      continue;
    }
    Ref v = Ref::steal(copy_value(way, value.get()));
    if (!v || PyDict_SetItem(dst, key.get(), v.get()) < 0) return -1;
  }
  return r;
}

}  // namespace

bool KeyPathSet::merge(PyObject* dst, PyObject* src) noexcept {
  return over_shared(dst, src, [](NodePath& way, PyObject* d, PyObject* s) {
    return vn::topology::merge(way, d, s);
  }) == 0;
}

PyObject* KeyPathSet::merged(PyObject* root, KeyPathSet* other) noexcept {
  SharedHold h(other->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref copy = Ref::steal(deep_copy(root));
  if (!copy || !merge(copy.get(), other->trie.get())) return nullptr;
  return copy.release();
}

bool KeyPathSet::update(PyObject* root, KeyPathSet* other) noexcept {
  SharedHold h(other->hold, HoldPolicy::Internal);
  return h && merge(root, other->trie.get());
}

PyObject* KeyPathSet::new_trie(PyObject* paths, bool include_intermediate) noexcept {
  Ref root = Ref::steal(PyDict_New());
  if (!root || !paths || paths == Py_None) return root.release();
  int truth = PyObject_IsTrue(paths);
  if (truth <= 0) return truth < 0 ? nullptr : root.release();
  Ref it = Ref::steal(PyObject_GetIter(paths));
  if (!it) return nullptr;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held = Ref::steal(item);
    if (add_to_trie(root.get(), item, include_intermediate) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : root.release();
}

int KeyPathSet::eq(PyObject* root, PyObject* other) noexcept {
  if (!check(other)) return 0;
  KeyPathSet* o = cast(other);
  SharedHold h(o->hold, HoldPolicy::Internal);
  if (!h) return -1;
  Ref r = Ref::steal(PyObject_RichCompare(root, o->trie.get(), Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* KeyPathSet::format(PyObject* root, PyObject* kwargs) noexcept {
  Ref paths = Ref::steal(collect_paths(root));
  if (!paths) return nullptr;
  Ref kvlist = Ref::steal(Py_BuildValue("[(sO[])]", "", paths.get()));
  Ref kw = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
  PyObject* label = interned(Name::label);
  PyObject* label_value = interned(Name::KeyPathSet);
  if (!kvlist || !kw || !label || !label_value) return nullptr;
  int has = PyDict_Contains(kw.get(), label);
  if (has != 0) {
    if (has > 0) PyErr_SetString(PyExc_TypeError, kLabelTwice);
    return nullptr;
  }
  if (PyDict_SetItem(kw.get(), label, label_value) < 0) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, kvlist.get()));
  return args ? formatting::call_kvlist_str(args.get(), kw.get()) : nullptr;
}

}  // namespace vn::topology
