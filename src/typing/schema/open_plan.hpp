// The fast plan of an open schema: constant keys plus one plain string
// wildcard key. Built with the schema's caches (caches.cpp).
#pragma once
#include <Python.h>

#include <utility>
#include <vector>

#include "../../ref.hpp"
#include "text_index.hpp"

namespace vn::typing::schema::open_plan {

struct OpenSchemaPlan {
  std::vector<Ref> const_fields;                     // constant fields, declaration order
  std::vector<bool> const_init;                      // truth of each one's `enable_init`
  std::vector<std::pair<Ref, Ref>> const_value_specs;  // (constant text, value spec)
  TextIndex const_index;                             // constant text -> position
  Ref wildcard_field;
  Ref wildcard_value_spec;
  size_t wildcard_pos = 0;  // constant fields declared before the wildcard
  bool wildcard_init = false;

  int traverse(visitproc visit, void* arg) const noexcept;
};

}  // namespace vn::typing::schema::open_plan
