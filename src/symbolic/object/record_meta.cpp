// RecordMeta: its class, the per-class cache and the build from the class's
// record attributes.
#include "record_meta.hpp"

#include "../../errors.hpp"
#include "../../kernel/record/type_registry.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../types.hpp"
#include "messages.hpp"
#include "meta_cache.hpp"

namespace vn::symbolic::object::record_meta {

namespace {

struct RecordMetaTraits {
  using Meta = RecordMeta;
  static constexpr const char* kName = "vorn_core._native.RecordMeta";
  static constexpr const char* kDoc = "The record facts of one `slots=True` class (native use only).";
};
using Cache = MetaCache<RecordMetaTraits>;

// The truth of `obj.n`, stored in `out`: 0, or -1.
int truth_into(PyObject* obj, Name n, bool& out) noexcept {
  int t = attr_truth(obj, n);
  if (t < 0) return -1;
  out = t;
  return 0;
}

// Steps 3 of the build: every read and conversion, in their order.
RecordMetaPtr build(PyObject* cls, PyObject* names_obj) noexcept {
  auto m = try_make_unique<RecordMeta>();
  if (!m) return nullptr;
  Ref options;
  m->symbolic_names_obj = Ref::steal(get_attr(cls, Name::dunder_slot_symbolic_field_names));
  if (m->symbolic_names_obj) options = Ref::steal(get_attr(cls, Name::dunder_sym_options));
  if (options) m->sym_fields = Ref::steal(get_attr(cls, Name::sym_fields));
  if (m->sym_fields) m->field_names = Ref::steal(text_list(names_obj, nullptr));
  if (m->field_names) m->field_name_set = Ref::steal(PyFrozenSet_New(m->field_names.get()));
  if (m->field_name_set) m->symbolic_names = Ref::steal(text_list(m->symbolic_names_obj.get(), nullptr));
  if (m->symbolic_names) m->schema = Ref::steal(get_attr(m->sym_fields.get(), Name::schema));
  if (!m->schema || truth_into(cls, Name::enable_topo, m->enable_topo) < 0 ||
      truth_into(options.get(), Name::attr_write, m->attr_write) < 0 ||
      truth_into(options.get(), Name::frozen, m->frozen) < 0)
    return nullptr;
  return guarded(RecordMetaPtr(), [&] { return RecordMetaPtr(std::move(m)); });
}

}  // namespace

PyTypeObject* type() noexcept { return Cache::type(); }
int add_to(PyObject* module) noexcept { return Cache::add_to(module); }

PyObject* text_list(PyObject* obj, const char* arg) noexcept {
  if (PyUnicode_Check(obj)) {
    if (arg) return raise_arg_cast_error(arg, obj, "sequence of str");
    PyErr_SetString(PyExc_TypeError, msg::kNotStrList);
    return nullptr;
  }
  Ref list = Ref::steal(PySequence_List(obj));
  if (!list) {
    if (arg) prefix_pending_type_error(arg);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(item)) return arg ? raise_arg_cast_error(arg, item, "str") : raise_cast_error(item, "str");
    PyObject* exact = PyUnicode_FromObject(item);
    if (!exact) return nullptr;
    PyList_SET_ITEM(list.get(), i, exact);
    Py_DECREF(item);
  }
  return list.release();
}

int of(PyTypeObject* cls, RecordMetaPtr& out) noexcept {
  return Cache::of(cls, Name::dunder_native_record_meta, out, [](PyObject* c, RecordMetaPtr& meta) {
    Ref names;
    int has = has_attr(c, Name::dunder_slot_field_names, &names);
    if (has <= 0) return has;
    meta = build(c, names.get());
    return meta ? 1 : -1;
  });
}

RecordMetaPtr required(PyTypeObject* cls) noexcept {
  RecordMetaPtr meta;
  int r = of(cls, meta);
  if (r != 0) return meta;
  Ref names = Ref::steal(get_attr(reinterpret_cast<PyObject*>(cls), Name::dunder_slot_field_names));
  if (!names) return nullptr;
  r = of(cls, meta);
  if (r == 0) PyErr_SetString(PyExc_RuntimeError, msg::kFieldNamesVanished);
  return meta;
}

bool is_record(PyObject* inst) noexcept { return kernel::record::info_of(Py_TYPE(inst)) != nullptr; }

Py_ssize_t reserved_count(PyObject* inst) noexcept {
  const kernel::record::RecordInfo* info = kernel::record::info_of(Py_TYPE(inst));
  return info ? info->region_reserved : 0;
}

}  // namespace vn::symbolic::object::record_meta
