// The SymList's pickle form (`__reduce__`, which the copies use too) and
// the new root it is rebuilt from (`_sym_new_root`): the unpickler extends
// that root with the stored elements, as they are stored.
#include "../pickle_form.hpp"
#include "sym_list.hpp"

namespace vn::symbolic::sym_list {

namespace {

struct ListForm {
  using State = SymListState;
  static constexpr auto state = sym_list::state;
  static constexpr auto hold_of = sym_list::hold_of;
  static constexpr auto check = sym_list::check;
  static constexpr const char* kTypeName = "SymList";
  static constexpr bool kListItems = true;
  // The raw elements: an inferential one is kept, not resolved.
  static PyObject* items(PyObject* l) noexcept { return sym_values(l); }
};

using Form = PickleForm<ListForm>;
constexpr Entry<NoArgs> kNewRoot{"SymList._sym_new_root"};
constexpr Entry<NoArgs> kReduce{"SymList.__reduce__"};

PyMethodDef kMethods[] = {
    method_def<NoArgs, kNewRoot, Form::new_root>("_sym_new_root", METH_CLASS, "$cls",
                                                 "A new empty root list of this class."),
    method_def<NoArgs, kReduce, Form::reduce>("__reduce__", 0, "$self",
                                              "The pickle form: a new root, the instance state, the elements."),
};

}  // namespace

std::span<const PyMethodDef> pickle_methods() noexcept { return kMethods; }

}  // namespace vn::symbolic::sym_list
