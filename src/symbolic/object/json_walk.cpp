// The to-JSON walk's object and record roads: which objects the walk may
// serialize, and the "_type"-led dict of an object's fields. Offered to the
// walk by the object's registration.
#include <utility>

#include "../../args.hpp"
#include "../../errors.hpp"
#include "../../kernel/record/cells.hpp"
#include "../../kernel/record/layout.hpp"
#include "../../kernel/record/type_registry.hpp"
#include "../../names.hpp"
#include "../dict/sym_dict.hpp"
#include "../json_walk.hpp"
#include "record_meta.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object {

namespace {

using ops::default_object_jsonify;
using ops::fill_dict;
using ops::kDeclined;
using ops::kFailed;
using ops::kServed;
using ops::Walker;

namespace cells = kernel::record::cells;
namespace role = kernel::node_state;

PyObject* type_of(PyObject* v) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(v)); }

// Whether the walk may serialize `obj`: its tree is enabled (a bool is
// required) and its class keeps the host's default `sym_jsonify`. 1 / 0 / -1.
int object_walk_proceeds(PyObject* obj) {
  Ref topo = Ref::steal(get_attr(obj, Name::enable_topo));
  if (!topo) return -1;
  int enabled = strict_bool(topo.get());
  if (enabled <= 0) return enabled;
  PyObject* dflt = default_object_jsonify();
  if (!dflt) return 0;
  Ref own = Ref::steal(get_attr(type_of(obj), Name::sym_jsonify));
  if (!own) return -1;
  return own.get() == dflt;
}

// A new dict: "_type" mapped to `key`, then the entries of `source` by
// `schema` (null: none).
int object_json_dict(Walker& w, PyObject* key, PyObject* source, PyObject* schema, Ref& out) {
  Ref result = Ref::steal(json_head(key));
  if (!result) return kFailed;
  int r = fill_dict(w, source, schema, result.get());
  if (r == kServed) out = std::move(result);
  return r;
}

// The JSON dict of an object through its materialized `_sym_attributes` view.
int view_json(Walker& w, PyObject* obj, PyObject* key, Ref& out) {
  Ref view = Ref::steal(get_attr(obj, Name::_sym_attributes));
  if (!view) return kFailed;
  if (!sym_dict::check(view.get())) {
    raise_cast_error(view.get(), "SymDict");
    return kFailed;
  }
  Ref schema;
  if (sym_dict::schema_of(view.get(), schema) < 0) return kFailed;
  return object_json_dict(w, key, view.get(), schema.get(), out);
}

// Whether the record was initialised: its first field cell is set; without
// fields, its allow-partial cell is set, where a record without reserved
// cells counts as initialised and one too small for that cell does not.
// 1 / 0 / -1.
int record_initialized(PyObject* record, PyObject* names, Py_ssize_t reserved) {
  if (PyList_GET_SIZE(names) > 0) return cells::record_field_written(record, PyList_GET_ITEM(names, 0));
  if (reserved == 0) return 1;
  if (reserved <= role::kAllowPartial) return 0;
  Ref flag;
  if (cells::node_get(record, role::kAllowPartial, flag) < 0) return -1;
  return flag ? 1 : 0;
}

// The record's JSON dict from its field cells.
int cells_json(Walker& w, PyObject* record, Py_ssize_t reserved, Ref& out) {
  Ref raw_names = Ref::steal(get_attr(type_of(record), Name::dunder_slot_field_names));
  if (!raw_names) return kFailed;
  Ref names = Ref::steal(record_meta::text_list(raw_names.get(), nullptr));
  if (!names) return kFailed;
  int init = record_initialized(record, names.get(), reserved);
  if (init <= 0) return init < 0 ? kFailed : kDeclined;
  Ref key = Ref::steal(get_attr(type_of(record), Name::dunder_serialization_key));
  if (!key) return kFailed;
  Ref source = Ref::steal(cells::read_record_slots(record, names.get()));
  if (!source) return kFailed;
  Ref schema = Ref::steal(get_attr(type_of(record), Name::dunder_schema));
  if (!schema) return kFailed;
  return object_json_dict(w, key.get(), source.get(), schema.get(), out);
}

int walk_object(Walker& w, PyObject* obj, Ref& out) {
  int proceeds = object_walk_proceeds(obj);
  if (proceeds <= 0) return proceeds < 0 ? kFailed : kDeclined;
  Ref key = Ref::steal(get_attr(type_of(obj), Name::dunder_serialization_key));
  if (!key) return kFailed;
  Ref fields;
  if (sym_object::inline_storage(obj, fields) < 0) return kFailed;
  if (!fields) return view_json(w, obj, key.get(), out);
  // Whatever the class holds is the schema: None fails on its first read.
  Ref schema = Ref::steal(get_attr(type_of(obj), Name::dunder_schema));
  if (!schema) return kFailed;
  return object_json_dict(w, key.get(), fields.get(), schema.get(), out);
}

int walk_record(Walker& w, PyObject* record, Ref& out) {
  int proceeds = object_walk_proceeds(record);
  if (proceeds <= 0) return proceeds < 0 ? kFailed : kDeclined;
  // Cells are read only through the layout the kernel made: a class that
  // merely calls itself a record, or one whose reserved region lacks a role,
  // is not read.
  const kernel::record::RecordInfo* info = kernel::record::info_of(Py_TYPE(record));
  if (!info) return kDeclined;
  Py_ssize_t reserved = info->region_reserved;
  if (reserved >= kernel::layout::kTopologyReserved) {
    Ref view;
    if (cells::node_get(record, role::kView, view) < 0) return kFailed;
    if (view) {
      Ref key = Ref::steal(get_attr(type_of(record), Name::dunder_serialization_key));
      return key ? view_json(w, record, key.get(), out) : kFailed;
    }
  }
  return cells_json(w, record, reserved, out);
}

}  // namespace

void offer_json_roads() noexcept {
  static constexpr ops::WalkKind kKind{sym_object::check, walk_object};
  ops::offer_walk_kind(ops::Walked::Object, &kKind);
  ops::offer_record_road(walk_record);
}

}  // namespace vn::symbolic::object
