// The SymList's pickle form (`__reduce__`, which the copies use too) and
// the new root it is rebuilt from (`_sym_new_root`): the unpickler extends
// that root with the stored elements, as they are stored.
#include "../pickle_form.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

struct ListForm : NodeTraits {
  static constexpr const char* kNewRootEntry = "SymList._sym_new_root";
  static constexpr const char* kReduceEntry = "SymList.__reduce__";
  static constexpr bool kListItems = true;
  // The raw elements: an inferential one is kept, not resolved.
  static PyObject* items(PyObject* l) noexcept { return sym_values(l); }
};

}  // namespace

std::span<const PyMethodDef> pickle_methods() noexcept { return PickleForm<ListForm>::methods(); }

}  // namespace vn::symbolic::sym_list
