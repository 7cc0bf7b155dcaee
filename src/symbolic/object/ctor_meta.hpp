// ObjectCtorMeta: the class-stable facts a symbolic object's construction
// and its field and node-state operations need, read from the class once
// and kept on it as `__native_ctor_meta__`; and the compiled fill, the
// per-field plan that accepts plain values through the funnel and wraps
// plain lists and dicts natively.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../../ref.hpp"
#include "../../typing/field/meta.hpp"
#include "../../typing/funnel/funnel.hpp"
#include "../../typing/schema/fields_watch.hpp"

namespace vn::symbolic::object {

struct CompiledField {
  Ref name;                             // the key the value is stored under
  typing::field::FieldMetaPtr meta;     // shared with a native Field's own cache
  Ref default_value;                    // empty when the field has no default
  bool default_needs_container_fill = false;
  // The field the class schema declares for `name`, whose assign policy
  // construct adoption reads: None for none; empty when the policy is asked
  // of the class at each construct (a schema or field that is not native).
  Ref policy_field;
};

// Immutable once built; holds no reference to the class it describes.
struct CtorMeta {
  // Empty when `_sym_init_fields` is None or a field refuses the plan.
  std::optional<std::vector<CompiledField>> compiled;
  Ref schema, sym_fields, init_schema, init_fields, non_symbolic_fields;
  Ref non_symbolic_names;  // frozenset of str
  Ref alias_keywords;      // frozenset of str, or empty
  Ref init_field_names;    // frozenset of str, or empty
  bool init_names_exact = false;  // every member of init_field_names is an exact str
  Ref write_meta;          // dict name -> field, or empty
  // The class schema's fields dict as the policy fields were read from it:
  // they are the schema's answers while it is that dict, unchanged.
  typing::schema::FieldsStamp policy_stamp;
  bool topo_truth = false;
  bool parent_change_overridden = false;
  bool children_repath_overridden = false;
  bool path_change_overridden = false;
  bool topo = false;
  bool attr_write = false;
  bool frozen = false;
  bool post_init_overridden = false;
  bool bound_overridden = false;
  bool ready_runs = false;
  bool preinit_overridden = false;
  bool validate_overridden = false;
  bool has_attrs_builder = false;
  bool has_non_symbolic_fields = false;
  bool needs_cooperative_init = false;
  bool native_node_setters = false;
  bool default_missing_test = false;
  bool default_pure_symbolic_test = false;
  // Keywords whose keys are the compiled fields' very name objects, in the
  // plan's order, can be read in place: the plan has at most kAlignMax
  // fields, every name an exact str among the init-field names, none the
  // name of a construct option.
  bool keywords_align = false;
};

inline constexpr size_t kAlignMax = 16;

using CtorMetaPtr = std::shared_ptr<const CtorMeta>;

namespace ctor_meta {

PyTypeObject* type() noexcept;
int add_to(PyObject* module) noexcept;

// The metadata of `cls`, read from the class's own dict or built and stored
// there; null with the error set.
CtorMetaPtr of(PyTypeObject* cls) noexcept;
// The metadata already kept on `cls`: 1 with `out` set, 0 when none is
// kept yet (nothing is built), -1 with the error set.
int cached(PyTypeObject* cls, CtorMetaPtr& out) noexcept;
// A fresh build from the class's attributes (nothing cached); null with
// the error set.
CtorMetaPtr build(PyObject* cls) noexcept;
// The compiled plan of `init_fields`: 1 with `out` filled, 0 for "no plan",
// -1 with the error set.
int compile_fields(PyObject* init_fields, std::vector<CompiledField>& out) noexcept;

// What one fast construction shares across the fields it fills.
struct FillContext {
  const typing::funnel::FunnelContext* funnel;
  PyObject* dict;       // being filled
  bool topo;            // the class's topo fact
  PyObject* root_path;  // the object's root path, or null
  PyObject* owner;      // the object under construction
  bool allow_partial;   // the construction's argument
  bool skip_adoption = true;
  bool all_scalar = true;
  size_t index = 0;          // the plan position of the field being filled
  uint64_t fixed_builtins = 0;  // bit j: field j (j < 64) stored a fixed builtin value
};
enum class Fill { Served, Declined, Error };
// Serves `value` for the compiled field `f`.
Fill try_compiled_fill(const CompiledField& f, PyObject* value, FillContext& ctx) noexcept;

// `_container_candidate_fields` and `_container_wrap_fields`.
PyMethodDef candidate_fields_def() noexcept;
PyMethodDef wrap_fields_def() noexcept;

}  // namespace ctor_meta

}  // namespace vn::symbolic::object
