// The caches a schema derives from its fields dict, computed whole and
// swapped in whole, and the cell that keeps the current snapshot.
#pragma once
#include <Python.h>

#include <memory>
#include <vector>

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "fields_watch.hpp"
#include "open_plan.hpp"
#include "text_index.hpp"

namespace vn::typing::schema {

struct SchemaMeta {
  std::vector<Ref> const_fields;  // all-constant schema: every field, in order
  std::unique_ptr<open_plan::OpenSchemaPlan> open_plan;
  Ref nonconst_keys;       // list of the non-constant key specs, in order
  Ref const_text_set;      // frozenset of the constant texts; empty = None
  Ref const_key_groups;    // dict key spec -> [text]; empty = None
  Ref const_apply_fields;  // list of (text, field, value spec); empty = None
  Ref const_bulk_check;    // tuple of (text, value type); empty = None
  TextIndex field_meta_index;  // constant text -> index into const_fields
  // An all-constant schema whose keys are all native ConstStrKeys: exact str
  // text -> field, what `get_field` answers for that text while the fields
  // dict is unchanged since `fields_stamp` (empty otherwise).
  Ref const_field_by_text;
  FieldsStamp fields_stamp;
  bool has_nonconst_keys = false;
  bool has_const_keys = false;

  // `get_field(text)` for the exact str `text` from the text map, while the
  // fields dict has not changed since the computation (found by the str's
  // own hash and equality; no Python code runs): 1 with `field` set
  // (borrowed from the snapshot), 0 when the live dict must answer (no
  // map, a changed dict, or a text the map does not hold), -1 error.
  int const_field_of(PyObject* text, PyObject*& field) const noexcept;

  int traverse(visitproc visit, void* arg) const noexcept;
};

using MetaPtr = std::shared_ptr<const SchemaMeta>;

// Computes the caches of a fields dict: the snapshot, or null with the error
// set. Reads attributes of the key specs, fields and value specs.
MetaPtr compute_caches(PyObject* fields) noexcept;

// The cell holding a schema's current caches. Readers take a snapshot that
// stays valid while the cell moves on; the last writer wins.
class MetaCell : public CacheCell<MetaPtr> {
 public:
  // For the collector only (the world is stopped or the object unreachable).
  int traverse(visitproc visit, void* arg) const noexcept {
    const MetaPtr& meta = peek();
    return meta ? meta->traverse(visit, arg) : 0;
  }
};

}  // namespace vn::typing::schema
