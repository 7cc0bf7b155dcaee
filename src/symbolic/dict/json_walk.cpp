// The to-JSON walk's dict road: the dict's entries by the rules of its schema.
#include <utility>

#include "../json_walk.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

int walk_dict(ops::Walker& w, PyObject* dict, Ref& out) {
  Ref schema;
  if (schema_of(dict, schema) < 0) return ops::kFailed;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return ops::kFailed;
  int r = ops::fill_dict(w, dict, schema.get(), result.get());
  if (r == ops::kServed) out = std::move(result);
  return r;
}

}  // namespace

void offer_json_road() noexcept {
  static constexpr ops::WalkKind kKind{check, walk_dict};
  ops::offer_walk_kind(ops::Walked::Dict, &kKind);
}

}  // namespace vn::symbolic::sym_dict
