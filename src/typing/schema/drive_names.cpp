/*
 * Hands out interned attribute names and keyword-name tuples from process-wide cells that are
 * filled on first use. The enum value is the index into both the text table and its cells, so the
 * tables must keep the order of the enums in the header.
 */
#include "drive_names.hpp"

#include "../../ref.hpp"
#include "../../set_once.hpp"

namespace vn::typing::schema {

namespace {

constexpr const char* kTexts[] = {
    "apply",           "materialize_default",   "sym_getattr",         "get",  "keys", "has_default",
    "default_factory", "_vorn_scalar_identity", "_vorn_allow_partial", "copy", "deepcopy",
};
// Checks the number of texts only; two swapped entries would still compile and give the wrong
// name.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<size_t>(DName::kCount));

SetOnceObj g_names[static_cast<int>(DName::kCount)];
SetOnceObj g_kw[static_cast<int>(KwSet::kCount)];

struct KwRow {
  // Slots from `n` on are null padding and are not read.
  const char* names[4];
  int n;
};
constexpr KwRow kKw[] = {
    {{"allow_partial", "transform_fn", "root_path", "inplace"}, 4},
    {{"allow_partial", "root_path", "inplace", nullptr}, 3},
    {{"allow_partial", nullptr, nullptr, nullptr}, 1},
    {{"allow_partial", "child_transform", "root_path", "inplace"}, 4},
};
static_assert(sizeof(kKw) / sizeof(kKw[0]) == static_cast<size_t>(KwSet::kCount));

}  // namespace

PyObject* dname(DName n) noexcept {
  int i = static_cast<int>(n);
  return interned(g_names[i], kTexts[i]);
}

PyObject* get_dattr(PyObject* obj, DName n) noexcept {
  PyObject* attr = dname(n);
  return attr ? PyObject_GetAttr(obj, attr) : nullptr;
}

PyObject* kwnames(KwSet k) noexcept {
  int i = static_cast<int>(k);
  if (PyObject* t = g_kw[i].get()) return t;
  Ref tuple = Ref::steal(PyTuple_New(kKw[i].n));
  if (!tuple) return nullptr;
  for (int j = 0; j < kKw[i].n; ++j) {
    PyObject* s = PyUnicode_InternFromString(kKw[i].names[j]);
    if (!s) return nullptr;
    // The tuple takes over the reference to `s`. It is offered to the shared cell only once every
    // slot is filled.
    PyTuple_SET_ITEM(tuple.get(), j, s);
  }
  return g_kw[i].offer(std::move(tuple));
}

}  // namespace vn::typing::schema
