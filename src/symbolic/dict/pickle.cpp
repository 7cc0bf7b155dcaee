// The SymDict's pickle form (`__reduce__`, which the copies use too) and
// the new root it is rebuilt from (`_sym_new_root`): the unpickler writes
// the entries that `items()` gives into that root.
#include "../pickle_form.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

struct DictForm : NodeTraits {
  static constexpr const char* kNewRootEntry = "SymDict._sym_new_root";
  static constexpr const char* kReduceEntry = "SymDict.__reduce__";
  static constexpr bool kListItems = false;
  // The entries as a dict subclass's pickle takes them: `items()`, called by name.
  static PyObject* items(PyObject* d) noexcept {
    Ref pairs = Ref::steal(call_method(d, Name::items));
    return pairs ? PyObject_GetIter(pairs.get()) : nullptr;
  }
};

}  // namespace

std::span<const PyMethodDef> pickle_methods() noexcept { return PickleForm<DictForm>::methods(); }

}  // namespace vn::symbolic::sym_dict
