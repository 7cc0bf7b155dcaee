// RecordMeta: the record facts of a `slots=True` class, read from the class
// once and kept on it as `__native_record_meta__`; the record layout test and
// the reserved count every record operation starts from.
#pragma once
#include <Python.h>

#include <memory>

#include "../../ref.hpp"

namespace vn::symbolic::object {

// Immutable once built.
struct RecordMeta {
  Ref field_names;         // list of exact str: the init fields in cell order
  Ref field_name_set;      // frozenset of the same names: the screening's lookup
  Ref symbolic_names;      // list of exact str: the fields that may hold children
  Ref symbolic_names_obj;  // `__slot_symbolic_field_names__` as read
  Ref sym_fields, schema;
  bool enable_topo = false;
  bool attr_write = false;
  bool frozen = false;
};

using RecordMetaPtr = std::shared_ptr<const RecordMeta>;

namespace record_meta {

PyTypeObject* type() noexcept;
int add_to(PyObject* module) noexcept;

// The meta of `cls` from its own dict, or built and stored there: 1 with
// `out` set, 0 when the class has no `__slot_field_names__`, -1.
int of(PyTypeObject* cls, RecordMetaPtr& out) noexcept;
// The same, raising for a class that is no record class.
RecordMetaPtr required(PyTypeObject* cls) noexcept;

// Whether `inst` is a kernel record (any region).
bool is_record(PyObject* inst) noexcept;
// The reserved node-state cells the instance's root region holds (0 for a
// non-record), as the kernel made the type.
Py_ssize_t reserved_count(PyObject* inst) noexcept;
// Whether the record's region holds `role`.
inline bool holds_role(PyObject* inst, Py_ssize_t role) noexcept { return role < reserved_count(inst); }

// A list of exact str from a sequence of str; a str itself is refused.
// `arg` names the argument in the messages (null: the meta's wording).
PyObject* text_list(PyObject* obj, const char* arg) noexcept;

}  // namespace record_meta

}  // namespace vn::symbolic::object
