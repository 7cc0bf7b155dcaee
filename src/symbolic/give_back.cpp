// The give-back of a failed call: the thread's notes of what its calls
// took, and the settling of a failed call's notes.
#include "give_back.hpp"

#include <utility>
#include <vector>

#include "../errors.hpp"
#include "../names.hpp"
#include "../nomem.hpp"
#include "../thread_notes.hpp"
#include "adopt.hpp"

namespace vn::symbolic::adopt {

namespace {

// One thing a call took: `node`, adopted by `holder` from no parent.
struct Note {
  Ref node;
  Ref holder;
  Ref parent;    // the parent the adoption gave; empty for none yet
  Ref old_path;  // the node's path before the adoption
  bool built = false;  // `holder` was built from nothing by a call that has ended since
};

// The calls running on the thread and what they took.
constinit thread_local ThreadNotes<Note> t_calls{nullptr, 0};
thread_local NotesOwner<Note> t_owner;

size_t count() noexcept { return t_calls.count(); }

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

// Settles the notes of one call, from `mark` on, last first, and keeps the
// nodes that stay taken. A call that failed gives back what it took; one
// that succeeded gives back only the nodes of the wrappers it built and
// then dropped (a field that stored a clone in a wrapper's place).
class Settle {
 public:
  Settle(PyObject* holder, const Storage& storage, Keeping keeping, size_t mark, bool failed) noexcept
      : holder_(holder), storage_(storage), keeping_(keeping), mark_(mark), failed_(failed) {}

  // Whether `node` is one that stays taken, or sits below one. The walk
  // up runs no Python code for native nodes.
  bool keeps(PyObject* node) noexcept {
    Ref at = Ref::borrow(node);
    for (size_t steps = 0; at && at.get() != Py_None && steps < 4096; ++steps) {
      for (PyObject* k : kept_) {
        if (k == at.get()) return true;
      }
      Ref up;
      if (parent_of(at.get(), up) < 0) return PyErr_Clear(), false;
      at = std::move(up);
    }
    return false;
  }

  // 0, or -1 with an error that may not be swallowed. Notes made while it
  // runs (by code the give-back calls) come after the call's own and are
  // left alone.
  int run() noexcept {
    for (size_t i = count(); i-- > mark_;) {
      // Held apart from the notes, which the calls below may grow.
      const Note& n = t_calls[i];
      Ref node = Ref::borrow(n.node.get()), holder = Ref::borrow(n.holder.get());
      Ref parent = Ref::borrow(n.parent.get()), path = Ref::borrow(n.old_path.get());
      if (one(node.get(), holder.get(), parent.get(), path.get(), n.built) < 0 && !swallow_error()) return -1;
    }
    return 0;
  }

 private:
  PyObject* holder_;
  const Storage& storage_;
  Keeping keeping_;
  size_t mark_;
  bool failed_;
  std::vector<PyObject*> kept_;  // borrowed: the notes hold them until the settle ends

  int kept(PyObject* node) noexcept { return try_push_back(kept_, node) ? 0 : -1; }

  // Whether the call has dropped `wrapper`, a container it built: no
  // parent, and not stored by the call's container. A call that keeps
  // nothing drops such a wrapper that its storage shares (a field that
  // keeps a reference) now. 1 / 0, or -1.
  int dropped(PyObject* wrapper) noexcept {
    Ref parent;
    if (parent_now(wrapper, parent) < 0) return -1;
    if (parent.get() != Py_None) return 0;
    int held = storage_.holds(holder_, wrapper);
    if (held <= 0) return held < 0 ? -1 : 1;
    if (!failed_ || keeping_ != Keeping::None) return 0;
    return storage_.drop(holder_, wrapper) < 0 ? -1 : 1;
  }

  int one(PyObject* node, PyObject* holder, PyObject* parent, PyObject* path, bool built) noexcept {
    Ref now;
    if (parent_now(node, now) < 0) return -1;
    if (now.get() != Py_None && now.get() != parent && now.get() != holder) return kept(node);  // moved on since
    if (holder == holder_) {
      if (!failed_) return kept(node);
      int held = storage_.holds(holder_, node);
      if (held < 0) return -1;
      if (held) {
        if (keeping_ == Keeping::Stored) return kept(node);
        if (storage_.drop(holder_, node) < 0) return -1;
      }
    } else {
      int gone = built ? dropped(holder) : 0;
      if (gone <= 0) return gone < 0 ? -1 : kept(node);
    }
    return restore(node, now.get(), path ? path : Py_None);
  }
};

}  // namespace

const Storage kDictStorage{holds_item, drop_from_dict};
const Storage kListStorage{holds_item, drop_from_list};

GiveBack::GiveBack(PyObject* holder, const Storage& storage, Keeping keeping, bool built) noexcept
    : holder_(holder), storage_(storage), keeping_(keeping), built_(built), calls_(&t_calls) {
  auto* c = static_cast<ThreadNotes<Note>*>(calls_);
  mark_ = c->count();
  ++c->depth;
}

GiveBack::~GiveBack() {
  auto* c = static_cast<ThreadNotes<Note>*>(calls_);
  if (c->count() > mark_) {
    end_with_notes();
    return;
  }
  // On success the notes pass up: a call around this one that fails puts
  // them back unless its own store keeps the node.
  if (!kept_ && PyErr_Occurred()) claims_.roll_back();
  --c->depth;
}

void GiveBack::end_with_notes() noexcept {
  if (!kept_ && PyErr_Occurred()) {
    settle();
  } else {
    give_back_dropped();
    if (keeping_ != Keeping::Stored && built_) mark_built();
  }
  if (--t_calls.depth == 0) t_calls.drop_from(0);
}

void GiveBack::settle() noexcept {
  PyObject* failure = PyErr_GetRaisedException();
  Settle settle(holder_, storage_, keeping_, mark_, true);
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
  t_calls.drop_from(mark_);
  PyErr_SetRaisedException(failure);
}

void GiveBack::mark_built() noexcept {
  // The nodes this container took stay its own; if a call around fails,
  // they go back with the container when that call drops it.
  for (size_t i = mark_; i < count(); ++i) {
    Note& n = t_calls[i];
    if (n.holder.get() == holder_) n.built = true;
  }
}

void GiveBack::give_back_dropped() noexcept {
  bool any = false;
  for (size_t i = mark_; !any && i < count(); ++i) any = t_calls[i].built && t_calls[i].holder.get() != holder_;
  if (!any) return;
  PyObject* pending = PyErr_GetRaisedException();
  Settle settle(holder_, storage_, keeping_, mark_, false);
  // The call's own result stands: what giving back raises is reported apart.
  if (settle.run() < 0) PyErr_WriteUnraisable(holder_);
  PyErr_SetRaisedException(pending);
}

bool noting() noexcept { return t_calls.depth > 0; }

int note_taken(PyObject* node, PyObject* holder, PyObject* parent, PyObject* old_path) noexcept {
  if (t_calls.depth == 0) return 0;
  return t_calls.push(Note{Ref::borrow(node), Ref::borrow(holder), Ref::borrow(parent), Ref::borrow(old_path)},
                      t_owner);
}

}  // namespace vn::symbolic::adopt
