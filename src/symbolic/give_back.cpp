// The give-back of a failed call: the thread's notes of what its calls
// took, the loans of the containers they built, and the settling of a
// call's notes.
#include "give_back.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../errors.hpp"
#include "../hot.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "../thread_notes.hpp"
#include "../write_back.hpp"
#include "../topology/keypath.hpp"
#include "address_index.hpp"
#include "adopt.hpp"
#include "bind_claims.hpp"
#include "held_refs.hpp"
#include "markers.hpp"
#include "put_back.hpp"

namespace vn::symbolic::adopt {

namespace {

constexpr size_t kNone = AddressIndex::kNone;

// The place a write reported for a node (`note_stored`), its key held apart
// from the notes: asking the storage there may run the key's code (a str
// subclass's __hash__ or __eq__), which may place the node anew, releasing
// the key the note held, or grow the notes.
struct HeldAt {
  Ref key;
  Py_ssize_t pos = -1;

  bool placed() const noexcept { return key || pos >= 0; }
  StoredAt at() const noexcept { return StoredAt{key.get(), pos}; }
};

// The most notes the calls of a thread keep (the index of a note fits the
// bits a note keeps for it): a call that would make more runs out of memory.
constexpr size_t kMostNotes = (size_t{1} << 29) - 1;

// One thing a call took: `node`, adopted by `holder` from no parent, or lent
// by `lender`. A call keeps one per node it takes (an extend of N nodes, N
// of them), so they are packed: seven references, the place, and the
// indexes and flags in two words.
struct Note {
  Ref node;
  Ref holder;
  Ref parent;    // the parent the adoption gave; empty for none yet
  // The node's path before the adoption; in a note of a container an
  // apply replaced, its path when a write took it out of a place where it
  // had no parent (a value held by reference), empty when its parent was
  // the container it stood in.
  Ref old_path;
  // For an old path that names no child (one given as is), the key path the
  // node's children stood under (`children_under`), which a move of the
  // node took them from; empty for none.
  Ref under;
  Ref lender;    // the container the node was lent by; empty: taken from no parent
  // Where `holder`'s write stored the node (`note_stored`): no key and no
  // position until one did.
  Ref at_key;
  Py_ssize_t at_pos = -1;
  uint32_t lent_at : 29 = 0;  // the index of the lender's own note of the node
  uint32_t built : 1 = 0;     // `holder` was built from nothing by a call that has ended since
  uint32_t settled : 1 = 0;   // the lender was found dropped: the loan stands
  // `node` is a container an apply replaced, which lends its nodes; it took
  // nothing (no holder). Once a write took it out of its place
  // (`note_vacated`), `parent` is the container it stood in and `at_key` or
  // `at_pos` the place; in a list, `at_key` is what the write stored there
  // (when told), which tells the place once code has moved the elements.
  uint32_t lends : 1 = 0;

  bool placed() const noexcept { return at_key || at_pos >= 0; }
  HeldAt held_at() const noexcept { return HeldAt{Ref::borrow(at_key.get()), at_pos}; }
  // The note of the same node before it, once indexed; kNone for none.
  size_t prev() const noexcept { return prev_ == kNoPrev ? kNone : prev_; }
  void set_prev(size_t i) noexcept { prev_ = i == kNone ? kNoPrev : static_cast<uint32_t>(i); }
  // The same note, its references held apart from the notes (which the
  // calls it makes may grow).
  Note held() const noexcept {
    Note n;
    n.node = Ref::borrow(node.get());
    n.holder = Ref::borrow(holder.get());
    n.parent = Ref::borrow(parent.get());
    n.old_path = Ref::borrow(old_path.get());
    n.under = Ref::borrow(under.get());
    n.lender = Ref::borrow(lender.get());
    n.at_key = Ref::borrow(at_key.get());
    n.at_pos = at_pos;
    n.lent_at = lent_at;
    n.built = built;
    n.settled = settled;
    n.lends = lends;
    return n;
  }
  // How many of its references are `obj`.
  Py_ssize_t refs_to(PyObject* obj) const noexcept {
    return (node.get() == obj) + (holder.get() == obj) + (parent.get() == obj) + (lender.get() == obj) +
           (lends && at_key.get() == obj);
  }

 private:
  static constexpr uint32_t kNoPrev = UINT32_MAX;
  uint32_t prev_ = kNoPrev;
};
static_assert(sizeof(Note) == 7 * sizeof(Ref) + sizeof(Py_ssize_t) + 2 * sizeof(uint32_t));

// Where the notes of each node are: the latest indexed note of each node,
// each note linking the one before it of the same node. Made when a lookup
// first meets more notes than a scan reads cheaply, and kept up as notes go.
struct NoteIndex {
  AddressIndex latest;
  size_t indexed = 0;  // the notes below this index are in `latest`
};

// The calls running on the thread and what they took, and their loans.
struct Calls : ThreadNotes<Note> {
  // Loans come only from the notes below this index: a call that
  // committed settled the loans from the containers it built.
  size_t lend_limit;
  bool lent;  // a loan was made since the outermost call began
  NoteIndex* index;
  size_t lenders;  // how many notes are of containers an apply replaced
  size_t scans;    // the lookups that scanned every note since the notes began
};
constinit thread_local Calls t_calls{{nullptr}, SIZE_MAX, false, nullptr, 0, 0};
thread_local NotesOwner<Note> t_owner;
thread_local std::unique_ptr<NoteIndex> t_index_owner;
// The values handed to the thread's running writes, innermost first.
constinit thread_local const HandedIn* t_handed_in = nullptr;

size_t count() noexcept { return t_calls.count(); }

// Appends `n` to the thread's notes: 0, or -1 with MemoryError.
int push_note(Note&& n) noexcept {
  if (count() >= kMostNotes) return PyErr_NoMemory(), -1;
  return t_calls.push(std::move(n), t_owner);
}

// A lookup scans this many of the latest notes first; after this many
// lookups that scanned them all, the index answers.
constexpr size_t kScanned = 16;
constexpr size_t kScansBeforeIndex = 8;

// Takes note `i`, the last indexed one, out of the index.
void unindex(NoteIndex& x, size_t i) noexcept {
  const Note& n = t_calls[i];
  if (n.prev() == kNone) {
    x.latest.erase(n.node.get());
  } else {
    x.latest.set(n.node.get(), n.prev());  // the key is there: updated in place, which never fails
  }
  x.indexed = i;
}

// Drops the notes from `mark` on, last first, each out of the index before
// it goes: dropping one may run code, which finds the notes without it (and
// runs with the pending error set aside).
void drop_from(size_t mark) noexcept {
  Calls& calls = t_calls;  // the thread's block, found once
  if (mark == 0) {
    calls.scans = 0;
    if (calls.index) {
      calls.index->latest.clear();
      calls.index->indexed = 0;
    }
  }
  if (calls.count() <= mark) return;
  ErrorAside aside;
  while (calls.count() > mark) {
    size_t last = calls.count() - 1;
    if (calls.index && calls.index->indexed > last) unindex(*calls.index, last);
    calls.lenders -= calls[last].lends;
    Note gone = std::move((*calls.notes)[last]);
    calls.notes->pop_back();
  }
}

// The index, made or brought up to every note; null when memory runs out
// (the lookups then scan).
NoteIndex* index_all() noexcept {
  if (!t_calls.index) {
    t_index_owner.reset(new (std::nothrow) NoteIndex());
    t_calls.index = t_index_owner.get();
    if (!t_calls.index) return nullptr;
  }
  NoteIndex& x = *t_calls.index;
  for (; x.indexed < count(); ++x.indexed) {
    Note& n = t_calls[x.indexed];
    size_t prev = x.latest.find(n.node.get());
    if (!x.latest.set(n.node.get(), x.indexed)) return PyErr_Clear(), nullptr;
    n.set_prev(prev);
  }
  return &x;
}

// The index of the latest note below `limit` of `node` that `pick`
// accepts; else kNone. The latest notes are scanned first (a write asks
// about the node it just took); a few lookups scan the others, and once
// the calls keep asking, the index answers. Runs no Python code.
template <class Pick>
size_t latest_of(PyObject* node, size_t limit, Pick pick) noexcept {
  Calls& calls = t_calls;
  size_t end = std::min(calls.count(), limit);
  size_t scanned = end > kScanned ? end - kScanned : 0;
  for (size_t i = end; i-- > scanned;) {
    if (calls[i].node.get() == node && pick(calls[i])) return i;
  }
  bool indexed = t_calls.index && t_calls.index->indexed > 0;
  NoteIndex* x = scanned > 0 && (indexed || ++t_calls.scans > kScansBeforeIndex) ? index_all() : nullptr;
  if (x) {
    for (size_t i = x->latest.find(node); i != kNone; i = t_calls[i].prev()) {
      if (i < scanned && pick(t_calls[i])) return i;
    }
    return kNone;
  }
  for (size_t i = scanned; i-- > 0;) {
    if (t_calls[i].node.get() == node && pick(t_calls[i])) return i;
  }
  return kNone;
}

int holds_in_dict(PyObject* holder, StoredAt at, PyObject* node) noexcept {
  return at.key ? holds_at_key(holder, at.key, node) : 0;
}

int holds_in_list(PyObject* holder, StoredAt at, PyObject* node) noexcept {
  int found = 0;
  Py_BEGIN_CRITICAL_SECTION(holder);
  found = at.pos >= 0 && at.pos < PyList_GET_SIZE(holder) && PyList_GET_ITEM(holder, at.pos) == node;
  Py_END_CRITICAL_SECTION();
  return found;
}

// Calls `visit` on each entry of `c`'s storage (a dict's values, a list's
// items), borrowed, under the container's lock: `visit` runs no Python
// code. False as soon as `visit` returns false.
template <class Visit>
bool each_entry(PyObject* c, Visit visit) noexcept {
  bool ok = true;
  Py_BEGIN_CRITICAL_SECTION(c);
  if (PyList_Check(c)) {
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(c); ++i) ok = visit(PyList_GET_ITEM(c, i));
  } else if (PyDict_Check(c)) {
    Py_ssize_t pos = 0;
    PyObject* v = nullptr;
    while (ok && PyDict_Next(c, &pos, nullptr, &v)) ok = visit(v);
  }
  Py_END_CRITICAL_SECTION();
  return ok;
}

// The entries of `c`'s storage, held in `out`. 0, or -1 with MemoryError.
int entries_of(PyObject* c, std::vector<Ref>& out) noexcept {
  return each_entry(c, [&out](PyObject* v) { return try_push_back(out, Ref::borrow(v)); }) ? 0 : -1;
}

// The keys under which the dict stores `value`, in a new list.
PyObject* keys_of(PyObject* d, PyObject* value) noexcept {
  Ref keys = Ref::steal(PyList_New(0));
  if (!keys) return nullptr;
  int failed = 0;
  Py_BEGIN_CRITICAL_SECTION(d);
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (!failed && PyDict_Next(d, &pos, &k, &v)) {
    if (v == value) failed = PyList_Append(keys.get(), k);
  }
  Py_END_CRITICAL_SECTION();
  return failed < 0 ? nullptr : keys.release();
}

int drop_from_dict(PyObject* d, PyObject* node) noexcept {
  Ref keys = Ref::steal(keys_of(d, node));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* gone = nullptr;
    if (PyDict_Pop(d, PyList_GET_ITEM(keys.get(), i), &gone) < 0) return -1;
    Py_XDECREF(gone);
  }
  return 0;
}

int drop_from_list(PyObject* l, PyObject* node) noexcept {
  for (Py_ssize_t i = PyList_GET_SIZE(l) - 1; i >= 0; --i) {
    if (i < PyList_GET_SIZE(l) && PyList_GET_ITEM(l, i) == node && PyList_SetSlice(l, i, i + 1, nullptr) < 0)
      return -1;
  }
  return 0;
}

// Takes every entry that is `node` out of `container`, a dict or a list.
int give_up(PyObject* container, PyObject* node) noexcept {
  return PyList_Check(container) ? drop_from_list(container, node) : drop_from_dict(container, node);
}

// Moves the entries of the list `l` that `leaves(entry)` names behind the
// others, each side in its order, in one pass: no reference changes hands
// and no Python code runs. How many were moved, or -1 with MemoryError
// (the list as it was).
template <class Leaves>
Py_ssize_t move_behind(PyObject* l, Leaves leaves) noexcept {
  Py_ssize_t moved = -1;
  Py_BEGIN_CRITICAL_SECTION(l);
  PyObject** items = reinterpret_cast<PyListObject*>(l)->ob_item;
  Py_ssize_t n = PyList_GET_SIZE(l);
  std::vector<PyObject*> behind;
  bool room = guarded(false, [&] {
    behind.reserve(static_cast<size_t>(std::count_if(items, items + n, leaves)));
    return true;
  });
  if (room) {
    Py_ssize_t front = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (leaves(items[i])) {
        behind.push_back(items[i]);
      } else {
        items[front++] = items[i];
      }
    }
    std::copy(behind.begin(), behind.end(), items + front);
    moved = static_cast<Py_ssize_t>(behind.size());
  }
  Py_END_CRITICAL_SECTION();
  return moved;
}

// Takes the entries of the list `l` that `leaves(entry)` names out, the
// others staying in their order: moved behind them in one pass, then cut
// off; where memory runs out for that, one by one. 0, or -1.
template <class Leaves>
int take_out_all(PyObject* l, Leaves leaves) noexcept {
  Py_ssize_t moved = move_behind(l, leaves);
  Py_ssize_t n = PyList_GET_SIZE(l);
  if (moved >= 0 && PyList_SetSlice(l, n - moved, n, nullptr) == 0) return 0;
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
  PyErr_Clear();
  // Each cut of one entry takes no memory.
  for (Py_ssize_t i = PyList_GET_SIZE(l) - 1; i >= 0; --i) {
    if (i < PyList_GET_SIZE(l) && leaves(PyList_GET_ITEM(l, i)) && PyList_SetSlice(l, i, i + 1, nullptr) < 0)
      return -1;
  }
  return 0;
}

// Takes `node` out of the dict `d`, where it stood under `key`: popped
// there, or found by a read of the whole dict when it is there no more.
// 0, or -1.
int drop_at_key(PyObject* d, PyObject* key, PyObject* node) noexcept {
  PyObject* found = nullptr;
  int present = PyDict_GetItemRef(d, key, &found);
  Ref at = Ref::steal(found);
  if (present < 0) return -1;
  if (at.get() != node) return drop_from_dict(d, node);
  PyObject* gone = nullptr;
  int popped = PyDict_Pop(d, key, &gone);
  Py_XDECREF(gone);
  return popped < 0 ? -1 : 0;
}

// Takes `node` out of `lender` (a dict or a list), at the place its note
// reports when it is there (which takes no memory), else wherever its
// storage holds it. 0, or -1.
int drop_lent(PyObject* lender, PyObject* node, const HeldAt& at) noexcept {
  if (at.key && PyDict_Check(lender)) return drop_at_key(lender, at.key.get(), node);
  if (at.pos >= 0 && PyList_Check(lender) && holds_in_list(lender, at.at(), node) > 0)
    return PyList_SetSlice(lender, at.pos, at.pos + 1, nullptr);
  return give_up(lender, node);
}

// How many of the entries of `storage` (a dict or a list) are `value`
// (identity). The scan compares pointers only and takes no memory.
Py_ssize_t count_in(PyObject* storage, PyObject* value) noexcept {
  Py_ssize_t found = 0;
  each_entry(storage, [&](PyObject* v) {
    found += v == value;
    return true;
  });
  return found;
}

// The parent `node` has now, None for none.
int parent_now(PyObject* node, Ref& out) noexcept {
  if (parent_of(node, out) < 0) return -1;
  if (!out) out = Ref::borrow(Py_None);
  return 0;
}

// Whether `c` is a symbolic dict or list that no store made share a node
// (keep it as it was, not taken into it): a node it stores is one an
// adoption took into it. An object's stores mark the attributes container
// that takes them, not the object: it counts as sharing. Runs no Python
// code.
bool never_shared(PyObject* c) noexcept {
  const SymNode* node = PyDict_Check(c) || PyList_Check(c) ? native_node(c) : nullptr;
  return node && !node->shares();
}

// The path of a node going back to `lender`, whose path was `noted` when
// it was lent: the lender's path now and the key `noted` ends with (the
// lender may have moved since, its children staying where the loan took
// them). `noted` itself when either cannot tell, or when the lender's path
// names no child (one given as is, below which its children keep the paths
// they had). 0 with `out` set, or -1.
int path_back_in(PyObject* lender, PyObject* noted, Ref& out) noexcept {
  out = Ref::borrow(noted);
  if (!topology::KeyPath::check(noted)) return 0;
  topology::KeyPath* p = topology::KeyPath::cast(noted);
  Ref key;
  {
    topology::PathRead read(p, HoldPolicy::Internal);
    if (!read) return -1;
    if (p->depth() == 0) return 0;
    key = Ref::steal(p->keys().back().to_object());
  }
  TreePlace at;
  if (!key || read_place(lender, at) < 0) return -1;
  if (!at.path || !topology::KeyPath::check(at.path.get())) return 0;
  Ref path = Ref::steal(topology::child_key_path(key.get(), at.path.get()));
  if (!path) return -1;
  out = std::move(path);
  return 0;
}

// Gives `node`, whose parent is `parent_now`, the parent it had before
// (`lender`, or none) and its path back: `path`, the noted one, under no
// parent; its lender's path and its key under the lender (`under`: see
// `move_to`). Then takes it
// out of the storage that held it (`take_out()`: 0, or -1). Whole or not
// at all: a node that cannot be moved or taken out stays where it was,
// its parent and path put back. 0, or -1.
template <class TakeOut>
int restore(PyObject* node, PyObject* parent_now, PyObject* lender, PyObject* path, PyObject* under,
            TakeOut take_out) noexcept {
  PyObject* parent = lender ? lender : Py_None;
  Ref back = Ref::borrow(path);
  if (lender && path_back_in(lender, path, back) < 0) return -1;
  TreePlace before;
  if (read_place(node, before) < 0 ||
      move_to(node, parent_now != parent ? parent : nullptr, back.get(), before, under) < 0)
    return -1;
  if (take_out() == 0) return 0;
  put_back_place(node, before);
  return -1;
}

// The index of the latest note below `limit` of `c` as a container an
// apply replaced; else kNone.
size_t replaced_note_of(PyObject* c, size_t limit) noexcept {
  if (t_calls.lenders == 0) return kNone;
  return latest_of(c, limit, [](const Note& n) { return n.lends; });
}

// The index of the latest note below `limit` of `node` taken by `holder`
// as its parent, when `holder` is a container a call built; else kNone.
size_t built_note_of(PyObject* node, PyObject* holder, size_t limit) noexcept {
  size_t i = latest_of(node, limit, [holder](const Note& n) { return !n.lends && n.parent.get() == holder; });
  return i != kNone && t_calls[i].built && t_calls[i].holder.get() == holder ? i : kNone;
}

// The latest note from `mark` on of `node` taken by `holder` that a write
// of `holder` placed; else kNone.
size_t placed_note_of(PyObject* node, PyObject* holder, size_t mark) noexcept {
  size_t i = latest_of(node, count(), [holder](const Note& n) { return n.holder.get() == holder && n.placed(); });
  return i != kNone && i >= mark ? i : kNone;
}

// Whether `node` stands in `holder` on a loan that no call has settled yet.
// Runs no Python code.
bool on_open_loan(PyObject* node, PyObject* holder) noexcept {
  if (!t_calls.lent || !holder || holder == Py_None) return false;
  size_t i = latest_of(node, count(), [holder](const Note& n) { return n.lender && n.holder.get() == holder; });
  return i != kNone && !t_calls[i].settled;
}

// Counts of objects by identity, each counted object held.
class Tally {
 public:
  // Counts `obj` once more: false with MemoryError.
  bool add(PyObject* obj) noexcept {
    size_t n = counts_.find(obj);
    if (n == kNone) {
      if (!try_push_back(held_, Ref::borrow(obj))) return false;
      n = 0;
    }
    return counts_.set(obj, n + 1);
  }
  Py_ssize_t of(PyObject* obj) const noexcept {
    size_t n = counts_.find(obj);
    return n == kNone ? 0 : static_cast<Py_ssize_t>(n);
  }
  // Counts `obj` once less. Never fails: the key is there, updated in place.
  void take(PyObject* obj) noexcept {
    size_t n = counts_.find(obj);
    if (n != kNone && n > 0) counts_.set(obj, n - 1);
  }
  // The references it holds on `obj` itself: one for each object it counted.
  Py_ssize_t refs_to(PyObject* obj) const noexcept { return counts_.find(obj) != kNone; }

 private:
  AddressIndex counts_;
  std::vector<Ref> held_;
};

// The references the thread's calls hold on the containers a settlement
// judges, counted in passes over the notes when it first needs them: the
// notes' own references, the binding notes', and the noted nodes each
// container parents. The notes of the call it settles (from its marks on)
// are counted first, the notes before them only for a container that these
// leave held: a container the call built is named by its own notes alone,
// so that judging it costs what the call took, not what the calls around
// it took before it. Both passes end where the notes ended at the first:
// the notes made since (by code the settlement ran) are not counted, which
// counts low: such a container counts as held.
class CallsRefs {
 public:
  // `first`, `first_bound`: where the call's notes and its binding notes begin.
  CallsRefs(size_t first, size_t first_bound) noexcept : first_(first), first_bound_(first_bound) {}

  // Counts the call's own notes, and with `all` the notes before them
  // too. 0, or -1 with MemoryError (nothing counted).
  int ensure(bool all) noexcept {
    if (!own_) {
      end_ = count();
      end_bound_ = bind_claim::noted_count();
      first_ = std::min(first_, end_);
      first_bound_ = std::min(first_bound_, end_bound_);
      if (!count_range(first_, end_, first_bound_, end_bound_)) return forget();
      own_ = true;
    }
    if (!all || all_) return 0;
    if (!count_range(0, first_, 0, first_bound_)) return forget();
    all_ = true;
    return 0;
  }
  Py_ssize_t refs(PyObject* c) const noexcept {
    auto it = refs_.find(c);
    return it == refs_.end() ? 0 : it->second;
  }
  // The noted nodes `c` was given as their parent (the notes hold them).
  const std::vector<PyObject*>* children(PyObject* c) const noexcept {
    auto it = children_.find(c);
    return it == children_.end() ? nullptr : &it->second;
  }

 private:
  // Counts the notes [first, end) and the binding notes [first_bound, end_bound).
  bool count_range(size_t first, size_t end, size_t first_bound, size_t end_bound) noexcept {
    return guarded(false, [&] {
      for (size_t i = first; i < end; ++i) {
        const Note& n = t_calls[i];
        for (PyObject* o : {n.node.get(), n.holder.get(), n.parent.get(), n.lender.get(),
                            n.lends ? n.at_key.get() : nullptr}) {
          if (o) ++refs_[o];
        }
        if (n.parent) children_[n.parent.get()].push_back(n.node.get());
      }
      return bind_claim::count_noted_refs(first_bound, end_bound, [](PyObject* o, void* refs) noexcept {
        return guarded(false, [&] {
          ++(*static_cast<std::unordered_map<PyObject*, Py_ssize_t>*>(refs))[o];
          return true;
        });
      }, &refs_);
    });
  }
  // A pass ran out of memory: what it counted goes, and the counts start
  // again at the next question.
  int forget() noexcept {
    refs_.clear();
    children_.clear();
    own_ = all_ = false;
    return -1;
  }

  size_t first_, first_bound_;
  size_t end_ = 0, end_bound_ = 0;
  bool own_ = false;  // the call's own notes are counted
  bool all_ = false;  // and those before them
  std::unordered_map<PyObject*, Py_ssize_t> refs_;
  std::unordered_map<PyObject*, std::vector<PyObject*>> children_;
};

// How far up a chain of containers the calls built a judgment goes, or
// down the children a replaced container parents; beyond, they count as kept.
constexpr int kMaxNesting = 64;

// Whether anything beyond the calls holds `child`, which `places` places of
// a container's storage hold (and as many references of the entries read
// from it): a reference that neither those, the calls' notes, the
// settlement's own (`settling(child)`) nor the children it parents in turn
// (each once, unless held beyond themselves) account for. Code that holds
// it reaches that container through its parent. The walk goes down as far
// as kMaxNesting; beyond, and for a child whose entries it cannot read, a
// child counts as held. 1 / 0, or -1 with an error that may not be
// swallowed.
template <class Settling>
int held_beyond(CallsRefs& counted, PyObject* child, Py_ssize_t places, const Settling& settling,
                int depth = 0) noexcept {
  Py_ssize_t known = 2 * places + counted.refs(child) + settling(child);
  if (Py_REFCNT(child) <= known) return 0;
  if (depth >= kMaxNesting || !(PyDict_Check(child) || PyList_Check(child))) return 1;
  std::vector<Ref> below;  // held while they are counted
  std::vector<PyObject*> ptrs;
  bool listed = entries_of(child, below) == 0;
  for (size_t i = 0; listed && i < below.size(); ++i) listed = try_push_back(ptrs, below[i].get());
  if (!listed) return PyErr_Clear(), 1;
  std::sort(ptrs.begin(), ptrs.end());
  for (auto it = ptrs.begin(); it != ptrs.end() && Py_REFCNT(child) > known;) {
    PyObject* g = *it;
    auto next = std::upper_bound(it, ptrs.end(), g);
    int parents = markers::is_fixed_builtin(g) ? 0 : parented_by(g, child);
    int beyond = parents > 0 ? held_beyond(counted, g, next - it, settling, depth + 1) : 1;
    if (parents < 0 || beyond < 0) return -1;
    known += !beyond;
    it = next;
  }
  return Py_REFCNT(child) > known;
}

// The references that the thread's calls hold on `c`, a container a call
// built or an apply replaced: their notes (the call's own, or with `all`
// every one), the noted nodes it parents (and those of its own entries that
// it parents, for one an apply replaced, which the calls did not take,
// unless something beyond the calls and the settlement holds such an entry
// (`settling`: see `held_beyond`), which reaches `c` through it), the
// binding notes. -1 with an error that may not be swallowed.
template <class Settling>
Py_ssize_t calls_refs(CallsRefs& counted, PyObject* c, bool all, const Settling& settling) noexcept {
  if (counted.ensure(all) < 0) return PyErr_Clear(), 0;  // counts low
  Py_ssize_t own = counted.refs(c);
  std::vector<PyObject*> children;
  const std::vector<PyObject*>* noted = counted.children(c);
  bool listed = !noted || guarded(false, [&] {
    children = *noted;
    return true;
  });
  std::vector<Ref> entries;  // held while they are counted
  std::vector<PyObject*> stored;  // the entries, sorted
  if (listed && replaced_note_of(c, count()) != kNone) {
    listed = entries_of(c, entries) == 0;
    for (size_t i = 0; listed && i < entries.size(); ++i) listed = try_push_back(stored, entries[i].get());
  }
  if (!listed) return PyErr_Clear(), own;  // the children count low
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  Py_ssize_t parented = parented_by(children, c);
  if (parented < 0) return -1;
  std::sort(stored.begin(), stored.end());
  for (auto it = stored.begin(); it != stored.end();) {
    PyObject* e = *it;
    auto next = std::upper_bound(it, stored.end(), e);
    if (!markers::is_fixed_builtin(e) && !std::binary_search(children.begin(), children.end(), e)) {
      int parents = parented_by(e, c);
      int beyond = parents > 0 ? held_beyond(counted, e, next - it, settling) : 1;
      if (parents < 0 || beyond < 0) return -1;
      parented += !beyond;
    }
    it = next;
  }
  return own + parented;
}

// Whether the one reference to `c` that the calls' own do not account for
// is the caller's temporary: `c` is a value handed to a running write of
// the thread (`HandedIn`), and the interpreter finds that reference on the
// evaluation stack of the current frame, which is the caller's (the Python
// code the calls ran has returned), held by the stack itself rather than
// lent from a variable. The interpreter answers only for an object whose
// reference is the only one: the references of the calls, held by their
// notes, their frames and the nodes below `c`, none of which acts while it
// answers, are set aside for the question. A free-threaded build, where
// another thread may change the count meanwhile, is not asked.
[[gnu::cold]] bool callers_temporary(PyObject* c) noexcept {
#ifdef Py_GIL_DISABLED
  return false;
#else
  if (!HandedIn::names(c)) return false;
  Py_ssize_t count = Py_REFCNT(c);
  Py_SET_REFCNT(c, 1);
  bool temporary = PyUnstable_Object_IsUniqueReferencedTemporary(c) != 0;
  Py_SET_REFCNT(c, count);
  return temporary;
#endif
}

// A set of nodes, each held, with the test whether a node is one of them
// or sits below one. The walk up runs no Python code for native nodes.
class Tops {
 public:
  // False with MemoryError.
  bool add(PyObject* node) noexcept {
    if (few_count_ < kFew) {
      if (!has(node)) few_[few_count_++] = Ref::borrow(node);
      return true;
    }
    return try_push_back(more_, Ref::borrow(node));
  }
  bool empty() const noexcept { return few_count_ == 0; }
  // The references it holds on `obj` itself.
  Py_ssize_t refs_to(PyObject* obj) const noexcept {
    Py_ssize_t n = 0;
    for (size_t i = 0; i < few_count_; ++i) n += few_[i].get() == obj;
    if (more_.empty()) return n;
    if (!index_more()) return n + std::count_if(more_.begin(), more_.end(), [obj](const Ref& r) { return r.get() == obj; });
    size_t counted = set_.find(obj);
    return n + (counted == kNone ? 0 : static_cast<Py_ssize_t>(counted));
  }
  // Whether `node` is one of the nodes or sits below one; with
  // `stored_for_good`, not through a node that stands on a loan no call
  // has settled (a call around may still give it back to its lender).
  bool covers(PyObject* node, bool stored_for_good = false) noexcept {
    Ref at = Ref::borrow(node);
    for (size_t steps = 0; at && at.get() != Py_None && steps < 4096; ++steps) {
      if (has(at.get())) return true;
      Ref up;
      if (parent_of(at.get(), up) < 0) return PyErr_Clear(), false;
      if (stored_for_good && on_open_loan(at.get(), up.get())) return false;
      at = std::move(up);
    }
    return false;
  }
  // Keeps the bindings of its nodes and of the nodes below them, when they
  // are symbolic dicts, lists and objects whose entries (an object's
  // fields) read no more than `limit` values in all: true. Else false (a
  // node of another kind may hold nodes below it that only `covers` finds),
  // the nodes met so far kept. Runs no Python code.
  bool keep_below(size_t limit) const noexcept {
    std::vector<Ref> todo, entries;
    for (size_t i = 0; i < few_count_ + more_.size(); ++i) {
      const Ref& top = i < few_count_ ? few_[i] : more_[i - few_count_];
      if (keep_tree(top.get(), limit, todo, entries)) continue;
      // An error that may not be swallowed (a hold conflict) stays set.
      if (PyErr_Occurred()) swallow_error();
      return false;
    }
    return true;
  }

 private:
  // Keeps `top` and the nodes below it, taking what their entries read off
  // `budget` (`todo` and `entries`: room the walk reuses). False when that
  // runs out, a value may be a node of another kind, or memory runs out.
  static bool keep_tree(PyObject* top, size_t& budget, std::vector<Ref>& todo, std::vector<Ref>& entries) noexcept {
    Ref parent;
    todo.clear();
    if (walk_parent(top, parent) <= 0 || !try_push_back(todo, Ref::borrow(top))) return false;
    while (!todo.empty()) {
      Ref c = std::move(todo.back());
      todo.pop_back();
      bind_claim::keep_node(c.get());
      if (!entries_below(c.get(), entries) || entries.size() > budget) return false;
      budget -= entries.size();
      for (const Ref& e : entries) {
        if (markers::is_fixed_builtin(e.get())) continue;  // plain values and containers parent nothing
        if (walk_parent(e.get(), parent) <= 0) return false;
        // A node on a loan no call has settled is not stored for good.
        if (parent.get() != c.get() || on_open_loan(e.get(), c.get())) continue;
        if (!try_push_back(todo, Ref::borrow(e.get()))) return false;
      }
    }
    return true;
  }

  // The parent of `v` when the walk can go down from it (a symbolic dict,
  // list or object of the inline layout): 1 with it in `out` (maybe
  // empty), 0 for any other value, -1.
  static int walk_parent(PyObject* v, Ref& out) noexcept {
    ChildState st = ChildState::without_path();
    int r = native_child_state(v, st);
    if (r > 0) out = std::move(st.parent);
    if (r != 0) return r;
    Ref fields;
    return object_peek_fields(v, fields) > 0 ? object_held_parent(v, out) : 0;
  }

  // The entries of `c`, in `out`: a symbolic dict's or list's own, an
  // object's fields. False when memory runs out (MemoryError) or another
  // thread holds the object (no error set).
  static bool entries_below(PyObject* c, std::vector<Ref>& out) noexcept {
    out.clear();
    if (PyDict_Check(c) || PyList_Check(c)) return entries_of(c, out) == 0;
    Ref fields;
    if (object_peek_fields(c, fields) <= 0) return false;
    return !fields || entries_of(fields.get(), out) == 0;
  }

  // A call keeps a node or two as a rule: those need no table. The table
  // of the others is made when a test first asks (a write that walks down
  // from the nodes it stored asks none).
  static constexpr size_t kFew = 4;
  bool has(PyObject* node) const noexcept { return refs_to(node) > 0; }
  // Counts the nodes of `more_` not counted yet: false when memory runs out
  // (no error set; the count starts again at the next test).
  bool index_more() const noexcept {
    for (; indexed_ < more_.size(); ++indexed_) {
      PyObject* node = more_[indexed_].get();
      size_t n = set_.find(node);
      if (!set_.set(node, n == kNone ? 1 : n + 1)) {
        PyErr_Clear();
        set_.clear();
        indexed_ = 0;
        return false;
      }
    }
    return true;
  }

  Ref few_[kFew];
  size_t few_count_ = 0;
  std::vector<Ref> more_;  // may hold a node more than once
  mutable AddressIndex set_;  // how many times `more_` holds each of its nodes, from its start to `indexed_`
  mutable size_t indexed_ = 0;
};

// The nodes of `tops`, stored for good by a write, and those below them
// keep the bindings they have now. The walk down from them costs what they
// hold; it reads at most as many entries as there are open changes to ask
// instead, which it asks about when it meets more, or a node it cannot
// walk. 0, or -1 with an error that may not be swallowed.
int keep_below(Tops& tops) noexcept {
  if (tops.keep_below(bind_claim::open_count())) return 0;
  PyObject* fatal = PyErr_GetRaisedException();  // null: none
  bind_claim::keep_stored([](PyObject* node, void* t) noexcept { return static_cast<Tops*>(t)->covers(node, true); },
                          &tops);
  PyErr_SetRaisedException(fatal);
  return fatal ? -1 : 0;
}

// Whether the call's container `holder` stores `node`: at the place a write
// of it reported for the node (from the call's mark on), else among the
// entries of its storage, read once.
class StoredTest {
 public:
  StoredTest(PyObject* holder, const Storage& storage, size_t mark, Keeping keeping) noexcept
      : holder_(holder), storage_(storage), mark_(mark), keeping_(keeping) {}

  // 1 / 0, or -1. The place is looked up among the notes.
  int stores(PyObject* node) noexcept {
    size_t i = placed_note_of(node, holder_, mark_);
    return stores_at(node, i == kNone ? HeldAt{} : t_calls[i].held_at());
  }
  // The same, at `at`: the place the node's note reports (none: not placed).
  int stores_at(PyObject* node, const HeldAt& at) noexcept {
    if (at.placed()) {
      int found = storage_.holds_at(holder_, at.at(), node);
      if (found != 0) return found;
    } else {
      int found = at_adopted_place(node);
      if (found != kUndecided) return found;
    }
    if (read_entries() < 0) return -1;
    return entries_.of(node) > 0;
  }
  // `node` was taken out of the storage.
  void dropped(PyObject* node) noexcept { entries_.take(node); }

 private:
  static constexpr int kUndecided = 2;

  // Whether the container, a symbolic dict or list that never shared a
  // node, stores `node`, which no write placed, without reading its
  // storage. Such a container stores a node it parents only where an
  // adoption into it put it, under the key its path ends with, which one
  // lookup asks: a dict's key, or a list's position, unless the list moved
  // it since. Every road that stores into a container that exists already
  // (a write, an extend, a slice assignment, `__init__` again) reports
  // where it stored each node it took: a container that keeps what it
  // stored (`Keeping::Stored`) holds no node that no write placed. 1 / 0,
  // -1, or kUndecided (its storage says). Runs no Python code but a dict
  // key's own comparison.
  int at_adopted_place(PyObject* node) noexcept {
    if (!never_shared(holder_)) return kUndecided;
    bool list = PyList_Check(holder_);
    int none_placed = keeping_ == Keeping::Stored ? 0 : kUndecided;
    ChildState st, own;
    if (native_child_state(node, st) <= 0 || st.parent.get() != holder_ || !st.path) return none_placed;
    if (native_child_state(holder_, own) <= 0) return kUndecided;
    Ref key;
    if (topology::child_key_of(st.path.get(), own.path.get(), key) != topology::PathEq::Equal) {
      return PyErr_Occurred() ? -1 : none_placed;
    }
    if (!list) return storage_.holds_at(holder_, StoredAt{key.get()}, node);
    Py_ssize_t pos = PyLong_Check(key.get()) ? PyLong_AsSsize_t(key.get()) : -1;
    if (pos < 0 && PyErr_Occurred()) PyErr_Clear();
    if (pos >= 0 && storage_.holds_at(holder_, StoredAt{nullptr, pos}, node) != 0) return 1;
    return none_placed;
  }

 public:
  // The references it holds on `obj` itself.
  Py_ssize_t refs_to(PyObject* obj) const noexcept { return entries_.refs_to(obj); }

 private:
  int read_entries() noexcept {
    if (read_) return 0;
    std::vector<Ref> entries;
    if (storage_.entries(holder_, entries) < 0) return -1;
    for (const Ref& e : entries) {
      if (!entries_.add(e.get())) return -1;
    }
    read_ = true;
    return 0;
  }

  PyObject* holder_;
  const Storage& storage_;
  size_t mark_;
  Keeping keeping_;
  bool read_ = false;
  Tally entries_;
};

// Settles the notes of one call, from `mark` on, last first, and keeps the
// nodes that stay taken. A call that failed gives back what it took; one
// that succeeded gives back only the nodes of the wrappers it built and
// then dropped (a field that stored a clone in a wrapper's place, or a
// transform's copy).
class Settle {
 public:
  // `mark`, `first_bound`: where the call's notes and its binding notes begin.
  Settle(PyObject* holder, const Storage& storage, Keeping keeping, size_t mark, size_t first_bound,
         PyObject* failure) noexcept
      : holder_(holder), storage_(storage), keeping_(keeping), mark_(mark), failure_(failure),
        stored_(holder, storage, mark, keeping), counted_(mark, first_bound) {}

  // Whether `node` is one that stays taken, or sits below one.
  bool keeps(PyObject* node) noexcept { return kept_.covers(node); }
  // The put-backs made into symbolic dicts, to report once the call is
  // done (a call settles once).
  std::vector<Restored> take_restored() noexcept { return std::move(restored_); }
  // The call's write made and adopted `value` and did not store it.
  void not_stored(PyObject* value) noexcept { unstored_ = value; }

  // 0, or -1 with an error that may not be swallowed. Notes made while it
  // runs (by code the give-back calls) come after the call's own and are
  // left alone.
  int run() noexcept {
    PyObject* fatal = nullptr;
    if (failure_ && keeping_ == Keeping::None && prepare_leaving() < 0 && !swallow_error())
      fatal = PyErr_GetRaisedException();
    // A failed call first puts back the containers that its write-backs
    // took out of their places (their notes lend), which takes what it
    // stored there out: that is then judged as what it has become, a
    // container the call dropped. Then the nodes taken, last first, and
    // among them the containers the call's own container replaced, whose
    // copies keep their places unless the loans undone empty them.
    size_t end = count();
    for (int pass = failure_ ? 0 : 1; pass < 2; ++pass) {
      for (size_t i = end; !fatal && i-- > mark_;) {
        if (first_pass(t_calls[i]) != (pass == 0)) continue;
        Note n = t_calls[i].held();
        if (one(n) == 0) continue;
        if (n.lender && (!n.settled || goes_back(n.lender.get()))) lender_gives_up(n);
        fatal = step_failed();
      }
    }
    if (take_out_going() < 0) {
      PyObject* later = step_failed();
      if (fatal) {
        Py_XDECREF(later);
      } else {
        fatal = later;
      }
    }
    if (!fatal) fatal = out_of_memory();
    if (!fatal) return 0;
    PyErr_SetRaisedException(fatal);  // the note's copy gone with no error set (see `report_apart`)
    return -1;
  }

  // Whether a container that a call built and that took nodes noted from
  // the call's mark on has been dropped (a call that succeeded gives back
  // nothing else). 1 / 0, or -1 with an error that may not be swallowed.
  // Last first: a container that holds another was noted after it, and
  // the storage of one found dropped counts as the calls' own in the count
  // of the one it holds.
  int any_dropped() noexcept {
    Ref judged;  // the holder of the note before, judged already (held: it is compared after code ran)
    for (size_t i = count(); i-- > mark_;) {
      if (!t_calls[i].built || t_calls[i].holder.get() == holder_ || t_calls[i].holder.get() == judged.get()) continue;
      judged = Ref::borrow(t_calls[i].holder.get());
      int gone = dropped(judged.get(), 1);  // this frame holds it once
      if (gone != 0) return gone > 0 || swallow_error() ? 1 : -1;
    }
    return 0;
  }

  // Whether the call has dropped `wrapper`, a container it built: no
  // parent, not stored by the call's container, and held by nothing
  // outside the call but for `extra` references of the caller's own. A
  // call that keeps nothing drops such a wrapper that its storage shares (a
  // field that keeps a reference) now. 1 / 0, or -1.
  int dropped(PyObject* wrapper, Py_ssize_t extra) noexcept {
    int verdict = verdict_of(wrapper);
    if (verdict >= 0) return verdict;
    verdict = judge(wrapper, extra);
    if (verdict < 0 || !verdicts_.set(wrapper, static_cast<size_t>(verdict))) return -1;
    if (verdict > 0 && wrapper != holder_ && note_dropped(wrapper) < 0) return -1;
    return verdict;
  }

 private:
  PyObject* holder_;
  const Storage& storage_;
  Keeping keeping_;
  size_t mark_;
  PyObject* failure_;  // the error the call failed with; null for none
  PyObject* unstored_ = nullptr;  // borrowed: what the call's write made and did not store
  Tops kept_;
  // The wrappers judged, each with its verdict (borrowed: the notes hold
  // them until the settle ends).
  AddressIndex verdicts_;
  // The entries of the containers found dropped (but the call's own), and
  // what left the places that the put-backs took back (their reports hold
  // it), which count as the calls' own references on what they hold.
  Tally in_dropped_;
  StoredTest stored_;
  // The nodes a failed fill takes out of its storage, read in one pass
  // (`prepare_leaving`): each maps to 0 once out (or when not found), else
  // to one more than the index of its key in `leaving_keys_` (a dict), or,
  // in a list, to kThere while it stands at its one place, then to kGoing
  // once given back: the list keeps it there until the settle's end, which
  // takes every such node out in one pass (`take_out_going`).
  static constexpr size_t kThere = 1, kGoing = 2;
  AddressIndex leaving_;
  std::vector<Ref> leaving_keys_;
  bool prepared_ = false;
  bool going_ = false;  // a node of a list is marked kGoing
  CallsRefs counted_;
  // The last place of the list that fills where a node it took could not
  // be given back (-1: none): the nodes before it stay as well, each at
  // its place (see `one`).
  Py_ssize_t stuck_at_ = -1;
  int depth_ = 0;  // how many parents up the judging has gone
  // The containers whose parents are being judged, each with the
  // references its judging frame holds on it, the latest first.
  struct Judging {
    PyObject* node;
    Py_ssize_t extra;
    const Judging* below;
  };
  const Judging* judging_ = nullptr;
  bool collected_ = false;  // the collector ran for this settle
  Ref short_of_memory_;  // the first MemoryError a give-back of a failed call met (see `step_failed`)
  std::vector<Restored> restored_;  // see `take_restored`
  ListPlaces places_;  // where the copies stand in a list, for the put-backs

  int kept(PyObject* node) noexcept { return kept_.add(node) ? 0 : -1; }

  // A give-back that failed (its error pending) leaves its node whole
  // where it was. An error that may not be swallowed stops the settle: it
  // is returned. The first MemoryError of a failed call's settle is kept,
  // to be reported once the settle is done (`out_of_memory`); any other
  // error goes.
  PyObject* step_failed() noexcept {
    if (failure_ && !short_of_memory_ && PyErr_ExceptionMatches(PyExc_MemoryError)) {
      short_of_memory_ = Ref::steal(PyErr_GetRaisedException());
      return nullptr;
    }
    return swallow_error() ? nullptr : PyErr_GetRaisedException();
  }

  // The MemoryError a give-back met, the call's own error as its context,
  // to be reported in its place (null: none).
  PyObject* out_of_memory() noexcept {
    if (!short_of_memory_) return nullptr;
    PyObject* context = PyException_GetContext(short_of_memory_.get());
    if (context) {
      Py_DECREF(context);
    } else {
      PyException_SetContext(short_of_memory_.get(), Py_NewRef(failure_));
    }
    return short_of_memory_.release();
  }

  // A lent node whose give-back failed stays whole where it is, with the
  // container that borrowed it: its lender gives it up, so that it stands
  // at one place (a dict at the key, a list at the position, where its
  // own note placed it; else found by a read of its storage), and so does
  // each container it was lent through before (a chain of copies: the
  // caller's node first among them, which still stores it). The pending
  // error stays, unless a give-up raises one that may not be swallowed.
  void lender_gives_up(const Note& n) noexcept {
    PyObject* failure = PyErr_GetRaisedException();
    Ref node = Ref::borrow(n.node.get()), lender = Ref::borrow(n.lender.get()), now;
    int r = parent_now(node.get(), now);
    for (size_t at = n.lent_at, below = count(); r == 0 && lender;) {
      // The lender's own note of the node: where it stood there, and whether it was lent in turn.
      bool own = at < below && at < count() && t_calls[at].node.get() == node.get() &&
                 t_calls[at].holder.get() == lender.get();
      HeldAt place = own ? t_calls[at].held_at() : HeldAt{};
      Ref next = own ? Ref::borrow(t_calls[at].lender.get()) : Ref();
      size_t next_at = own ? t_calls[at].lent_at : 0;
      if (now.get() != lender.get()) r = give_up_lent(lender.get(), node.get(), place);
      below = at;
      at = next_at;
      lender = std::move(next);
    }
    if (r < 0 && !swallow_error()) {
      Py_XDECREF(failure);
      return;
    }
    PyErr_SetRaisedException(failure);
  }

  // `lender` takes `node`, which it lent, out of its storage (see
  // `drop_lent`), the counts of what the settle holds following. 0, or -1.
  int give_up_lent(PyObject* lender, PyObject* node, const HeldAt& place) noexcept {
    if (drop_lent(lender, node, place) < 0) return -1;
    if (verdict_of(lender) > 0 && lender != holder_) in_dropped_.take(node);
    if (lender == holder_) stored_.dropped(node);
    return 0;
  }

  // Whether `c` is given back and stands in the list that fills until the
  // settle's end, at its one place.
  bool going(PyObject* c) const noexcept { return going_ && leaving_.find(c) == kGoing; }

  // Takes the nodes given back out of the list that fills, in one pass,
  // the others keeping their order. 0, or -1.
  int take_out_going() noexcept {
    if (!going_) return 0;
    going_ = false;
    return take_out_all(holder_, [this](PyObject* v) { return leaving_.find(v) == kGoing; });
  }

  // A fill of a symbolic dict or list which failed takes each node it took
  // and still stores out of its storage as it gives them back, so that each
  // goes whole or stays where it was, at its place. One pass over the
  // storage first finds them: a dict's keys, each popped as its node goes,
  // or the nodes that stand at one place of a list, which it takes out
  // together once they are given back, the others keeping their order. A
  // node that moved on is left where it is; one that stands at more than
  // one place (a container that shares) is found by a read of the storage
  // when it goes. An object's or a record's fill finds each node through
  // its storage, which is not the holder's own entries. 0, or -1 (nothing
  // prepared: each node is then found by a read of the whole storage).
  int prepare_leaving() noexcept {
    if (!PyDict_Check(holder_) && !PyList_Check(holder_)) return 0;
    size_t listed = 0;
    for (size_t i = count(); i-- > mark_;) {
      // Borrowed: the call's own notes stay while it settles (what the read
      // of a parent runs may move them, not take them).
      PyObject* node = t_calls[i].node.get();
      if (t_calls[i].lends || t_calls[i].holder.get() != holder_ || leaving_.find(node) != kNone) continue;
      Ref now;
      if (parent_now(node, now) < 0) return -1;
      PyObject* parent = t_calls[i].parent.get();
      if (now.get() != Py_None && now.get() != parent && now.get() != holder_) continue;  // moved on
      if (!leaving_.set(node, 0)) return -1;
      ++listed;
    }
    if (listed < 2) return 0;  // one node costs one read either way
    if (find_leaving() < 0) {
      leaving_.clear();
      leaving_keys_.clear();
      return -1;
    }
    prepared_ = true;
    return 0;
  }

  // Marks where each leaving node is, and leaves out those met at more
  // than one place. 0, or -1 with MemoryError.
  int find_leaving() noexcept {
    if (PyList_Check(holder_)) {
      std::vector<Ref> found;
      if (entries_of(holder_, found) < 0) return -1;
      for (const Ref& v : found) {
        size_t met = leaving_.find(v.get());
        if (met != kNone && !leaving_.set(v.get(), met + 1)) return -1;
      }
      for (const Ref& v : found) {
        size_t met = leaving_.find(v.get());
        if (met != kNone && met > kThere) leaving_.erase(v.get());
      }
      return 0;
    }
    bool listed = true;
    std::vector<PyObject*> twice;  // borrowed: the notes hold each node
    Py_BEGIN_CRITICAL_SECTION(holder_);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (listed && PyDict_Next(holder_, &pos, &k, &v)) {
      size_t met = leaving_.find(v);
      if (met == kNone) continue;
      listed = met == 0 ? try_push_back(leaving_keys_, Ref::borrow(k)) && leaving_.set(v, leaving_keys_.size())
                        : try_push_back(twice, v);
    }
    Py_END_CRITICAL_SECTION();
    for (PyObject* node : twice) leaving_.erase(node);
    return listed ? 0 : -1;
  }

  // Whether the call's container stores `c` (`place`: where its note of
  // taking `c` says, when the caller has it): a leaving node as the pass
  // found it;
  // else its storage says, unless `may_hold` tells without reading it.
  // 1 / 0, or -1.
  int holds(PyObject* c, const HeldAt* place = nullptr) noexcept {
    size_t at = prepared_ ? leaving_.find(c) : kNone;
    if (at != kNone) return PyList_Check(holder_) ? at == kThere : at != 0;
    if (!may_hold(c, place != nullptr)) return 0;
    return place ? stored_.stores_at(c, *place) : stored_.stores(c);
  }

  // Whether the call's container may store `c` (`taken`: a note says it
  // took it). A container that never shared a node stores one only where
  // an adoption into it took it, which the calls noted: it holds no node
  // none of them took, nor the one the call's write took for its place and
  // did not store. Runs no Python code.
  bool may_hold(PyObject* c, bool taken = false) const noexcept {
    if (!never_shared(holder_)) return true;
    if (c == unstored_) return false;
    return taken || latest_of(c, count(), [this](const Note& n) { return n.holder.get() == holder_; }) != kNone;
  }
  // The verdict on `c` (1 dropped, 0 kept), or -1 when not judged yet.
  int verdict_of(PyObject* c) const noexcept {
    size_t v = verdicts_.find(c);
    return v == kNone ? -1 : static_cast<int>(v);
  }

  int note_dropped(PyObject* c) noexcept {
    std::vector<Ref> entries;
    if (entries_of(c, entries) < 0) return -1;
    for (const Ref& e : entries) {
      if (e.get() != c && !in_dropped_.add(e.get())) return -1;
    }
    return 0;
  }

  // Takes `node` out of the call's own container, which fills.
  int drop(PyObject* node) noexcept {
    if (drop_from_holder(node) < 0) return -1;
    stored_.dropped(node);
    return 0;
  }
  int drop_from_holder(PyObject* node) noexcept {
    size_t at = prepared_ ? leaving_.find(node) : kNone;
    if (at == kNone || at == 0 || at == kGoing) return storage_.drop(holder_, node);
    if (PyList_Check(holder_)) {
      leaving_.set(node, kGoing);  // the key is there
      going_ = true;
      return 0;
    }
    leaving_.set(node, 0);
    Ref key = Ref::borrow(leaving_keys_[at - 1].get());  // the lookup may run the key's code
    return drop_at_key(holder_, key.get(), node);
  }

  int judge(PyObject* wrapper, Py_ssize_t extra) noexcept {
    // A failed call puts back in its place a container that a write-back
    // took out of it (`back_in_place`): it is not dropped.
    if (failure_ && goes_back(wrapper)) return 0;
    Ref parent;
    if (parent_now(wrapper, parent) < 0) return -1;
    if (parent.get() != Py_None) {
      // A parent the calls built, or one an apply replaced, goes with its
      // nodes when they dropped it (this frame holds it once).
      if (depth_ >= kMaxNesting) return 0;
      if (built_note_of(wrapper, parent.get(), count()) == kNone && replaced_note_of(parent.get(), count()) == kNone)
        return 0;
      ++depth_;
      Judging here{wrapper, extra, judging_};
      judging_ = &here;
      int up = dropped(parent.get(), 1);
      judging_ = here.below;
      --depth_;
      if (up <= 0) return up;
    }
    int held = holds(wrapper);
    if (held < 0) return -1;
    if (held) {
      if (failure_ == nullptr || keeping_ != Keeping::None) return 0;
      if (drop(wrapper) < 0) return -1;
    }
    // Kept by a caller's value or user code: it stays as it is, its binding
    // included; but a container an apply replaced is the caller's own, whose
    // bindings go back with the call's.
    int beyond = held_beyond_calls(wrapper, extra);
    if (beyond > 0 && !collected_) return judge_after_collecting(wrapper, extra);
    if (beyond < 0) return -1;
    if (beyond == 0) return 1;
    return replaced_note_of(wrapper, count()) != kNone ? 0 : kept(wrapper);
  }

  // A count that says held may count garbage: the frame of user code that
  // kept a caught error (`err = e`, `sys.exc_info()`, errors gathered for a
  // group) holds its locals in a cycle through the error's traceback. Such
  // a cycle, which the call's own user code just made, is in the youngest
  // generation: the collector collects that generation once for the settle
  // (no more: the cost stays apart from the size of the heap), and the
  // wrapper is judged again from its state as it is then, since the
  // collection ran Python code (finalizers, weakref callbacks) that may
  // have moved it. The notes keep every object the settle holds borrowed,
  // so the collection frees none of them; their own references are outside
  // the cycle, so the cycle goes and the count drops. With the collector
  // disabled nothing runs, and garbage counts as a holder.
  [[gnu::cold]] int judge_after_collecting(PyObject* wrapper, Py_ssize_t extra) noexcept {
    collected_ = true;
    int ran = collect_young();
    if (ran < 0) return -1;
    return ran ? judge(wrapper, extra) : kept(wrapper);
  }

  // Whether anything but the calls holds `c`, a container a call built:
  // its reference count beyond the calls' own references, the storage of
  // the containers found dropped, the frames of the failure's traceback
  // and `extra`, the settle's own, and beyond the caller's temporary.
  // 1 / 0, or -1.
  // The call's own notes are asked first: when they account for every
  // reference, the notes before them, which can only account for more,
  // need no reading.
  int held_beyond_calls(PyObject* c, Py_ssize_t extra) noexcept {
    Py_ssize_t others = in_dropped_.of(c) + in_dropped_.refs_to(c) + stored_.refs_to(c) + kept_.refs_to(c);
    if (verdict_of(holder_) > 0 && c != holder_ && may_hold(c)) {
      others += count_in(holder_, c);
    } else {
      others += going(c);  // the list's entry, taken out at the settle's end
    }
    others += extra + (failure_ ? traceback_refs(failure_, c) : 0);
    auto settling = [this](PyObject* x) { return settling_refs(x); };
    Py_ssize_t own = calls_refs(counted_, c, false, settling);
    if (own < 0) return -1;
    if (Py_REFCNT(c) - others - own <= 0) return 0;
    own = calls_refs(counted_, c, true, settling);
    if (own < 0) return -1;
    Py_ssize_t beyond = Py_REFCNT(c) - others - own;
    return beyond > 1 || (beyond == 1 && !callers_temporary(c));
  }

  // The references the settlement holds on `x`, an entry of a container it
  // judges: those it counts as the calls' own, and those of the frames
  // that judge `x` (they judge its parent first).
  Py_ssize_t settling_refs(PyObject* x) const noexcept {
    Py_ssize_t n = in_dropped_.of(x) + in_dropped_.refs_to(x) + stored_.refs_to(x) + kept_.refs_to(x);
    for (const Judging* j = judging_; j; j = j->below) n += j->node == x ? j->extra : 0;
    return n + (failure_ ? traceback_refs(failure_, x) : 0);
  }

  // Whether the call's own container took `c` (a note from the call's mark on).
  bool took(PyObject* c) const noexcept {
    size_t i = latest_of(c, count(), [this](const Note& n) { return !n.lends && n.holder.get() == holder_; });
    return i != kNone && i >= mark_;
  }

  // Whether `c` is a container an apply replaced, which a write then took
  // out of its place, and which the call's own container did not take (a
  // node it took goes back where it was before the call). A place in a
  // container that a call built is none that `c` had before the call: the
  // wrapper of a plain value the call made, or a node of the caller's that
  // such a wrapper took in, was the call's to replace, and what the spec
  // made of it stays there. The latest place it was taken out of tells (a
  // copy made of it at another place may have failed before its write).
  // Whether a failed call settles `n` before the nodes taken: a container
  // an apply replaced that goes back to a place of its own, or that gets
  // back only its path.
  bool first_pass(const Note& n) const noexcept {
    return failure_ && n.lends && (!n.parent || goes_back(n.node.get()));
  }

  bool goes_back(PyObject* c) const noexcept {
    size_t i = replaced_note_of(c, count());
    if (i != kNone && !t_calls[i].parent) i = latest_of(c, i, [](const Note& n) { return n.lends && n.parent; });
    if (i == kNone || i < mark_) return false;
    PyObject* place = t_calls[i].parent.get();
    if (built_note_of(c, place, count()) != kNone) return false;
    return place != holder_ || !took(c);
  }

  // Such a container goes back to the place `n` names, and what the call
  // stored in its place leaves, before anything else is settled (what it
  // lent comes back to it then). 0, or -1.
  // One that the call's container took goes back where it was before the
  // call (its own note). What the call stored in its place stays, as any
  // entry of the prefix the call keeps, but for a copy that lost to it what
  // it borrowed from it (`took_back`): emptied, that copy is what the spec
  // refused, and it is taken out there, where the call keeps what it
  // stored: the failing entry stays unstored.
  int back_in_place(const Note& n) noexcept {
    PyObject *c = n.node.get(), *holder = n.parent.get();
    if (!goes_back(c)) {
      if (holder != holder_ || keeping_ != Keeping::Stored || !took(c)) return 0;
      int emptied = took_back(c);
      if (emptied <= 0) return emptied;
      return take_out_replacing(c, holder, n.at_key.get(), n.at_pos) < 0 ? -1 : 0;
    }
    Ref now;
    if (parent_now(c, now) < 0) return -1;
    if (now.get() != Py_None && now.get() != holder) return 0;  // taken since
    Ref left;
    int r = put_back_replaced(c, holder, n.at_key.get(), n.at_pos, n.old_path.get(), n.under.get(), left, places_);
    if (r <= 0 || !PyDict_Check(holder)) return r < 0 ? -1 : 0;
    // The report holds what left, which counts as the calls' own when it is judged.
    if (left && !in_dropped_.add(left.get())) return -1;
    return try_push_back(restored_, Restored{Ref::borrow(holder), Ref::borrow(n.at_key.get()), std::move(left),
                                             Ref::borrow(c)})
               ? 0
               : -1;
  }

  // Whether `c`, a container an apply replaced, got back a node that the
  // call lent from it (the loan undone: the node's parent is `c` again),
  // which leaves what borrowed it short of it. Reads `c`'s entries and the
  // notes of those it parents. 1 / 0, or -1.
  int took_back(PyObject* c) noexcept {
    std::vector<Ref> entries;
    if (entries_of(c, entries) < 0) return -1;
    for (const Ref& e : entries) {
      if (markers::is_fixed_builtin(e.get())) continue;
      Ref parent;
      if (parent_of(e.get(), parent) < 0) return -1;
      if (parent.get() != c) continue;
      size_t i = latest_of(e.get(), count(), [c](const Note& loan) { return !loan.lends && loan.lender.get() == c; });
      if (i != kNone && i >= mark_) return 1;
    }
    return 0;
  }

  // A container held by reference that an apply replaced at a place a
  // fill made (`GiveBack::own_places`) gets back the path it had there, no
  // parent, where it has none now; the fill keeps what stands there. 0, or -1.
  int path_back(const Note& n) noexcept {
    Ref now;
    if (parent_now(n.node.get(), now) < 0) return -1;
    if (now.get() != Py_None) return 0;
    return restore(n.node.get(), now.get(), nullptr, n.old_path.get(), n.under.get(), [] { return 0; });
  }

  int one(const Note& n) noexcept {
    if (n.lends) {  // it took nothing
      if (!failure_) return 0;
      return n.parent ? back_in_place(n) : n.old_path ? path_back(n) : 0;
    }
    PyObject *node = n.node.get(), *holder = n.holder.get();
    bool collected = collected_;
    Ref now;
    if (parent_now(node, now) < 0) return -1;
    if (now.get() != Py_None && now.get() != n.parent.get() && now.get() != holder) return kept(node);  // moved on
    int held = 0;  // the call's own container, which fills, stores it: it is taken out
    if (holder == holder_) {
      if (!failure_) return kept(node);
      HeldAt place = n.held_at();
      held = holds(node, &place);
      if (held < 0) return -1;
      // A write's store is done, but for a node it took on a loan that it
      // never settled: that one goes back to its lender, as a borrower's.
      if (held && keeping_ == Keeping::Stored) return n.lender ? kept_on_loan(n, now.get(), collected) : kept(node);
      if (held && stuck_at_ >= 0 && place_in_list(node) < stuck_at_) return kept(node);
    } else {
      // This frame holds `n`'s references and `now`.
      int gone = n.built ? dropped(holder, n.refs_to(holder) + (now.get() == holder)) : 0;
      if (gone < 0) return -1;
      if (collected_ != collected) return one(n);  // the collection ran code: the node is read again
      if (!gone) return n.lender ? kept_on_loan(n, now.get(), collected) : kept(node);
    }
    int r = restore(node, now.get(), n.lender.get(), n.old_path ? n.old_path.get() : Py_None, n.under.get(),
                    [&] { return held ? drop(node) : 0; });
    if (r < 0 && held) stuck(node);
    return r;
  }

  // The place of `node` in the list that fills, read by identity; -1 for
  // none (a dict). Runs no Python code.
  Py_ssize_t place_in_list(PyObject* node) const noexcept {
    if (!PyList_Check(holder_)) return -1;
    for (Py_ssize_t i = PyList_GET_SIZE(holder_) - 1; i >= 0; --i) {
      if (PyList_GET_ITEM(holder_, i) == node) return i;
    }
    return -1;
  }

  // `node`, which the list that fills stores, could not be given back: it
  // stays where it was, at its place, with its path. Taking out a node
  // before it would move it off the place its path names: those stay too
  // (the notes go last first, so that they come after it), the nodes after
  // it going as they were to. Rare: the scan runs only on this road.
  void stuck(PyObject* node) noexcept { stuck_at_ = std::max(stuck_at_, place_in_list(node)); }

  // Whether the lender of `n`, which the call dropped, held its node on a
  // loan in turn (and its lender maybe too), from a container that goes
  // back to its place or that the call has not dropped (your node, which
  // code the walk ran moved in the list, so that the walk copied it twice):
  // the node goes back along the loans, to that container in the end, also
  // through lenders dropped. 1 / 0, or -1. Each step reads an earlier note;
  // judging a lender may run code (a collection), after which the caller
  // reads its node again. `now`: the node's parent, which the caller holds.
  int lent_on(const Note& n, PyObject* now) noexcept {
    PyObject* node = n.node.get();
    Ref lender = Ref::borrow(n.lender.get());
    for (size_t at = n.lent_at, below = count(); at < below;) {
      const Note& own = t_calls[at];
      if (own.node.get() != node || own.holder.get() != lender.get() || !own.lender) return 0;
      bool settled = own.settled;
      lender = Ref::borrow(own.lender.get());
      below = std::exchange(at, own.lent_at);  // read before the judgment, which may move the notes
      if (goes_back(lender.get())) return 1;
      if (settled) continue;  // that lender was found dropped when its loan settled
      int gone = dropped(lender.get(), n.refs_to(lender.get()) + (now == lender.get()) + 1);
      if (gone <= 0) return gone < 0 ? -1 : 1;
    }
    return 0;
  }

  // A node lent to a container that stays (the call's own container that
  // keeps what it stored among them). A call that succeeds keeps it
  // there: it settled its own loans before it stored anything, and a loan
  // from a container that a call around built is that call's to settle.
  // A failed call keeps it when the lender was dropped (or the loan
  // settled), but for a lender that goes back to its place or lent on what
  // such a lender, or one the call did not drop, lent it (`lent_on`); else
  // the loan is undone, the node going back to its lender and out of the
  // borrower's storage (a dict or a list; any other borrower keeps it, and
  // the lender gives it up).
  // `collected`: whether the collector had run when `one` read `now`; a
  // collection since reads the node again. 0, or -1.
  int kept_on_loan(const Note& n, PyObject* now, bool collected) noexcept {
    PyObject *node = n.node.get(), *lender = n.lender.get();
    // A loan the call settled stands, but one from a container that goes
    // back to its place: that container takes back what it lent.
    if (!failure_ || (n.settled && !goes_back(lender))) return kept(node);
    int gone = dropped(lender, n.refs_to(lender) + (now == lender));
    if (gone > 0) {
      int on = lent_on(n, now);
      gone = on < 0 ? -1 : !on;
    }
    if (gone >= 0 && collected_ != collected) return one(n);
    if (gone > 0) return kept(node);
    if (gone < 0) return -1;
    PyObject* borrower = n.holder.get();
    bool droppable = PyDict_Check(borrower) || PyList_Check(borrower);
    PyObject* from = droppable ? borrower : lender;
    auto take_out = [&] {
      // A dropped container's entries were counted as the calls' own.
      Py_ssize_t counted = verdict_of(from) > 0 && from != holder_ ? count_in(from, node) : 0;
      if (give_up(from, node) < 0) return -1;
      while (counted-- > 0) in_dropped_.take(node);
      if (from == holder_) stored_.dropped(node);  // the call's own container, as `drop` does
      return 0;
    };
    if (!droppable) return take_out() < 0 ? -1 : kept(node);
    if (restore(node, now, lender, n.old_path ? n.old_path.get() : Py_None, n.under.get(), take_out) < 0) return -1;
    // A copy a call built holds no longer what its spec made of it.
    return n.built ? unbind_emptied(borrower) : 0;
  }
};

// The call's own result stands: `failed` (null: nothing), what failed in
// its settling after it, is reported apart, as unraisable, and `pending`
// (null: none), the call's own error, is set again. An error that may not
// be swallowed is not reported apart: it is set in place of `pending`, for
// the call to return (`GiveBack::end_ok`). The settling lets go of what
// it held first, with no error set: a release runs code, and one that runs
// out of memory meanwhile (a finalized object's own dict that cannot be
// detached) reports and clears the error set.
void report_apart(PyObject* failed, PyObject* holder, PyObject* pending) noexcept {
  if (failed && !PyErr_GivenExceptionMatches(failed, PyExc_Exception)) {
    Py_XDECREF(pending);
    pending = failed;
  } else if (failed) {
    PyErr_SetRaisedException(failed);
    PyErr_WriteUnraisable(holder);
  }
  PyErr_SetRaisedException(pending);
}

// Whether the lender of the loan noted at `i` has been dropped by the call:
// 1 / 0, or -1.
int lender_dropped(Settle& judge, size_t i) noexcept {
  Note n = t_calls[i].held();
  return judge.dropped(n.lender.get(), n.refs_to(n.lender.get()));
}

}  // namespace

const Storage kDictStorage{holds_in_dict, entries_of, drop_from_dict};
const Storage kListStorage{holds_in_list, entries_of, drop_from_list};

void GiveBack::end() noexcept {
  if (opened()) {
    end_opened();
    return;
  }
  // Nothing taken: only the bindings the call changed may go back.
  if (claims_.opened() && !kept_ && PyErr_Occurred()) claims_.roll_back();
  if (opened()) {
    // Code the put-back ran took nodes: they stay taken, and the limit a
    // commit set on the opening goes.
    if (committed_) t_calls.lend_limit = outer_limit_;
    if (outermost()) {
      drop_from(0);
      t_calls.lent = false;
    }
  }
}

// A call that returns without `end_ok` has its result already: what its
// settling raises after a success is reported apart.
void GiveBack::end_at_scope() noexcept {
  bool failing = PyErr_Occurred() != nullptr;
  end();
  if (!failing && PyErr_Occurred()) PyErr_WriteUnraisable(holder_);
}

void GiveBack::end_opened() noexcept {
  if (committed_) t_calls.lend_limit = outer_limit_;
  if (count() > mark_) {
    // While a call settles, no container lends: a loan to the code the
    // settling runs (a finalizer the collection calls, a key's comparison)
    // would be noted after the notes it settles, which go with it, and
    // never settled: the node would stay where its lender holds it as well.
    // Such a node counts as held by another parent there.
    size_t limit = t_calls.lend_limit;
    t_calls.lend_limit = 0;
    end_with_notes();
    t_calls.lend_limit = limit;
    return;
  }
  // On success the notes pass up: a call around this one that fails puts
  // them back unless its own store keeps the node.
  if (!kept_ && PyErr_Occurred()) claims_.roll_back();
  if (outermost()) t_calls.lent = false;
}

// A call that is not open has seen no note made, so the notes it would
// begin with are those there are when it opens; a commit it made meanwhile
// takes effect then, before any note of its own. The calls around it that
// are not open yet open with it, with the same first note, their loan
// limits nesting as the calls do: the outermost that committed keeps the
// limit found, and each one inside it the limit that one set. One walk
// out, with no recursion: the calls can nest as deep as the stack allows.
void GiveBack::open_from_outer() noexcept {
  size_t mark = count();
  size_t found = t_calls.lend_limit, lowered = std::min(found, mark);
  GiveBack* outermost_committed = nullptr;
  for (GiveBack* g = this; g && !g->opened(); g = g->outer()) {
    g->mark_ = mark;
    if (g->committed_) {
      g->outer_limit_ = lowered;
      outermost_committed = g;
    }
  }
  if (!outermost_committed) return;
  outermost_committed->outer_limit_ = found;
  t_calls.lend_limit = lowered;
}

template <class Pick>
bool GiveBack::any_running(Pick pick) noexcept {
  for (bind_claim::Scope* s = bind_claim::Scope::innermost(); s; s = s->outer()) {
    auto* g = static_cast<GiveBack*>(s->owner());
    if (g && pick(*g)) return true;
  }
  return false;
}

bool GiveBack::filling(PyObject* holder) noexcept {
  return any_running([holder](const GiveBack& g) { return g.holder_ == holder && g.keeping_ == Keeping::None; });
}

bool GiveBack::running_over(PyObject* holder) noexcept {
  return any_running([holder](const GiveBack& g) { return g.holder_ == holder; });
}

GiveBack* GiveBack::outer() const noexcept {
  for (bind_claim::Scope* s = claims_.outer(); s; s = s->outer()) {
    if (s->owner()) return static_cast<GiveBack*>(s->owner());
  }
  return nullptr;
}

void GiveBack::give_back_since(PyObject* holder, const Storage& storage, size_t mark) noexcept {
  if (count() <= mark) return;  // it took nothing
  GiveBack call(holder, storage, Keeping::Stored);
  call.mark_ = mark;
}  // its end settles the notes from `mark` on, the error pending

void GiveBack::open_all() noexcept {
  for (bind_claim::Scope* s = bind_claim::Scope::innermost(); s; s = s->outer()) {
    auto* g = static_cast<GiveBack*>(s->owner());
    if (g) {
      if (!g->opened()) g->open_from_outer();
      return;
    }
  }
}

int GiveBack::commit_opened() noexcept {
  if (!committed_) {
    committed_ = true;
    outer_limit_ = t_calls.lend_limit;
    t_calls.lend_limit = std::min(t_calls.lend_limit, mark_);
  }
  return t_calls.lent ? settle_loans() : 0;
}

int GiveBack::settle_loans() noexcept {
  PyObject* refused = nullptr;
  {
    Settle judge(holder_, storage_, keeping_, mark_, claims_.first_noted(), nullptr);
    for (size_t i = mark_; !refused && i < count(); ++i) {
      // Read by index: the judgment runs code, which may move the notes.
      if (!t_calls[i].lender || t_calls[i].settled || t_calls[i].lent_at < mark_) continue;
      int gone = lender_dropped(judge, i);
      if (gone == 0) {
        Ref node = Ref::borrow(t_calls[i].node.get()), path;
        if (current_path(node.get(), nullptr, path) == 0) shared_hold_error(node.get(), path.get(), false);
      }
      if (gone <= 0) refused = PyErr_GetRaisedException();
      if (gone > 0) t_calls[i].settled = true;
    }
  }  // what the judgment held goes with no error set (see `report_apart`)
  if (!refused) return 0;
  PyErr_SetRaisedException(refused);
  return -1;
}

void GiveBack::end_with_notes() noexcept {
  if (!kept_ && PyErr_Occurred()) {
    settle();
  } else {
    give_back_dropped();
    if (keeping_ == Keeping::Stored) {
      keep_bindings();
    } else {
      if (built_) mark_built();
      if (t_calls.lenders) own_places();
    }
  }
  if (outermost()) {
    drop_from(0);
    t_calls.lent = false;
  }
}

void GiveBack::settle() noexcept {
  PyObject* failure = PyErr_GetRaisedException();
  {
    Settle settle(holder_, storage_, keeping_, mark_, claims_.first_noted(), failure);
    settle.not_stored(unstored_);
    if (settle.run() < 0) {
      PyObject* fatal = PyErr_GetRaisedException();
      Py_XDECREF(failure);
      failure = fatal;
    }
    // The bindings the call changed go back, but for the nodes it keeps.
    PyErr_SetRaisedException(failure);
    claims_.roll_back([](PyObject* node, void* s) noexcept { return static_cast<Settle*>(s)->keeps(node); },
                      &settle);
    failure = PyErr_GetRaisedException();
    if (!reports_.keep(settle.take_restored())) {
      // An allocation that failed giving back is the error reported, the call's own its context.
      PyErr_NoMemory();
      PyObject* short_of_memory = PyErr_GetRaisedException();
      PyException_SetContext(short_of_memory, failure);
      failure = short_of_memory;
    }
  }  // what the settle held goes with no error set (see `report_apart`)
  drop_from(mark_);
  PyErr_SetRaisedException(failure);
}

bool RestoredReports::keep(std::vector<Restored>&& restored) noexcept {
  if (restored.empty() || list_) return true;  // a call settles once
  list_ = new (std::nothrow) std::vector<Restored>(std::move(restored));
  return list_ != nullptr;
}

void RestoredReports::tell() noexcept {
  std::unique_ptr<std::vector<Restored>> list(std::exchange(list_, nullptr));
  for (const Restored& r : *list) {
    // A listener runs as the code of a `finally` clause around the call
    // does: with the call's error handled, so that an error it raises
    // takes the call's place, the call's error at the end of its context.
    PyObject* failure = PyErr_GetRaisedException();
    PyObject* handled = PyErr_GetHandledException();
    if (failure) PyErr_SetHandledException(failure);
    int told = report_put_back(r.holder.get(), r.key.get(), r.left.get(), r.back.get());
    if (failure) PyErr_SetHandledException(handled);
    Py_XDECREF(handled);
    if (told == 0) {
      PyErr_SetRaisedException(failure);
      continue;
    }
    // One raised with no context (a MemoryError) gets the call's error.
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(raised);
    if (!context && raised != failure) PyException_SetContext(raised, Py_XNewRef(failure));
    Py_XDECREF(context);
    Py_XDECREF(failure);
    PyErr_SetRaisedException(raised);
    if (!error_is_swallowable()) return;  // an interrupt ends the reports
  }
}

void GiveBack::mark_built() noexcept {
  // The nodes this container took stay its own; if a call around fails,
  // they go back with the container when that call drops it.
  for (size_t i = mark_; i < count(); ++i) {
    Note& n = t_calls[i];
    if (n.holder.get() == holder_) n.built = true;
  }
}

void GiveBack::own_places() noexcept {
  // What the fill stored at its container's places is what its spec made:
  // a container an apply replaced at one of them stood there by the fill's
  // own doing, and a call around that fails does not put it back there.
  // Only its path goes back, when it stood there held by reference (see
  // `Settle::path_back`). The container outlives the call: letting go of
  // the note's reference to it runs no code.
  for (size_t i = mark_; i < count(); ++i) {
    Note& n = t_calls[i];
    if (n.lends && n.parent.get() == holder_) Ref place = std::exchange(n.parent, Ref());
  }
}

void GiveBack::keep_bindings() noexcept {
  // A fill of the same container that fails gives back what it holds.
  if (!bind_claim::any_noted() || filling(holder_)) return;
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* failed = nullptr;
  {
    StoredTest test(holder_, storage_, mark_, keeping_);
    Tops stored;
    for (size_t i = mark_; !failed && i < count(); ++i) {
      if (t_calls[i].holder.get() != holder_) continue;
      // The node and its place are held apart from the notes, which the
      // test may change or move.
      Ref node = Ref::borrow(t_calls[i].node.get());
      int held = test.stores_at(node.get(), t_calls[i].held_at());
      if (held < 0 || (held > 0 && !stored.add(node.get()))) failed = PyErr_GetRaisedException();
    }
    if (!failed && !stored.empty() && keep_below(stored) < 0) failed = PyErr_GetRaisedException();
  }
  report_apart(failed, holder_, pending);
}

void GiveBack::give_back_dropped() noexcept {
  bool any = false;
  for (size_t i = mark_; !any && i < count(); ++i) any = t_calls[i].built && t_calls[i].holder.get() != holder_;
  if (!any) return;
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* failed = nullptr;
  {
    Settle settle(holder_, storage_, keeping_, mark_, claims_.first_noted(), nullptr);
    int dropped = settle.any_dropped();
    if (dropped < 0 || (dropped > 0 && settle.run() < 0)) failed = PyErr_GetRaisedException();
  }
  report_apart(failed, holder_, pending);
}

void note_vacated(PyObject* old, const Vacated& v) noexcept {
  Calls& calls = t_calls;
  if (calls.lenders == 0 || v.storage != v.parent) return;
  bool list = PyList_Check(v.storage);
  if (!list && !PyDict_Check(v.storage)) return;
  Py_ssize_t pos = list ? v.position : -1;
  if (list && pos < 0) {
    pos = v.key && PyLong_Check(v.key) ? PyLong_AsSsize_t(v.key) : -1;
    if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
    if (pos < 0) return;  // no position to tell
  }
  size_t i = replaced_note_of(old, calls.count());
  if (i == kNone) return;
  // A container stands where it was taken from with no parent there when
  // it was held by reference: it goes back as it was, its path kept. Taken
  // out before in this call, it stood as the first take found it (the
  // take left it no parent and the empty path), at this place too when it
  // was held by reference at another one.
  Ref unparented, under;
  size_t first = calls[i].parent ? i : replaced_note_of(old, i);
  ChildState st;
  if (first != kNone && calls[first].parent && (first == i || calls[first].old_path)) {
    unparented = Ref::borrow(calls[first].old_path.get());
    under = Ref::borrow(calls[first].under.get());
  } else if (native_child_state(old, st) > 0 && (!st.parent || st.parent.get() == Py_None)) {
    unparented = st.path ? std::move(st.path) : Ref::borrow(Py_None);
    // Its detach re-paths its children below the empty path: they go back
    // under the key path they stood under when the apply replaced it.
    under = Ref::borrow(calls[i].under.get());
  } else {
    PyErr_Clear();  // a state it cannot read counts as parented there
  }
  Note& n = calls[i];
  // What the note held before goes once it is written: a release may run code.
  Ref parent = std::exchange(n.parent, Ref::borrow(v.parent));
  Ref key = std::exchange(n.at_key, Ref::borrow(list ? v.stored : v.key));
  Ref path = std::exchange(n.old_path, std::move(unparented));
  Ref was_under = std::exchange(n.under, std::move(under));
  n.at_pos = pos;
}

bool lendable(PyObject* node, PyObject* parent, Loan* out) noexcept {
  if (!noting()) return false;
  size_t at = built_note_of(node, parent, t_calls.lend_limit);
  if (at == kNone) at = replaced_note_of(parent, t_calls.lend_limit);
  if (at == kNone) return false;
  if (out) *out = Loan{parent, at};
  return true;
}

namespace {

void note_stored_in(Calls& calls, PyObject* holder, PyObject* node, StoredAt at) noexcept {
  size_t end = calls.count();
  auto taken = [holder](const Note& n) { return n.holder.get() == holder; };
  // The write took it last, as a rule.
  size_t i = end - 1;
  if (calls[i].node.get() != node || !taken(calls[i])) {
    if (markers::is_primitive_type(node)) return;  // a primitive is no node
    i = latest_of(node, end, taken);
    if (i == kNone) return;
  }
  Note& n = calls[i];
  // The key it replaces goes once the note is written: releasing it may run
  // code (a finalizer) that grows and moves the notes.
  Ref replaced = std::exchange(n.at_key, Ref::borrow(at.key));
  n.at_pos = at.pos;
}

}  // namespace

VN_HOT void note_stored(PyObject* holder, PyObject* node, StoredAt at) noexcept {
  Calls& calls = t_calls;
  // Notes live only while a call runs.
  if (calls.count() != 0) [[unlikely]]
    note_stored_in(calls, holder, node, at);
}

namespace {

[[gnu::noinline]] int store_noted(PyObject* d, PyObject* key, PyObject* value) noexcept {
  if (PyDict_SetItem(d, key, value) < 0) return -1;
  note_stored(d, value, StoredAt{key});
  return 0;
}

[[gnu::noinline]] int append_noted(PyObject* l, PyObject* value) noexcept {
  Py_ssize_t at = PyList_GET_SIZE(l);
  if (PyList_Append(l, value) < 0) return -1;
  note_stored(l, value, StoredAt{nullptr, at});
  return 0;
}

}  // namespace

// A store that runs code (a key's comparison, the release of the value it
// replaces) leaves the thread with no notes when it found none: a call that
// code runs ends within it, and its notes with it.
VN_HOT int store_at_key(PyObject* d, PyObject* key, PyObject* value) noexcept {
  if (count() != 0) [[unlikely]]
    return store_noted(d, key, value);
  return PyDict_SetItem(d, key, value);
}

VN_HOT int append_stored(PyObject* l, PyObject* value) noexcept {
  if (count() != 0) [[unlikely]]
    return append_noted(l, value);
  return PyList_Append(l, value);
}

int note_taken(PyObject* node, PyObject* holder, PyObject* parent, PyObject* old_path, PyObject* under,
               const Loan* loan) noexcept {
  if (!noting()) return 0;
  GiveBack::open_all();
  if (loan) t_calls.lent = true;
  Note n;
  n.node = Ref::borrow(node);
  n.holder = Ref::borrow(holder);
  n.parent = Ref::borrow(parent);
  n.old_path = Ref::borrow(old_path);
  n.under = Ref::borrow(under);
  if (loan) {
    n.lender = Ref::borrow(loan->lender);
    n.lent_at = static_cast<uint32_t>(loan->at);
  }
  return push_note(std::move(n));
}

void HandedIn::enter(PyObject* value) noexcept {
  // A plain dict or list lends nothing.
  if (PyDict_CheckExact(value) || PyList_CheckExact(value)) return;
  value_ = value;
  outer_ = t_handed_in;
  t_handed_in = this;
}

void HandedIn::leave() noexcept { t_handed_in = outer_; }

bool HandedIn::names(PyObject* value) noexcept {
  for (const HandedIn* h = t_handed_in; h; h = h->outer_) {
    if (h->value_ == value) return true;
  }
  return false;
}

namespace {

// The containers the thread's applies run over, innermost first.
struct ApplyingOver {
  PyObject* node;  // borrowed: the apply's caller holds it
  const ApplyingOver* outer;
};
constinit thread_local const ApplyingOver* t_applying = nullptr;

class Applying {
 public:
  explicit Applying(PyObject* node) noexcept : frame_{node, t_applying} { t_applying = &frame_; }
  ~Applying() { t_applying = frame_.outer; }
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;

 private:
  ApplyingOver frame_;
};

// Whether `c`, whose apply gave another value, is a container the apply
// replaced: one with no parent (`unparented` set), or whose parent an apply
// of the thread runs over (which then writes the value back in its place).
// 1 / 0, or -1 with an error that may not be swallowed (a parent it cannot
// read counts as no).
int replaceable(PyObject* c, bool& unparented) noexcept {
  Ref parent;
  if (parent_of(c, parent) < 0) return swallow_error() ? 0 : -1;
  unparented = !parent || parent.get() == Py_None;
  if (unparented) return 1;
  for (const ApplyingOver* a = t_applying; a; a = a->outer) {
    if (a->node == parent.get()) return 1;
  }
  return 0;
}

// Notes `c`, a container the running apply replaced, as lending its nodes
// to the adoptions of the thread's calls until the call running now
// settles. 0, or -1.
[[gnu::cold]] int note_replaced(PyObject* c) noexcept {
  if (write_back::OwnBinding::running(c)) return 0;  // its own binding keeps it
  bool unparented = false;
  int replaced = replaceable(c, unparented);
  if (replaced <= 0) return replaced;
  // Replaced again after a write took it out of its place (your code wrote
  // it back inside the call): the earlier note keeps that place, where a
  // failure puts it back, and lends its nodes to this copy too. In a list,
  // what stood there no longer tells the place: its position does.
  size_t earlier = replaced_note_of(c, count());
  if (earlier != kNone && t_calls[earlier].parent) {
    // A container held by reference (no parent where it stood) may stand
    // at more than one place, and the apply copies it at each: a place it
    // still stands at with no parent gets a note of its own, so that a
    // failure puts it back at every place its copies took.
    if (!(unparented && t_calls[earlier].old_path)) {
      if (PyList_Check(t_calls[earlier].parent.get())) Ref gone = std::exchange(t_calls[earlier].at_key, Ref());
      return 0;
    }
  }
  GiveBack::open_all();
  Note n;
  n.node = Ref::borrow(c);
  n.lends = true;
  // Held with no parent under a path that names no child, it holds its
  // children where that path left them, before any of them is lent.
  ChildState st;
  int native = unparented ? native_child_state(c, st) : 0;
  if (native < 0 ||
      (native && !(st.path && topology::KeyPath::check(st.path.get())) && children_under(c, n.under) < 0))
    return -1;
  if (push_note(std::move(n)) < 0) return -1;
  ++t_calls.lenders;
  return 0;
}

}  // namespace

PyObject* apply_over(PyObject* value, PyObject* (*run)(void* ctx) noexcept, void* ctx) noexcept {
  const Storage* storage = PyList_Check(value) ? &kListStorage : PyDict_Check(value) ? &kDictStorage : nullptr;
  if (!storage) return run(ctx);
  Ref result;
  {
    Applying applying(value);
    if (noting()) {
      // What it lends is the call's around it to settle; a failure gives
      // back what it took (a bind your code ran inside that call, refused),
      // but for an apply that is a step of a call over the same container
      // (the spec's apply that `__init__` again runs over what it stored).
      size_t mark = count();
      result = Ref::steal(run(ctx));
      if (!result && !GiveBack::running_over(value)) GiveBack::give_back_since(value, *storage, mark);
    } else {
      // What the apply's write-backs store stays; what its calls lend is settled once they are done.
      GiveBack call(value, *storage, Keeping::Stored);
      result = Ref::steal(run(ctx));
      if (result && (call.commit() < 0 || call.end_ok() < 0)) result.reset();
    }
  }
  // Another value stands in its place (a copy): the container lends its nodes to what is built of it.
  if (result && result.get() != value && noting() && note_replaced(value) < 0) return nullptr;
  return result.release();
}

}  // namespace vn::symbolic::adopt
