// The SymDict's pickle form (`__reduce__`, which the copies use too) and
// the new root it is rebuilt from (`_sym_new_root`): the unpickler writes
// the entries that `items()` gives into that root.
#include "../pickle_form.hpp"
#include "sym_dict.hpp"

namespace vn::symbolic::sym_dict {

namespace {

struct DictForm {
  using State = SymDictState;
  static constexpr auto state = sym_dict::state;
  static constexpr auto hold_of = sym_dict::hold_of;
  static constexpr auto check = sym_dict::check;
  static constexpr const char* kTypeName = "SymDict";
  static constexpr bool kListItems = false;
  // The entries as a dict subclass's pickle takes them: `items()`, called by name.
  static PyObject* items(PyObject* d) noexcept {
    Ref pairs = Ref::steal(call_method(d, Name::items));
    return pairs ? PyObject_GetIter(pairs.get()) : nullptr;
  }
};

using Form = PickleForm<DictForm>;
constexpr Entry<NoArgs> kNewRoot{"SymDict._sym_new_root"};
constexpr Entry<NoArgs> kReduce{"SymDict.__reduce__"};

PyMethodDef kMethods[] = {
    method_def<NoArgs, kNewRoot, Form::new_root>("_sym_new_root", METH_CLASS, "$cls",
                                                 "A new empty root dict of this class."),
    method_def<NoArgs, kReduce, Form::reduce>("__reduce__", 0, "$self",
                                              "The pickle form: a new root, the instance state, the entries."),
};

}  // namespace

std::span<const PyMethodDef> pickle_methods() noexcept { return kMethods; }

}  // namespace vn::symbolic::sym_dict
