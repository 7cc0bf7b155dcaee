/*
 * Turns a Name into an interned Python string, made on first request and then kept in a slot. The
 * enumerator's number indexes both the text table and the slots, so the texts must stay in enum
 * order.
 */
#include "names.hpp"

#include "../../set_once.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr const char* kTexts[] = {
    "apply", "allow_partial", "annotation", "child_transform", "cls", "custom_apply", "fields",
    "forward_refs", "inplace", "items", "match", "pattern", "regex", "resolved", "root_path",
    "skip_user_transform", "update", "add", "value", "value_type", "_value_type", "values",
    "__vn_accept__", "__dataclass_fields__", "copy", "deepcopy", "is_compatible", "name",
    "__name__", "sym_partial"};
// Checks the count only; two swapped texts would still compile.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<size_t>(Name::Count));

SetOnceObj g_names[static_cast<int>(Name::Count)];

}  // namespace

PyObject* name(Name n) noexcept {
  int i = static_cast<int>(n);
  return interned(g_names[i], kTexts[i]);
}

}  // namespace vn::typing::value_spec
