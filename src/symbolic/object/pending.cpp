// Stand-ins for the object-layer entry points still to be built.
#include "pending.hpp"

#include "../../errors.hpp"
#include "messages.hpp"

namespace vn::symbolic::object {

namespace {

PyObject* not_built(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet); }

constexpr const char* kNames[pending::kObjectFunctionCount] = {
    "_render_object_fast",
    "_native_object_inline_fields",
    "_native_object_clone_inline_shallow",
    "_native_object_clone_construct",
    "_native_object_set_item_no_check",
    "_slot_record_materialize",
    "_slot_record_init_node_state",
    "_slot_record_inline_fields",
    "_slot_record_is_materialized",
    "_slot_record_adopt_children",
    "_slot_record_repath_children",
    "_slot_record_node_read",
    "_node_setparent",
    "_node_setpath",
    "_node_setorigin",
    "_node_seal",
    "_container_candidate_fields",
    "_container_wrap_fields",
    "_native_inline_object_to_json",
    "_native_inline_object_to_json_open",
    "_native_from_json_all_plain",
    "_slot_record_construct",
    "_probe_object_is_inline",
    "_probe_node_get",
    "_probe_node_set",
};

}  // namespace

bool is_sym_object_class(PyTypeObject*) noexcept { return false; }

FastRead fast_field_read(PyObject*, PyObject*, Ref&) { return FastRead::NotStored; }

int object_init_body(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet), -1; }
int record_init_body(PyObject*, PyObject*, PyObject*) { return internal_error(msg::kNotBuiltYet), -1; }

namespace pending {

void fill_object_functions(PyMethodDef* out) noexcept {
  for (int i = 0; i < kObjectFunctionCount; ++i) {
    out[i] = {kNames[i], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_built)),
              METH_VARARGS | METH_KEYWORDS, nullptr};
  }
}

}  // namespace pending

}  // namespace vn::symbolic::object
