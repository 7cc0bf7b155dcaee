// The to-JSON walk's state (the guard against cycles and deep trees) and the
// roads each part of the walk provides. Every road returns an Outcome.
#pragma once
#include <Python.h>

#include <unordered_set>
#include <vector>

#include "../ref.hpp"
#include "ops.hpp"

namespace vn::symbolic::ops {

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
  using Road = int (*)(Walker&, PyObject*, Ref&);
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

// The roads of one container (ops.cpp, ops_objects.cpp).
int walk_list(Walker& w, PyObject* list, Ref& out);
int walk_dict(Walker& w, PyObject* dict, Ref& out);
int walk_object(Walker& w, PyObject* obj, Ref& out);
int walk_record(Walker& w, PyObject* record, Ref& out);

// Writes the JSON entries of `source` (a dict) into `out` by the rules of
// `schema` (null: none) (ops_dict.cpp).
int fill_dict(Walker& w, PyObject* source, PyObject* schema, PyObject* out);

// A new dict: "_type" mapped to `key`, then the entries of `source` by
// `schema` (null: none).
int object_json_dict(Walker& w, PyObject* key, PyObject* source, PyObject* schema, Ref& out);

}  // namespace vn::symbolic::ops
