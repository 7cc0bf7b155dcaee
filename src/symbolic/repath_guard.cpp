// The frames of the re-path walk, and the tree check of a node deep on it:
// a depth-first walk over the symbolic dicts, lists and objects below the
// node, with an explicit stack (a deep tree costs no C stack) and each node
// walked once (a node that two places share is not walked twice), so that
// it is linear in the tree.
#include "repath_guard.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "../names.hpp"
#include "../nomem.hpp"
#include "../topology/keypath.hpp"
#include "adopt.hpp"
#include "markers.hpp"
#include "messages.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic::repath {

namespace {

// What the walk needs of a node whose re-path goes on below its children.
struct Walked {
  Ref storage;  // the list, the dict, or an object's field dict
  Ref parent;   // the node's own parent (empty or None for none)
};

// The entries a re-path of `value` goes through when it goes on below its
// children, and its parent: 1 with `out` filled, 0 for a node whose tree
// is off (or a blank object, an object whose fields hold nothing the walk
// looks into, or any other value), -1. Such an object's re-path ends at
// its fields, so no loop runs through it: the walk neither steps into it
// nor reads its parent.
int walked_of(PyObject* value, Walked& out) noexcept {
  if (PyType_FastSubclass(Py_TYPE(value), Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS)) {
    ChildState st = ChildState::without_path();
    int r = PyDict_Check(value) ? dict_child_state(value, st) : list_child_state(value, st);
    if (r <= 0 || !st.enable_topo) return r < 0 ? -1 : 0;
    out.storage = Ref::borrow(value);
    out.parent = std::move(st.parent);
    return 1;
  }
  int r = object_walked_fields(value, out.storage);
  if (r <= 0 || !out.storage) return r < 0 ? -1 : 0;
  return object_held_parent(value, out.parent) < 0 ? -1 : 1;
}

// Whether the re-path of `node` (whose own parent is `node_parent`) goes
// on into a child whose parent is `parent`: not into a node another parent
// owns. The node's own parent counts as the node (the parent an attributes
// container gives its children), so that the walk follows at least every
// child the re-path follows.
bool owned_below(PyObject* parent, PyObject* node, PyObject* node_parent) noexcept {
  return !parent || parent == Py_None || parent == node || parent == node_parent;
}

class CycleWalk {
 public:
  // 1 when a node below `start` (a walkable node with its tree on, which
  // the caller holds) is met again while it is being walked, 0 when none
  // is, -1 with MemoryError (or the error of a hold conflict).
  int run(PyObject* start) noexcept {
    return guarded(-1, [&] {
      Walked w;
      int r = walked_of(start, w);
      if (r <= 0) return r;
      if (push_children(start, w) < 0) return -1;
      if (steps_.empty()) return 0;  // nothing below to walk: nothing allocated
      on_path_.emplace(start, true);  // below it all along
      return walk();
    });
  }

 private:
  struct Step {
    PyObject* node;    // borrowed: held by `found_` (or the caller, for the start)
    size_t walked;     // its storage and parent in `walked_`; kLeaving when leaving
  };
  static constexpr size_t kLeaving = SIZE_MAX;

  int walk() {
    while (!steps_.empty()) {
      Step s = steps_.back();
      steps_.pop_back();
      if (s.walked == kLeaving) {
        on_path_[s.node] = false;
        continue;
      }
      auto [at, first] = on_path_.try_emplace(s.node, true);
      if (!first) {
        if (at->second) return 1;
        continue;
      }
      steps_.push_back(Step{s.node, kLeaving});
      if (push_children(s.node, walked_[s.walked]) < 0) return -1;
    }
    return 0;
  }

  // Pushes the walkable values of `node`'s storage whose re-path goes on
  // below them and that no other parent owns. The entries are read under
  // the storage's lock; the values among them are held until the walk
  // ends. 0, or -1.
  int push_children(PyObject* node, const Walked& w) {
    PyObject* storage = w.storage.get();
    size_t first = found_.size();
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(storage);
    if (PyList_Check(storage)) {
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(storage); ++i) {
        PyObject* v = PyList_GET_ITEM(storage, i);
        if (walkable(v)) ok = try_push_back(found_, Ref::borrow(v));
      }
    } else {
      Py_ssize_t pos = 0;
      PyObject* v = nullptr;
      while (ok && PyDict_Next(storage, &pos, nullptr, &v)) {
        if (walkable(v)) ok = try_push_back(found_, Ref::borrow(v));
      }
    }
    Py_END_CRITICAL_SECTION();
    if (!ok) return -1;
    PyObject* node_parent = w.parent.get();  // `walked_` may grow below: read it first
    for (size_t i = first; i < found_.size(); ++i) {
      PyObject* child = found_[i].get();
      auto met = on_path_.find(child);
      if (met != on_path_.end() && !met->second) continue;  // walked already
      Walked below;
      int goes_on = walked_of(child, below);
      if (goes_on < 0) return -1;
      if (!goes_on || !owned_below(below.parent.get(), node, node_parent)) continue;
      steps_.push_back(Step{child, walked_.size()});
      if (!try_push_back(walked_, std::move(below))) return -1;
    }
    return 0;
  }

  std::vector<Ref> found_;      // every walkable value met, held
  std::vector<Walked> walked_;  // the storages and parents of the steps, held
  std::vector<Step> steps_;
  // The nodes met: true while the walk is below them.
  std::unordered_map<PyObject*, bool> on_path_;
};

}  // namespace

bool walkable(PyObject* value) noexcept {
  PyTypeObject* t = Py_TYPE(value);
  if (PyType_FastSubclass(t, Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS)) return true;
  return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) && native_node(value);
}

bool holds_walkable(PyObject* storage) noexcept {
  bool found = false;
  Py_BEGIN_CRITICAL_SECTION(storage);
  if (PyList_Check(storage)) {
    for (Py_ssize_t i = 0; !found && i < PyList_GET_SIZE(storage); ++i) found = walkable(PyList_GET_ITEM(storage, i));
  } else {
    Py_ssize_t pos = 0;
    PyObject* v = nullptr;
    while (!found && PyDict_Next(storage, &pos, nullptr, &v)) found = walkable(v);
  }
  Py_END_CRITICAL_SECTION();
  return found;
}

int follows(PyObject* child, PyObject* parent) noexcept {
  PyObject* owner = nullptr;
  int r = peek_parent(child, &owner);
  if (r != 0) return r < 0 ? -1 : !owner || owner == Py_None || owner == parent;
  Ref held;  // a record's, or a Python node's
  r = object_held_parent(child, held);
  if (r == 0 && has_attr(child, Name::_topo_parent, &held) < 0) return -1;
  if (r < 0) return -1;
  owner = held.get();
  return !owner || owner == Py_None || owner == parent;
}

namespace {

// Whether a node re-pathed to `path` checks the tree below it: one whose
// path holds a multiple of `kChecksBelow` keys, so that each walk meets such
// a node at most that many levels below its start. Reads no Python code.
bool checks_below(PyObject* path) noexcept {
  return topology::KeyPath::check(path) && topology::KeyPath::cast(path)->depth() % Frame::kChecksBelow == 0;
}

// The innermost frame on the calling thread's walk (null when none runs).
constinit thread_local Frame* t_top = nullptr;
// The refusal the walk raised last, held while the walk runs (null when
// none): a frame on the way out tells it by identity.
constinit thread_local PyObject* t_refusal = nullptr;

}  // namespace

int Frame::link() noexcept {
  Frame* prev = t_top;
  uintptr_t tags = kStarts;
  if (prev && prev->child_ == node_) {  // a step of the walk above: the same walk
    tags = prev->link_ & kChecked;
    unsigned looked = 0;
    for (const Frame* f = prev; looked < kLooked; f = f->prev(), ++looked) {
      if (f->node_ == node_) return refuse(f);
      if (f->starts()) break;
    }
    if (!tags && checks_below(path_)) {
      int cycle = check_below();
      if (cycle != 0) return cycle < 0 ? -1 : refuse(prev);
      if (walkable(node_)) tags = kChecked;  // the look alone below
    }
  }
  link_ = reinterpret_cast<uintptr_t>(prev) | tags;
  t_top = this;
  return 0;
}

void Frame::leave() noexcept {
  t_top = prev();
  if (!t_top && t_refusal) Py_CLEAR(t_refusal);  // the walk is over
}

int Frame::refuse(const Frame* at) noexcept {
  while (!at->starts()) at = at->prev();
  cycle_error(at->node_, at->path_);
  PyObject* raised = PyErr_GetRaisedException();
  if (raised) Py_XSETREF(t_refusal, Py_NewRef(raised));
  PyErr_SetRaisedException(raised);
  return -1;
}

int Frame::check_below() noexcept { return CycleWalk().run(node_); }

PyObject* Frame::take_refusal() noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised && raised == t_refusal) return raised;
  PyErr_SetRaisedException(raised);
  return nullptr;
}

int Frame::raise_again(PyObject* refusal, int put) noexcept {
  if (put < 0 && !swallow_error()) {
    Py_DECREF(refusal);
    return -1;
  }
  // A putting back that met a loop of its own (user code changed the tree
  // meanwhile) raised another refusal: the frames further out put back
  // what they changed for this one.
  if (t_refusal != refusal) Py_XSETREF(t_refusal, Py_NewRef(refusal));
  PyErr_SetRaisedException(refusal);
  return -1;
}

Frame& Frame::continued(PyObject* node, Frame& own) noexcept {
  return t_top && t_top->node_ == node ? *t_top : own;
}

int stood_under(PyObject* node, PyObject* old, Ref& out) noexcept {
  if (old && topology::KeyPath::check(old)) return 0;
  // Children that cannot be read (a record class without its symbolic
  // fields) tell nothing, as a put-back that fails to read them drops the
  // error; an allocation failure stays the re-path's.
  if (adopt::children_under(node, out) < 0 && (PyErr_ExceptionMatches(PyExc_MemoryError) || !swallow_error())) {
    return -1;
  }
  if (!out) out = Ref::borrow(Py_None);
  return 0;
}

int put_child_back(PyObject* child, PyObject* there, PyObject* back) noexcept {
  adopt::TreePlace now;
  int moved = adopt::read_place(child, now);
  if (moved == 0 && now.path) {
    switch (topology::keypaths_eq(now.path.get(), there)) {
      case topology::PathEq::Equal: moved = 1; break;
      case topology::PathEq::Unequal: moved = 0; break;
      case topology::PathEq::Error: moved = -1; break;
      default: moved = PyObject_RichCompareBool(now.path.get(), there, Py_EQ);
    }
  }
  if (moved > 0) moved = Ref::steal(call_method(child, Name::topo_setpath, back)) ? 0 : -1;
  return moved < 0 && !swallow_error() ? -1 : 0;
}

namespace {

// The text of the re-path refusal for `node` re-pathed to `path`.
PyObject* cycle_text(PyObject* node, PyObject* path) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(node)));
  Ref text = Ref::steal(name ? PyObject_Str(path) : nullptr);
  return text ? PyUnicode_FromFormat(msg::kRepathCycle, name.get(), text.get()) : nullptr;
}

}  // namespace

PyObject* cycle_error(PyObject* node, PyObject* path) noexcept {
  Ref text = Ref::steal(cycle_text(node, path));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

bool refused_for_cycle(PyObject* node, PyObject* path) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  bool same = false;
  if (raised && Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) {
    Ref args = Ref::steal(PyObject_GetAttrString(raised, "args"));
    Ref text = Ref::steal(args ? cycle_text(node, path) : nullptr);
    if (text && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1) {
      PyObject* given = PyTuple_GET_ITEM(args.get(), 0);
      same = PyUnicode_CheckExact(given) && PyUnicode_Compare(given, text.get()) == 0;
    }
    if (!text || !args) PyErr_Clear();  // the test failed: the refusal stays as raised
  }
  PyErr_SetRaisedException(raised);
  return same;
}

}  // namespace vn::symbolic::repath
