// assign_child_impl and the cycle guard.
#include "adopt.hpp"

#include <cstring>
#include <utility>

#include "../errors.hpp"
#include "../names.hpp"
#include "../topology/keypath.hpp"
#include "bind_claims.hpp"
#include "give_back.hpp"
#include "markers.hpp"
#include "messages.hpp"
#include "repath_guard.hpp"

namespace vn::symbolic::adopt {

namespace {

enum class Policy { None, Ref, Clone, Adopt, AdoptRef };

Policy policy_of(PyObject* assign) noexcept {
  if (!assign || !PyUnicode_Check(assign)) return Policy::None;
  const char* text = PyUnicode_AsUTF8(assign);
  if (!text) {
    PyErr_Clear();  // a text that does not encode names no policy
    return Policy::None;
  }
  if (std::strcmp(text, "ref") == 0) return Policy::Ref;
  if (std::strcmp(text, "clone") == 0) return Policy::Clone;
  if (std::strcmp(text, "adopt") == 0) return Policy::Adopt;
  if (std::strcmp(text, "adopt_ref") == 0) return Policy::AdoptRef;
  return Policy::None;
}

// The symbolic value's enable flag: native, or its `enable_topo` attribute,
// which must be a bool.
int enable_flag(PyObject* value, const ChildState* native) noexcept {
  if (native) return native->enable_topo;
  return child_enable_topo(value);
}

// `value` is stored as it is without becoming a child of `a`'s owner there:
// the owner and the storage of `a` may hold a node at more than one place
// from now on, and `value` may be such a node.
void note_sharing(const Adopter& a, PyObject* value) noexcept {
  for (PyObject* container : {a.owner, a.storage}) {
    if (SymNode* node = container ? native_node(container) : nullptr) node->note_sharing();
  }
  if (SymNode* node = native_node(value)) node->note_kept_shared();
}

// One adoption in progress: the value held now and what is known of it.
struct Adoption {
  Adoption(PyObject* k, const Adopter& adopter, Ref v) noexcept
      : key(k), a(adopter), policy(policy_of(adopter.assign)), value(std::move(v)) {}

  PyObject* key;
  const Adopter& a;
  Policy policy;
  Ref value;
  ChildState native;
  bool has_native = false;
  bool topology_aware = false;
  Ref child_path;

  int read_native() noexcept {
    native = ChildState{};
    int r = native_child_state(value.get(), native);
    has_native = r > 0;
    return r < 0 ? -1 : 0;
  }
  const ChildState* native_or_null() const noexcept { return has_native ? &native : nullptr; }

  // The value as it is, stored without being made the owner's child here.
  PyObject* shared() noexcept {
    note_sharing(a, value.get());
    return value.release();
  }

  int clone() noexcept {
    value = Ref::steal(clone_node(value.get()));
    return value ? read_native() : -1;
  }

  // The value's re-path was refused for a cycle below it: the insertion
  // reports it as its own cycle.
  [[gnu::cold, gnu::noinline]] PyObject* repath_failed() noexcept {
    if (!repath::refused_for_cycle(value.get(), child_path.get())) return nullptr;
    PyErr_Clear();
    return cycle_error(value.get(), child_path.get());
  }

  PyObject* attach(bool fresh) noexcept {
    if (!topology_aware) return value.release();
    Ref r = Ref::steal(call_method(value.get(), Name::topo_setpath, child_path.get()));
    if (!r) return repath_failed();
    PyObject* parent = a.parent_for_children ? a.parent_for_children : Py_None;
    if (!a.skip_setparent && !(fresh && parent == Py_None)) {
      r = Ref::steal(call_method(value.get(), Name::topo_setparent, parent));
      if (!r) return nullptr;
    }
    return value.release();
  }

  PyObject* held_again(bool met_in_pass) noexcept {
    if (policy == Policy::Adopt) return clone() < 0 ? nullptr : attach(true);
    if (policy == Policy::AdoptRef && !met_in_pass) return shared();
    int ref_like = markers::is_reference_like(value.get());
    if (ref_like < 0) return nullptr;
    if (ref_like) return clone() < 0 ? nullptr : attach(true);
    return shared_hold_error(value.get(), child_path.get(), met_in_pass);
  }

  // Whether the value is in the pass's set; a failing test counts as no.
  int seen_before() noexcept {
    if (!a.seen) return 0;
    int r = PySet_Contains(a.seen, value.get());
    if (r >= 0) return r;
    return swallow_error() ? 0 : -1;
  }

  // Takes the value from no parent, or lent by `loan`'s container (which
  // gives it up: the value's parent becomes the owner's).
  PyObject* take(const Loan* loan) noexcept {
    int seen = seen_before();
    if (seen < 0) return nullptr;
    if (seen) return held_again(true);
    if (guard() < 0) return nullptr;
    if (a.seen && PySet_Add(a.seen, value.get()) < 0) return nullptr;
    if (topology_aware && noting() && note(loan) < 0) return nullptr;
    return attach(!loan);
  }

  // Whether `parent`, a container a running call of this thread built and
  // then dropped, lends the value to this adoption; fills `loan`.
  bool lent_by(PyObject* parent, Loan* loan) const noexcept {
    return !a.skip_setparent && lendable(value.get(), parent, loan);
  }

  // Whether the value is the owner or one of its ancestors: 1 / 0, or -1.
  int makes_cycle() noexcept { return a.root_owner ? value.get() == a.owner : reaches(a.owner, value.get()); }

  int guard() noexcept {
    int cycle = makes_cycle();
    if (cycle != 0) return cycle < 0 ? -1 : (cycle_error(value.get(), child_path.get()), -1);
    return 0;
  }

  // Notes the value as taken from no parent or lent, with the path its node
  // has, which a give-back puts back (read natively from a symbolic object
  // too), and for a path that names no child, the key path its children
  // stand under, which the attach takes them from.
  [[gnu::noinline]] int note(const Loan* loan) noexcept {
    Ref path, under;
    int object = has_native ? 0 : object_native_path(value.get(), path);
    if (object < 0 || (!object && current_path(value.get(), native_or_null(), path) < 0)) return -1;
    if (!(path && topology::KeyPath::check(path.get())) && children_under(value.get(), under) < 0) return -1;
    return note_taken(value.get(), a.owner, a.parent_for_children, path.get(), under.get(), loan);
  }

  // Whether the value sits where it is being written: the element the write
  // replaces (identity), or with no place known, the owner's child at the
  // very child path. 1 / 0, or -1.
  int already_here() noexcept {
    if (a.place) return a.place->holds ? a.place->holds(a.place->storage, key, value.get()) : 0;
    if (need_path() < 0) return -1;
    Ref path;
    if (current_path(value.get(), native_or_null(), path) < 0) return -1;
    switch (topology::keypaths_eq(child_path.get(), path.get())) {
      case topology::PathEq::Error: return -1;
      case topology::PathEq::Equal: return 1;
      case topology::PathEq::Unequal: return 0;
      default: {
        Ref ne = Ref::steal(PyObject_RichCompare(child_path.get(), path.get(), Py_NE));
        int differs = ne ? PyObject_IsTrue(ne.get()) : -1;
        return differs < 0 ? -1 : !differs;
      }
    }
  }

  // Held by `parent`: re-adopted in place only where the owner holds it already.
  PyObject* held(PyObject* parent) noexcept {
    if (parent != a.owner) {
      Loan loan;
      return topology_aware && lent_by(parent, &loan) ? take(&loan) : held_again(false);
    }
    int here = already_here();
    if (here < 0) return nullptr;
    return here ? attach(false) : held_again(false);
  }

  PyObject* symbolic() noexcept {
    Ref parent;
    if (current_parent(value.get(), native_or_null(), parent) < 0) return nullptr;
    return parent.get() == Py_None ? take(nullptr) : held(parent.get());
  }

  // --- vetting: the refusals and clones before a field runs ---
  // The value is not stamped and `seen` not added to. The policy is asked
  // of `ask` (when given) only once a decision needs it.

  PolicyAsk ask = nullptr;
  bool cloned = false;

  int need_policy() noexcept {
    if (!ask) return 0;
    Ref text;
    if (ask(a.owner, key, text) < 0) return -1;
    policy = policy_of(text.get());
    ask = nullptr;
    return 0;
  }

  int vet_clone() noexcept {
    value = Ref::steal(clone_node(value.get()));
    cloned = true;
    return value ? 0 : -1;
  }

  // What the policy makes of a value adoption would not take as it is
  // (held elsewhere, met earlier in the pass, or making a cycle): kept for
  // "ref" and "adopt_ref", which decide after the field as ever; cloned
  // where adoption would clone; else `refuse`. 0, or -1.
  template <class Refuse>
  int vet_policy(bool held, Refuse refuse) noexcept {
    if (need_policy() < 0) return -1;
    if (policy == Policy::Ref || policy == Policy::AdoptRef) return 0;
    if (policy == Policy::Clone) {
      int inferential = markers::is_inferential(value.get());
      if (inferential == 0) return vet_clone();
      if (inferential < 0) return -1;
    }
    if (!held) return refuse();
    if (policy == Policy::Adopt) return vet_clone();
    int ref_like = markers::is_reference_like(value.get());
    if (ref_like != 0) return ref_like < 0 ? -1 : vet_clone();
    return refuse();
  }

  // The child path, made when first needed. 0, or -1.
  int need_path() noexcept {
    if (!child_path) child_path = Ref::steal(topology::child_key_path(key, a.path == Py_None ? nullptr : a.path));
    return child_path ? 0 : -1;
  }

  int vet_held(bool met_in_pass) noexcept {
    return vet_policy(true, [&] {
      if (need_path() == 0) shared_hold_error(value.get(), child_path.get(), met_in_pass);
      return -1;
    });
  }

  // 0 with `value` what the field is to run on, or -1.
  int vet() noexcept {
    if (read_native() < 0) return -1;
    int enabled = enable_flag(value.get(), native_or_null());
    if (enabled <= 0) return enabled;
    Ref parent;
    if (current_parent(value.get(), native_or_null(), parent) < 0) return -1;
    if (parent.get() == Py_None) {
      int seen = seen_before();
      if (seen != 0) return seen < 0 ? -1 : vet_held(true);
      int cycle = makes_cycle();
      if (cycle <= 0) return cycle;
      return vet_policy(false, [&] {
        if (need_path() == 0) cycle_error(value.get(), child_path.get());
        return -1;
      });
    }
    if (parent.get() == a.owner) {
      int here = already_here();
      if (here != 0) return here < 0 ? -1 : 0;
    } else if (lent_by(parent.get(), nullptr)) {
      return 0;  // the adoption takes it
    }
    return vet_held(false);
  }

  PyObject* run() noexcept {
    int sym = markers::is_symbolic(value.get());
    if (sym < 0) return nullptr;
    if (sym) {
      if (read_native() < 0) return nullptr;
      int enabled = enable_flag(value.get(), native_or_null());
      if (enabled <= 0) return enabled < 0 ? nullptr : shared();
      if (policy == Policy::Ref || policy == Policy::Clone) {
        int inferential = markers::is_inferential(value.get());
        if (inferential < 0) return nullptr;
        if (!inferential && policy == Policy::Ref) return shared();
        if (!inferential && clone() < 0) return nullptr;
      }
    }
    int aware = markers::is_topology_aware(value.get());
    if (aware < 0) return nullptr;
    topology_aware = aware;
    if (!sym && !aware) return value.release();
    child_path = Ref::steal(topology::child_key_path(key, a.path == Py_None ? nullptr : a.path));
    if (!child_path) return nullptr;
    if (sym) return symbolic();
    // Stamped wherever it is written, never asked where else it is held.
    note_sharing(a, value.get());
    return attach(false);
  }
};

PyObject* untreed(PyObject* key, Ref value, const Adopter& a) noexcept {
  int sym = markers::is_symbolic(value.get());
  if (sym < 0) return nullptr;
  if (!sym) return value.release();
  if (unstamp_phantom_path(key, value.get(), a.path) < 0) return nullptr;
  note_sharing(a, value.get());
  return value.release();
}

}  // namespace

PyObject* cycle_error(PyObject* value, PyObject* path) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) return nullptr;
  Ref text = Ref::steal(PyObject_Str(path));
  if (!text) return nullptr;
  PyErr_Format(PyExc_ValueError, msg::kCycle, name.get(), text.get());
  return nullptr;
}

PyObject* assign_child_impl(PyObject* key, Ref value, const Adopter& a) noexcept {
  if (!a.tree_enabled) return untreed(key, std::move(value), a);
  Adoption run(key, a, std::move(value));
  return run.run();
}

int vet_child(PyObject* key, PyObject* value, const Adopter& a, PolicyAsk ask, Vetted& out) noexcept {
  out.value.reset();
  // Only a symbolic node of a tree can be held elsewhere.
  int aware = a.tree_enabled ? markers::is_topology_aware(value) : 0;
  int sym = aware > 0 ? markers::is_symbolic(value) : aware;
  if (sym <= 0) return sym;
  Adoption vetting(key, a, Ref::borrow(value));
  vetting.ask = ask;
  if (vetting.vet() < 0) return -1;
  if (vetting.cloned) out.value = std::move(vetting.value);
  return 0;
}

int parent_of(PyObject* node, Ref& out) noexcept {
  ChildState st = ChildState::without_path();
  int r = native_child_state(node, st);
  if (r < 0) return -1;
  if (r > 0) {
    out = std::move(st.parent);
    return 0;
  }
  r = object_native_parent(node, out);
  if (r != 0) return r < 0 ? -1 : 0;
  out = Ref::steal(get_attr(node, Name::_topo_parent));
  return out ? 0 : -1;
}

int guard_no_cycle(PyObject* owner, PyObject* value, PyObject* path) noexcept {
  int cycle = reaches(owner, value);
  if (cycle != 0) return cycle < 0 ? -1 : (cycle_error(value, path), -1);
  return 0;
}

int reaches(PyObject* owner, PyObject* value) noexcept {
  // Brent's walk: `mark` moves up to the current node at each power of two,
  // so a chain that loops back meets it within two rounds of the loop.
  Ref current = Ref::borrow(owner);
  Ref mark = Ref::borrow(owner);
  size_t steps = 0, power = 1;
  while (true) {
    if (current.get() == value) return 1;
    Ref next;
    if (parent_of(current.get(), next) < 0) return -1;
    if (!next || next.get() == Py_None) return 0;
    current = std::move(next);
    if (current.get() == mark.get()) return 0;
    if (++steps == power) {
      mark = Ref::borrow(current.get());
      power *= 2;
      steps = 0;
    }
  }
}

int held_elsewhere(PyObject* owner, PyObject* value) noexcept {
  ChildState native;
  int has_native = native_child_state(value, native);
  Ref parent;
  if (has_native < 0 || current_parent(value, has_native > 0 ? &native : nullptr, parent) < 0) return -1;
  return parent && parent.get() != Py_None && parent.get() != owner;
}

PyObject* clone_node(PyObject* value) noexcept {
  SymNode* source = native_node(value);
  bool unchecked = source && (source->claim_owner.load(std::memory_order_acquire) & bind_claim::kUnchecked);
  Ref clone = Ref::steal(call_method(value, Name::sym_clone));
  if (clone && unchecked && unbind_emptied(clone.get()) < 0) return nullptr;
  return clone.release();
}

int stays_with_owner(PyObject* owner, PyObject* value, PyObject* assign) noexcept {
  Policy policy = policy_of(assign);
  if (policy != Policy::AdoptRef) return policy == Policy::Ref;
  return held_elsewhere(owner, value);
}

}  // namespace vn::symbolic::adopt
