// The type factory: class creation, the chain to a class's bases, the
// registry of factory classes and the nested frees that wait.
#include "types.hpp"

#include <cstring>
#include <deque>
#include <new>
#include <optional>

#include "errors.hpp"
#include "hot.hpp"
#include "nomem.hpp"
#include "ref.hpp"

namespace vn {

namespace {

Ref* owned_at(PyObject* self, const OwnedRef& m) noexcept {
  return reinterpret_cast<Ref*>(reinterpret_cast<char*>(self) + m.offset);
}

PyObject* get_owned(PyObject* self, void* closure) {
  PyObject* v = owned_at(self, *static_cast<const OwnedRef*>(closure))->get();
  return Py_NewRef(v ? v : Py_None);
}

}  // namespace

namespace detail {

constinit thread_local FreeChain t_frees [[gnu::tls_model("initial-exec")]]{0, false, nullptr};

namespace {

// A waiting free is linked through the object it frees, so that waiting
// takes no memory:
// - a collected object, once untracked, through the two words the collector
//   keeps just before it (its list links, as the interpreter's own deferred
//   frees use them): the first holds the next waiting object and the
//   collector's flag bits from the second (object addresses leave those
//   bits clear), the second the free that finishes the object;
// - any other object through its reference count (zero until it is freed),
//   which holds the next waiting object, when the class whose dealloc frees
//   it is its own: that dealloc, run again, finishes it. (A class made in
//   Python is always collected.) Its weak references are cleared before it
//   waits: a weak reference reads the count to tell a dead object.
// Each word is as it was when the object is taken off the list.
constexpr uintptr_t kCollectorFlags = 3;
#ifdef Py_GIL_DISABLED
// There the words above are laid out otherwise, and live: each free runs at
// once.
constexpr bool kFreesCanWait = false;
#else
constexpr bool kFreesCanWait = true;
#endif

uintptr_t* collector_links(PyObject* op) noexcept { return reinterpret_cast<uintptr_t*>(op) - 2; }

uintptr_t count_word(PyObject* op) noexcept {
  uintptr_t w;
  std::memcpy(&w, op, sizeof w);
  return w;
}

void set_count_word(PyObject* op, uintptr_t w) noexcept { std::memcpy(op, &w, sizeof w); }

// Links `self` first in the thread's list.
void link_first(FreeChain& c, PyObject* self) noexcept {
  c.waiting = self;
  c.depth |= kQueued;
}

// Lets `self`, freed by `dealloc`, wait in the thread's list; false
// (nothing done) when it cannot. A free keeps the pending exception as it
// found it.
bool let_wait(FreeChain& c, PyObject* self, destructor free_now, destructor dealloc) noexcept {
  if (!kFreesCanWait) return false;
  auto next = reinterpret_cast<uintptr_t>(c.waiting);
  if (PyObject_IS_GC(self)) {
    PyObject_GC_UnTrack(self);
    uintptr_t* links = collector_links(self);
    links[0] = next | (links[1] & kCollectorFlags);
    links[1] = reinterpret_cast<uintptr_t>(free_now);
    link_first(c, self);
    return true;
  }
  if (Py_TYPE(self)->tp_dealloc != dealloc || count_word(self) != 0) return false;
  if (Py_TYPE(self)->tp_weaklistoffset != 0) {
    // The callbacks may free other objects, which then wait first.
    PyObject_ClearWeakRefs(self);
    next = reinterpret_cast<uintptr_t>(c.waiting);
  }
  set_count_word(self, next);
  link_first(c, self);
  return true;
}

// Takes the last waiting free off the list, its object's words as they
// were: the object and the free that finishes it.
struct Waiting {
  PyObject* obj;
  destructor free;
};

Waiting take_waiting(FreeChain& c) noexcept {
  PyObject* op = c.waiting;
  if (PyObject_IS_GC(op)) {
    uintptr_t* links = collector_links(op);
    c.waiting = reinterpret_cast<PyObject*>(links[0] & ~kCollectorFlags);
    auto free = reinterpret_cast<destructor>(links[1]);
    links[1] = links[0] & kCollectorFlags;
    links[0] = 0;
    return {op, free};
  }
  c.waiting = reinterpret_cast<PyObject*>(count_word(op));
  set_count_word(op, 0);
  return {op, Py_TYPE(op)->tp_dealloc};
}

// Runs the waiting frees, each one level deep (the outermost free on the
// thread has ended).
void drain(FreeChain& c) noexcept {
  if (c.draining) return;
  c.draining = true;
  while (c.waiting) {
    Waiting w = take_waiting(c);
    if (!c.waiting) c.depth &= ~kQueued;
    ++c.depth;
    w.free(w.obj);
    --c.depth;
  }
  c.draining = false;
}

}  // namespace

void free_queued(PyObject* self, destructor free_now, destructor dealloc) noexcept {
  FreeChain& c = t_frees;
  if ((c.depth & ~kQueued) >= kMaxNestedFrees && let_wait(c, self, free_now, dealloc)) return;
  ++c.depth;
  free_now(self);
  if (--c.depth == kQueued) drain(c);
}

void end_queued() noexcept {
  FreeChain& c = t_frees;
  if (c.depth == kQueued) drain(c);
}

namespace {

constexpr const char* kBadBase = "a native class's base is object, a built-in class or a native class";

// A class a factory class may stand on, and what a class over it finds
// below its own layer. Entries never move, so run-time classes keep
// pointers to them; a forgotten class leaves an empty entry.
struct BaseEntry {
  PyTypeObject* type;
  Below below;
};

std::deque<BaseEntry>& bases() {
  static std::deque<BaseEntry> entries;
  return entries;
}

BaseEntry* find_base(PyTypeObject* type) noexcept {
  for (BaseEntry& e : bases()) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

bool add_base(PyTypeObject* type, const Below& below) noexcept {
  return guarded(false, [&] {
    bases().push_back(BaseEntry{type, below});
    return true;
  });
}

}  // namespace

bool below_of(PyTypeObject* base, Below& out) noexcept {
  if (!base) base = &PyBaseObject_Type;
  if (BaseEntry* e = find_base(base)) {
    out = e->below;
    return true;
  }
  if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
    internal_error(kBadBase);
    return false;
  }
  out = Below{nullptr, base};
  return true;
}

const Below* interned_below(PyTypeObject* base) noexcept {
  if (!base) base = &PyBaseObject_Type;
  if (BaseEntry* e = find_base(base)) return &e->below;
  Below below;
  if (!below_of(base, below) || !add_base(base, below)) return nullptr;
  return &bases().back().below;
}

bool remember_class(PyTypeObject* type, const Layer* layer, const Below& below) noexcept {
  return add_base(type, Below{layer, below.root});
}

void forget_class(PyTypeObject* type) noexcept {
  if (BaseEntry* e = find_base(type)) e->type = nullptr;
}

VN_HOT PyObject* alloc_below(PyTypeObject* type, Py_ssize_t nitems, const Below& below) noexcept {
  PyObject* self = nullptr;
  if (below.root == &PyBaseObject_Type || !below.root->tp_new) {
    self = type->tp_alloc(type, nitems);
  } else {
    // The built-in's own constructor makes its part blank; its __init__ is
    // the caller's business.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (no_args) self = below.root->tp_new(type, no_args.get(), nullptr);
  }
  if (self && below.native) below.native->construct(self);
  return self;
}

namespace {

[[gnu::always_inline]] inline void free_below_impl(PyObject* self, const Below& below) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  if (below.native) below.native->teardown(self);
  if (below.root == &PyBaseObject_Type) {
    tp->tp_free(self);
  } else {
    // A built-in's dealloc frees through tp_free and leaves the heap type's
    // reference to its subclass's dealloc.
    below.root->tp_dealloc(self);
  }
  Py_DECREF(tp);
}

}  // namespace

VN_HOT void free_below(PyObject* self, const Below& below) noexcept { free_below_impl(self, below); }

VN_HOT void free_below_counted(PyObject* self, const Below& below) noexcept {
  free_below_impl(self, below);
  end_free();
}

int traverse_below(PyObject* self, const Below& below, visitproc visit, void* arg) noexcept {
  if (below.native) {
    if (int r = below.native->traverse(self, visit, arg)) return r;
  }
  return below.root->tp_traverse ? below.root->tp_traverse(self, visit, arg) : 0;
}

void clear_below(PyObject* self, const Below& below) noexcept {
  if (below.native) below.native->clear(self);
  if (below.root->tp_clear) below.root->tp_clear(self);
}

PyTypeObject* make_class(const ClassDef& def, destructor dealloc, traverseproc traverse, inquiry clear,
                         const Layer* layer, Below& below) noexcept {
  PyTypeObject* base = nullptr;
  if (def.base && !(base = def.base())) return nullptr;
  if (!below_of(base, below)) return nullptr;
  bool collected = def.gc || (base && PyType_IS_GC(base));
  FactorySlots factory{.dealloc = dealloc,
                       .traverse = collected ? traverse : nullptr,
                       .clear = collected ? clear : nullptr,
                       .doc = def.doc,
                       .methods = def.methods,
                       .properties = def.properties,
                       .owned = def.owned,
                       .owned_getter = get_owned};
  std::optional<ClassSlots> slots = ClassSlots::assemble(def.slots, factory);
  if (!slots) return nullptr;
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (collected) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{def.name, static_cast<int>(def.basicsize), static_cast<int>(def.itemsize), flags,
                   slots->data()};
  Ref t = Ref::steal(PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(base)));
  if (!t) return nullptr;
  slots->keep();
  auto* type = reinterpret_cast<PyTypeObject*>(t.get());
  if (!remember_class(type, layer, below)) return nullptr;
  if (def.init_class && def.init_class(type) < 0) {
    forget_class(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(t.release());
}

VN_HOT void init_owned(const ClassDef& def, PyObject* self) noexcept {
  for (const OwnedRef& m : def.owned) new (owned_at(self, m)) Ref();
}

VN_HOT void release_owned(const ClassDef& def, PyObject* self) noexcept {
  for (const OwnedRef& m : def.owned) owned_at(self, m)->reset();
}

int visit_owned(const ClassDef& def, PyObject* self, visitproc visit, void* arg) noexcept {
  for (const OwnedRef& m : def.owned) Py_VISIT(owned_at(self, m)->get());
  return 0;
}

}  // namespace detail

int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept {
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

}  // namespace vn
