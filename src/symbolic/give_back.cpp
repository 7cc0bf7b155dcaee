// The give-back of a failed call: the thread's notes of what its calls
// took, and the settling of a failed call's notes.
#include "give_back.hpp"

#include <utility>
#include <vector>

#include "../errors.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "adopt.hpp"

namespace vn::symbolic::adopt {

namespace {

// One thing a call took: `node` adopted by `holder` from no parent, or,
// with no holder, `node` built by the call.
struct Note {
  Ref node;
  Ref holder;    // empty for a node built by the call
  Ref parent;    // the parent the adoption gave; empty for none yet
  Ref old_path;  // the node's path before the adoption
};

struct Journal {
  std::vector<Note> notes;
  int calls = 0;  // the calls running on the thread
};

thread_local Journal t_journal;

// Whether the dict's values or the list's items include `value` (identity).
// The scan compares pointers only: no Python code runs during it.
bool holds_anywhere(PyObject* storage, PyObject* value) noexcept {
  bool found = false;
  Py_BEGIN_CRITICAL_SECTION(storage);
  if (PyList_Check(storage)) {
    for (Py_ssize_t i = 0; !found && i < PyList_GET_SIZE(storage); ++i) found = PyList_GET_ITEM(storage, i) == value;
  } else {
    Py_ssize_t pos = 0;
    PyObject* v = nullptr;
    while (!found && PyDict_Next(storage, &pos, nullptr, &v)) found = v == value;
  }
  Py_END_CRITICAL_SECTION();
  return found;
}

int holds_item(PyObject* holder, PyObject* node) noexcept { return holds_anywhere(holder, node); }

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

// The parent `node` has now, None for none.
int parent_now(PyObject* node, Ref& out) noexcept {
  if (parent_of(node, out) < 0) return -1;
  if (!out) out = Ref::borrow(Py_None);
  return 0;
}

// Gives `node` its parent (none) and `path` back.
int restore(PyObject* node, PyObject* parent_now, PyObject* path) noexcept {
  if (parent_now != Py_None) {
    Ref r = Ref::steal(call_method(node, Name::topo_setparent, Py_None));
    if (!r) return -1;
  }
  Ref r = Ref::steal(call_method(node, Name::topo_setpath, path));
  return r ? 0 : -1;
}

// Settles the notes of one failed call, from `mark` on, last first.
class Settle {
 public:
  Settle(PyObject* holder, const Storage& storage, Keeping keeping, size_t mark) noexcept
      : holder_(holder), storage_(storage), keeping_(keeping), mark_(mark) {}

  // 0, or -1 with an error that may not be swallowed. Notes made while it
  // runs (by code the give-back calls) come after the call's own and are
  // left alone.
  int run() noexcept {
    size_t end = t_journal.notes.size();
    for (size_t i = end; i-- > mark_;) {
      const Note& n = t_journal.notes[i];
      if (!n.holder) continue;
      // Held apart from the journal, which the calls below may grow.
      Ref node = Ref::borrow(n.node.get()), holder = Ref::borrow(n.holder.get());
      Ref parent = Ref::borrow(n.parent.get()), path = Ref::borrow(n.old_path.get());
      if (one(node.get(), holder.get(), parent.get(), path.get()) < 0 && !swallow_error()) return -1;
    }
    return 0;
  }

 private:
  PyObject* holder_;
  const Storage& storage_;
  Keeping keeping_;
  size_t mark_;

  bool made_by_call(PyObject* node) const noexcept {
    for (size_t i = mark_; i < t_journal.notes.size(); ++i) {
      const Note& n = t_journal.notes[i];
      if (!n.holder && n.node.get() == node) return true;
    }
    return false;
  }

  // Whether the call has dropped `wrapper`, a container it built: no
  // parent, and not stored by the call's container. 1 / 0, or -1.
  int dropped(PyObject* wrapper) noexcept {
    if (!made_by_call(wrapper)) return 0;
    Ref parent;
    if (parent_now(wrapper, parent) < 0) return -1;
    if (parent.get() != Py_None) return 0;
    int held = storage_.holds(holder_, wrapper);
    return held < 0 ? -1 : !held;
  }

  int one(PyObject* node, PyObject* holder, PyObject* parent, PyObject* path) noexcept {
    Ref now;
    if (parent_now(node, now) < 0) return -1;
    if (now.get() != Py_None && now.get() != parent && now.get() != holder) return 0;  // moved on since
    if (holder == holder_) {
      int held = storage_.holds(holder_, node);
      if (held < 0) return -1;
      if (held) {
        if (keeping_ == Keeping::Stored) return 0;
        if (storage_.drop(holder_, node) < 0) return -1;
      }
    } else {
      int gone = dropped(holder);
      if (gone <= 0) return gone;
    }
    return restore(node, now.get(), path ? path : Py_None);
  }
};

}  // namespace

const Storage kDictStorage{holds_item, drop_from_dict};
const Storage kListStorage{holds_item, drop_from_list};

GiveBack::GiveBack(PyObject* holder, const Storage& storage, Keeping keeping) noexcept
    : holder_(holder), storage_(storage), keeping_(keeping) {
  Journal& j = t_journal;
  mark_ = j.notes.size();
  ++j.calls;
}

GiveBack::~GiveBack() {
  Journal& j = t_journal;
  if (j.notes.size() > mark_ && !kept_ && PyErr_Occurred()) {
    PyObject* failure = PyErr_GetRaisedException();
    if (Settle(holder_, storage_, keeping_, mark_).run() < 0) {
      PyObject* fatal = PyErr_GetRaisedException();
      Py_XDECREF(failure);
      failure = fatal;
    }
    // The failed call's notes go. Releasing one may run code, which finds
    // the journal without it.
    while (j.notes.size() > mark_) {
      Note gone = std::move(j.notes.back());
      j.notes.pop_back();
    }
    PyErr_SetRaisedException(failure);
    --j.calls;
    return;
  }
  if (--j.calls == 0 && !j.notes.empty()) {
    std::vector<Note> done;
    done.swap(j.notes);
  }
}

bool noting() noexcept { return t_journal.calls > 0; }

int note_taken(PyObject* node, PyObject* holder, PyObject* parent, PyObject* old_path) noexcept {
  Journal& j = t_journal;
  if (j.calls == 0) return 0;
  Note n{Ref::borrow(node), Ref::borrow(holder), Ref::borrow(parent), Ref::borrow(old_path)};
  return try_push_back(j.notes, std::move(n)) ? 0 : -1;
}

int note_made(PyObject* node) noexcept {
  Journal& j = t_journal;
  if (j.calls == 0) return 0;
  return try_push_back(j.notes, Note{Ref::borrow(node), Ref(), Ref(), Ref()}) ? 0 : -1;
}

}  // namespace vn::symbolic::adopt
