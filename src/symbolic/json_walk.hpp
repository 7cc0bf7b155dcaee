// The to-JSON walk's state (the guard against cycles and deep trees), its
// roads and the shared dict rules. Every road returns an Outcome. The walk
// sits with the shared node code; the roads of the dict, the object and the
// record live with their classes, above it, and the walk reaches them
// through the cells their registrations fill.
#pragma once
#include <Python.h>

#include <unordered_set>
#include <vector>

#include "../ref.hpp"
#include "ops.hpp"

namespace vn::symbolic::ops {

class Walker;
// One container's road: its JSON value in `out`.
using Road = int (*)(Walker& w, PyObject* c, Ref& out);

class Walker {
 public:
  Walker() noexcept : limit_(Py_GetRecursionLimit()) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Leave out constant fields whose value spec is frozen, and the wildcard
  // entries of an open schema whose wildcard field is frozen.
  bool omit_frozen = true;

  // The JSON value of `value` in `out`.
  int walk(PyObject* value, Ref& out);

 private:
  // Runs `road` on the container `c` one level deeper. A container already
  // on the current path (a tree that reaches itself), a depth beyond the
  // recursion limit or a C stack near its end declines.
  int nested(PyObject* c, Road road, Ref& out);

  // Whether `c` is one of the containers being walked.
  bool on_path(PyObject* c) const;
  bool enter(PyObject* c);
  void leave();

  // The containers being walked, outermost first (borrowed: their walkers
  // hold them). Those past the first kScanned are also in a hash set, so
  // that a deep walk stays linear.
  static constexpr size_t kScanned = 32;
  std::vector<PyObject*> path_;
  std::unordered_set<PyObject*> deep_;
  int limit_;
};

// The host's default object `sym_jsonify`, or null before it was handed over.
PyObject* default_object_jsonify() noexcept;

// A kind of node the walk serves: the test of an instance of the class and
// its road. The walk tests the object, then the dict, then the list; a
// record is told by its class's `__slot_storage__` and takes the record road.
struct WalkKind {
  bool (*test)(PyObject* value) noexcept;
  Road road;
};
enum class Walked { Object, Dict, List, Count };
// The offers of the classes' registrations; `kind` must outlive the process,
// and the first offer stays. Before an offer the walk declines that kind.
void offer_walk_kind(Walked which, const WalkKind* kind) noexcept;
void offer_record_road(Road road) noexcept;

// The list road (the list's registration offers it with its class test).
int walk_list(Walker& w, PyObject* list, Ref& out);

// Writes the JSON entries of `source` (a dict) into `out` by the rules of
// `schema` (null: none) (json_walk_dict.cpp).
int fill_dict(Walker& w, PyObject* source, PyObject* schema, PyObject* out);

}  // namespace vn::symbolic::ops
