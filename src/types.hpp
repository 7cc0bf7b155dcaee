// The type factory: every native class is declared once, as a ClassDef, and
// made into a heap type on first use. The description covers the object's
// size, its owned references (released on free, reported to the collector
// of a collected class, optionally shown as read-only properties), whether
// Python code may subclass it, its base, its class attributes and its
// remaining slots; NativeClass adds the C++ members the factory constructs
// on allocation and destroys on free. Construction honours subtypes:
// instances are allocated from the class being instantiated.
//
// A class's base is `object`, a built-in class (`dict`, `list`, ...: the
// instance struct then begins with the base's own struct, e.g. PyDictObject)
// or another factory class. The generated dealloc, traverse and clear handle
// the class's own parts, then its factory bases' parts, then hand over to
// the built-in base underneath (its traverse, its clear, and its dealloc,
// which frees the memory). Classes made at run time from a description are
// in runtime_class.hpp.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>

#include "class_slots.hpp"
#include "set_once.hpp"

namespace vn {

// One owned reference of an object: a vn::Ref at `offset`.
struct OwnedRef {
  Py_ssize_t offset;
  // A read-only property returning the reference (None while it is empty),
  // or nullptr for none.
  const char* property = nullptr;
  const char* doc = nullptr;
};

// Offset of a Ref member, for an OwnedRef table.
#define VN_OWNED(Type, member) static_cast<Py_ssize_t>(offsetof(Type, member))

struct ClassDef {
  const char* name;  // dotted: module, then class name
  const char* doc;   // may begin with a text signature ("Name(params)\n--\n\n")
  Py_ssize_t basicsize;
  Py_ssize_t itemsize = 0;
  bool subclassable = false;
  // Collected by the garbage collector: traverse and clear cover `owned`.
  // A class over a collected base is always collected.
  bool gc = false;
  std::span<const OwnedRef> owned = {};
  // Releases what the object holds besides `owned` and the factory-made
  // members (inline items); runs first when the object is freed.
  void (*destroy)(PyObject* self) = nullptr;
  const PyType_Slot* slots = nullptr;  // further slots, ending with {0, nullptr}
  // The methods and properties in parts, joined in order when the class is
  // made (rows shared with other classes, then the class's own), after a
  // Py_tp_methods / Py_tp_getset table among `slots`.
  std::span<const MethodRows> methods = {};
  std::span<const PropertyRows> properties = {};
  PyTypeObject* (*base)() = nullptr;   // the base class, or nullptr for object
  int (*init_class)(PyTypeObject* type) = nullptr;  // class attributes
  // A collected class's references beyond `owned` (C++ state): reported to
  // the collector after `owned`, and dropped on clear before `owned`.
  int (*traverse_extra)(PyObject* self, visitproc visit, void* arg) = nullptr;
  void (*clear_extra)(PyObject* self) = nullptr;
  // Whether freeing this instance can free nothing that frees further
  // objects (it holds only plain values such as strs and ints). Such a free
  // skips the nested-free accounting below. Null: every free is accounted.
  bool (*frees_no_chain)(PyObject* self) = nullptr;
};

namespace detail {

// What one factory class adds to the instance, for the classes above it.
// Each step covers the class's own parts, then those of its factory base.
struct Layer {
  void (*construct)(PyObject* self) noexcept;
  void (*teardown)(PyObject* self) noexcept;
  int (*traverse)(PyObject* self, visitproc visit, void* arg) noexcept;
  void (*clear)(PyObject* self) noexcept;
};

// What lies under a class's own layer: the layers of its factory bases (the
// nearest first, chained), and the first ancestor the factory did not make.
struct Below {
  const Layer* native = nullptr;
  PyTypeObject* root = nullptr;  // object or a built-in class
};

// Freeing an object may free the next one from inside its own dealloc. The
// interpreter defers a collected object's free only near the end of the
// stack it measures, which a stack that cannot grow (its pages refused
// under an address-space limit) never reaches. So past a fixed depth of
// nested frees on the thread, a free waits (a collected object untracked
// first, so that no collection meets it while it waits) and the outermost
// free on the thread runs the waiting frees: a long chain of objects frees
// in bounded stack. Waiting takes no memory: the waiting objects are linked
// through themselves (types.cpp).
// The thread's nested frees: plain data, so that a free reaches it with
// one access and no thread-exit registration. `depth` counts the frees
// running on the thread, plus kQueued while frees wait: a free sees either
// case in one compare on the way in and one sign on the way out.
struct FreeChain {
  uint32_t depth;
  bool draining;
  PyObject* waiting;  // the last free to wait, linked to the one before
};
inline constexpr uint32_t kQueued = 0x8000'0000u;
// Deeper nested frees than this wait (each level costs a few frames:
// the dealloc, the owned members' release and the interpreter's decref).
inline constexpr uint32_t kMaxNestedFrees = 200;
// The thread's chain. Initial-exec: one load from the thread pointer on
// every free (the module's few bytes of thread data fit in the static
// space the loader keeps for modules loaded later).
extern constinit thread_local FreeChain t_frees [[gnu::tls_model("initial-exec")]];
// The free of `self`, in the dealloc `dealloc`, when the depth is at its
// limit or frees wait: it waits, or (not at the limit, or an object that
// cannot wait) is freed at once with `free_now` one level deeper.
[[gnu::cold]] void free_queued(PyObject* self, destructor free_now, destructor dealloc) noexcept;
// The end of a free that finds frees waiting: the outermost runs them.
[[gnu::cold]] void end_queued() noexcept;
// Begins a counted free: false (nothing done) when the depth is at its
// limit or frees wait, for free_queued to take the free.
[[gnu::always_inline]] inline bool enter_free() noexcept {
  if (t_frees.depth >= kMaxNestedFrees) [[unlikely]]
    return false;
  ++t_frees.depth;
  return true;
}
// Ends a counted free: the outermost runs the waiting frees.
[[gnu::always_inline]] inline void end_free() noexcept {
  if (static_cast<int32_t>(--t_frees.depth) < 0) [[unlikely]]
    end_queued();
}
// Frees `self` with `free_now` one level deeper in the thread's chain (or
// lets it wait), and runs the waiting frees when it was the outermost free.
// `Dealloc` is the dealloc that frees it so.
template <destructor FreeNow, destructor Dealloc>
[[gnu::always_inline]] inline void free_counted(PyObject* self) noexcept {
  if (!enter_free()) [[unlikely]]
    return free_queued(self, FreeNow, Dealloc);
  FreeNow(self);
  end_free();
}
// The dealloc of a factory class: every free goes through the nested-free
// accounting unless `no_chain` says it frees nothing further.
template <destructor FreeNow, destructor Dealloc>
[[gnu::always_inline]] inline void dealloc_with(PyObject* self, bool (*no_chain)(PyObject*)) noexcept {
  if (no_chain && no_chain(self)) return FreeNow(self);
  free_counted<FreeNow, Dealloc>(self);
}

// What lies under a class whose base is `base` (nullptr for object). A base
// made by the factory at run time is not a base of a declared class; a heap
// type the factory did not make is not a base at all (internal error).
bool below_of(PyTypeObject* base, Below& out) noexcept;
// The same record, kept for the process (for run-time classes).
const Below* interned_below(PyTypeObject* base) noexcept;
// Records `type` as a factory class whose own layer is `layer`, so that
// classes over it chain to it. Undone by forget_class.
bool remember_class(PyTypeObject* type, const Layer* layer, const Below& below) noexcept;
void forget_class(PyTypeObject* type) noexcept;

// A fresh instance of `type` with the layers under its own constructed: the
// root allocates (object: tp_alloc; a built-in: its tp_new without
// arguments). Null with the error set.
PyObject* alloc_below(PyTypeObject* type, Py_ssize_t nitems, const Below& below) noexcept;
// The steps after the own layer's: the factory bases' layers, then the
// root. free_below frees the memory through the root's dealloc (object:
// tp_free) and releases the instance's reference to its type.
void free_below(PyObject* self, const Below& below) noexcept;
// free_below, then the end of the counted free that it completes.
void free_below_counted(PyObject* self, const Below& below) noexcept;
int traverse_below(PyObject* self, const Below& below, visitproc visit, void* arg) noexcept;
void clear_below(PyObject* self, const Below& below) noexcept;

PyTypeObject* make_class(const ClassDef& def, destructor dealloc, traverseproc traverse,
                         inquiry clear, const Layer* layer, Below& below) noexcept;
void release_owned(const ClassDef& def, PyObject* self) noexcept;
void init_owned(const ClassDef& def, PyObject* self) noexcept;
int visit_owned(const ClassDef& def, PyObject* self, visitproc visit, void* arg) noexcept;

template <auto Member>
struct MemberOf;
template <class Object, class T, T Object::* Member>
struct MemberOf<Member> {
  static_assert(std::is_nothrow_default_constructible_v<T>, "members start default-constructed");
  static void construct(PyObject* self) noexcept { new (&(reinterpret_cast<Object*>(self)->*Member)) T(); }
  static void destroy(PyObject* self) noexcept { (reinterpret_cast<Object*>(self)->*Member).~T(); }
};

}  // namespace detail

// The class described by `Def`, made once per process on first use.
// `Members` point to the C++ members of the instance struct (e.g.
// `&Field::state, &Field::hold`): each is default-constructed when an
// instance is allocated (before its owned references are set) and destroyed
// in reverse order when it is freed (after `Def.destroy`, before the owned
// references are released). A class over a factory base constructs and
// destroys only its own members; the base's come with the base's layer.
template <const ClassDef& Def, auto... Members>
struct NativeClass {
  static PyTypeObject* type() noexcept {
    if (PyObject* t = cell_.get()) [[likely]] return reinterpret_cast<PyTypeObject*>(t);
    return make_type();
  }
  // The class made on first use (the one another thread offered first).
  [[gnu::cold, gnu::noinline]] static PyTypeObject* make_type() noexcept {
    PyTypeObject* t = detail::make_class(Def, dealloc, traverse, clear, &kLayer, below_);
    if (!t) return nullptr;
    PyObject* winner = cell_.offer(Ref::steal(reinterpret_cast<PyObject*>(t)));
    if (winner != reinterpret_cast<PyObject*>(t)) detail::forget_class(t);
    return reinterpret_cast<PyTypeObject*>(winner);
  }
  // Exact class, or also a subclass.
  static bool exact(PyObject* o) noexcept { return Py_IS_TYPE(o, cell_type()); }
  // A class whose nearest layout base is this one (a host class over it,
  // the common case) answers without a walk of its bases.
  static bool check(PyObject* o) noexcept {
    PyTypeObject* t = cell_type();
    PyTypeObject* own = Py_TYPE(o);
    return t && (own == t || own->tp_base == t || PyType_IsSubtype(own, t));
  }
  // An instance of `type` (the class or a subclass): zero-filled, the
  // built-in base's part blank, the owned references empty and the members
  // default-constructed; or nullptr with MemoryError.
  static PyObject* alloc(PyTypeObject* type, Py_ssize_t nitems = 0) noexcept {
    PyObject* self = detail::alloc_below(type, nitems, below_);
    if (self) construct(self);
    return self;
  }
  static PyObject* alloc(Py_ssize_t nitems = 0) noexcept {
    PyTypeObject* t = type();
    return t ? alloc(t, nitems) : nullptr;
  }
  // Prepares this class's parts of an object allocated by other means (its
  // header already initialised): empty owned references and constructed
  // members. Only for a class over `object`.
  static void init_parts(PyObject* self) noexcept { construct(self); }
  static int add_to(PyObject* module) noexcept {
    PyTypeObject* t = type();
    return t ? PyModule_AddType(module, t) : -1;
  }

 private:
  static PyTypeObject* cell_type() noexcept { return reinterpret_cast<PyTypeObject*>(cell_.get()); }

  // The own layer: the owned references and the members; on free first
  // Def.destroy.
  static void construct(PyObject* self) noexcept {
    detail::init_owned(Def, self);
    (detail::MemberOf<Members>::construct(self), ...);
  }
  static void teardown_own(PyObject* self) noexcept {
    if (Def.destroy) Def.destroy(self);
    static constexpr std::array<void (*)(PyObject*) noexcept, sizeof...(Members)> kDestroy{
        detail::MemberOf<Members>::destroy...};
    for (size_t i = kDestroy.size(); i-- > 0;) kDestroy[i](self);
    detail::release_owned(Def, self);
  }
  static int traverse_own(PyObject* self, visitproc visit, void* arg) noexcept {
    if (int r = detail::visit_owned(Def, self, visit, arg)) return r;
    return Def.traverse_extra ? Def.traverse_extra(self, visit, arg) : 0;
  }
  static void clear_own(PyObject* self) noexcept {
    if (Def.clear_extra) Def.clear_extra(self);
    detail::release_owned(Def, self);
  }

  // The layer as the classes over this one see it: own parts, then the
  // factory bases' (constructed the other way round).
  static void construct_layer(PyObject* self) noexcept {
    if (below_.native) below_.native->construct(self);
    construct(self);
  }
  static void teardown_layer(PyObject* self) noexcept {
    teardown_own(self);
    if (below_.native) below_.native->teardown(self);
  }
  static int traverse_layer(PyObject* self, visitproc visit, void* arg) noexcept {
    if (int r = traverse_own(self, visit, arg)) return r;
    return below_.native ? below_.native->traverse(self, visit, arg) : 0;
  }
  static void clear_layer(PyObject* self) noexcept {
    clear_own(self);
    if (below_.native) below_.native->clear(self);
  }

  // The slots.
  // The dealloc is free_now inside the nested-free accounting, inline: its
  // last step, the release of the memory, also ends the counted free.
  static void dealloc(PyObject* self) {
    if (Def.frees_no_chain && Def.frees_no_chain(self)) return free_now(self);
    if (!detail::enter_free()) [[unlikely]]
      return detail::free_queued(self, free_now, dealloc);
    free_own(self);
    detail::free_below_counted(self, below_);
  }
  static void free_now(PyObject* self) {
    free_own(self);
    detail::free_below(self, below_);
  }
  [[gnu::always_inline]] static void free_own(PyObject* self) {
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    teardown_own(self);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    // The bases' parts are reached through their layers, never through
    // their types' traverse, so the type is reported once.
    Py_VISIT(Py_TYPE(self));
    if (int r = traverse_own(self, visit, arg)) return r;
    return detail::traverse_below(self, below_, visit, arg);
  }
  static int clear(PyObject* self) {
    clear_own(self);
    detail::clear_below(self, below_);
    return 0;
  }

  static constexpr detail::Layer kLayer{construct_layer, teardown_layer, traverse_layer, clear_layer};
  // Until the class is made: a class over object.
  static inline detail::Below below_{nullptr, &PyBaseObject_Type};
  static inline SetOnceObj cell_;
};

// Sets a class attribute even on an immutable type (used while building it).
int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept;

}  // namespace vn
