// Record cells by role and by field name, each access checked against the
// native record of the instance's type.
#include "cells.hpp"

#include "../../debug_quote.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "layout.hpp"
#include "messages.hpp"
#include "type_registry.hpp"

namespace vn::kernel::record::cells {

namespace {

// Always returns nullptr, so a caller can return the result directly. `fmt` receives the type's
// name as an object first and `n` second. If the name cannot be fetched, that error stays pending
// instead.
PyObject* raise_with_type_name(PyObject* exc, const char* fmt, PyObject* inst, Py_ssize_t n = 0) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
  if (name) PyErr_Format(exc, fmt, name.get(), n);
  return nullptr;
}

// The role's cell, after the range test and the layout test.
PyObject** role_cell(PyObject* inst, Py_ssize_t role) noexcept {
  // Refusing a negative or too large role here keeps it out of the address arithmetic below.
  if (role < 0 || role >= node_state::kCount) {
    PyErr_Format(PyExc_RuntimeError, msg::kRoleOutOfRange, role, static_cast<int>(node_state::kCount));
    return nullptr;
  }
  const RecordInfo* info = info_of(Py_TYPE(inst));
  // A record may reserve fewer roles than kCount. With region_reserved at 2, role 3 can pass the
  // range test yet is refused here, since the region does not cover its cell.
  if (!info || role >= info->region_reserved) {
    raise_with_type_name(PyExc_TypeError, msg::kNoRole, inst, role);
    return nullptr;
  }
  // Role cells lie back to back: role 0 is at region_start(), role 2 is two kCell further on. The
  // pointer leads into the instance itself, so it is good only while the instance lives.
  return &layout::cell_at(inst, layout::region_start() + layout::kCell * role);
}

// The cell of a field, or nullptr with the error set.
PyObject** field_cell(PyObject* inst, PyObject* name) noexcept {
  PyObject* offsets = record_field_offsets(inst);
  if (!offsets) return nullptr;
  // This may run Python code through the name's `__str__`, so the cell's address is worked out
  // only afterwards.
  Py_ssize_t at = field_slot_offset(offsets, name);
  return at < 0 ? nullptr : &layout::cell_at(inst, at);
}

// Takes its own reference to `value`; null empties the cell. The new occupant is in place before
// the old one is released, because that release may run a finalizer that reads or writes this same
// cell.
void store(PyObject*& cell, PyObject* value) noexcept {
  PyObject* old = cell;
  cell = Py_XNewRef(value);
  Py_XDECREF(old);
}

bool role_arg(PyObject* obj, Py_ssize_t& out) noexcept { return non_negative_arg("role", obj, out); }

struct GetArgs {
  PyObject* inst;
  PyObject* role;
};
struct SetArgs {
  PyObject* inst;
  PyObject* role;
  PyObject* value;
};
constexpr Arg<GetArgs> kGetArgs[] = {{{"inst", true}, &GetArgs::inst}, {{"role", true}, &GetArgs::role}};
constexpr Arg<SetArgs> kSetArgs[] = {{{"inst", true}, &SetArgs::inst},
                                     {{"role", true}, &SetArgs::role},
                                     {{"value", false, "None", true}, &SetArgs::value}};
// Unlike in kSetArgs, `value` is required here: set_node_slot_if_absent passes it to Py_NewRef,
// which needs a real object.
constexpr Arg<SetArgs> kSetIfAbsentArgs[] = {{{"inst", true}, &SetArgs::inst},
                                             {{"role", true}, &SetArgs::role},
                                             {{"value", true}, &SetArgs::value}};
constexpr Entry<GetArgs> kNodeGet{"_slot_node_get", kGetArgs, 2};
constexpr Entry<SetArgs> kNodeSet{"_slot_node_set", kSetArgs, 3};
constexpr Entry<SetArgs> kNodeSetIfAbsent{"_slot_node_set_if_absent", kSetIfAbsentArgs, 3};

PyObject* py_node_get(PyObject*, GetArgs& a) {
  Py_ssize_t role;
  Ref out;
  if (!role_arg(a.role, role) || node_get(a.inst, role, out) < 0) return nullptr;
  // An unset cell and a cell that holds None look the same to the Python caller.
  return out ? out.release() : Py_NewRef(Py_None);
}

PyObject* py_node_set(PyObject*, SetArgs& a) {
  Py_ssize_t role;
  if (!role_arg(a.role, role) || set_node_slot(a.inst, role, a.value) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_node_set_if_absent(PyObject*, SetArgs& a) {
  Py_ssize_t role;
  if (!role_arg(a.role, role)) return nullptr;
  // The helper already returns a new reference, or nullptr with the error set, so it goes straight
  // back to the interpreter.
  return set_node_slot_if_absent(a.inst, role, a.value);
}

}  // namespace

int node_get(PyObject* inst, Py_ssize_t role, Ref& out) noexcept {
  PyObject** cell = role_cell(inst, role);
  if (!cell) return -1;
  // Takes a new reference, so the occupant outlives a later overwrite of the cell. On failure
  // `out` is left as it was.
  out = Ref::borrow(*cell);
  return 0;
}

int set_node_slot(PyObject* inst, Py_ssize_t role, PyObject* value) noexcept {
  PyObject** cell = role_cell(inst, role);
  if (!cell) return -1;
  store(*cell, value);
  return 0;
}

// `value` must not be null. With A in the cell, a call with B returns A and stores nothing; with
// the cell unset, B gets one reference for the cell and another for the caller.
PyObject* set_node_slot_if_absent(PyObject* inst, Py_ssize_t role, PyObject* value) noexcept {
  PyObject** cell = role_cell(inst, role);
  if (!cell) return nullptr;
  // Test and store run no Python code in between.
  if (!*cell) *cell = Py_NewRef(value);
  return Py_NewRef(*cell);
}

PyObject* set_view_if_absent(PyObject* inst, PyObject* view) noexcept {
  return set_node_slot_if_absent(inst, node_state::kView, view);
}

PyObject* record_field_offsets(PyObject* inst) noexcept {
  const RecordInfo* info = info_of(Py_TYPE(inst));
  if (!info) return raise_with_type_name(PyExc_TypeError, msg::kNotRecord, inst);
  return info->offsets;
}

Py_ssize_t field_slot_offset(PyObject* offsets, PyObject* name) noexcept {
  // Names are looked up by their str() form, so a non-str object can name a field too. The
  // conversion may run Python code and may fail with an error of its own.
  Ref key = Ref::steal(PyObject_Str(name));
  if (!key) return -1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(offsets, key.get(), &found) < 0) return -1;
  // A missing key sets no error by itself, so the RuntimeError is raised here, with the name in
  // quoted form.
  if (!found) {
    Ref shown = Ref::steal(debug_quoted(key.get()));
    if (shown) PyErr_Format(PyExc_RuntimeError, msg::kFieldNotInLayout, PyUnicode_AsUTF8(shown.get()));
    return -1;
  }
  // A failed conversion also gives -1 with the error set, so callers need just the one test for a
  // negative offset.
  Py_ssize_t at = PyLong_AsSsize_t(found);
  Py_DECREF(found);
  return at;
}

PyObject* read_record_slot(PyObject* inst, PyObject* name) noexcept {
  PyObject** cell = field_cell(inst, name);
  if (!cell) return nullptr;
  return Py_NewRef(*cell ? *cell : Py_None);
}

PyObject* read_record_slots(PyObject* inst, PyObject* names) noexcept {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // The size is read again on each pass and each name is held by its own reference, because a
  // name's `__str__` may change the list meanwhile.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref name = Ref::steal(PyList_GetItemRef(names, i));
    if (!name) return nullptr;
    Ref value = Ref::steal(read_record_slot(inst, name.get()));
    // The key is the name object as given, not its str() form. A name listed twice keeps one
    // entry, with the later read. On failure the partial dict is dropped.
    if (!value || PyDict_SetItem(out.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

// Fields are written one by one with no rollback: if the third name fails, the first two keep
// their new values.
int write_record_slots(PyObject* inst, PyObject* names, PyObject* values) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref name = Ref::steal(PyList_GetItemRef(names, i));
    if (!name) return -1;
    // This first lookup makes a name outside the layout fail even when `values` has no entry for
    // it.
    PyObject** cell = field_cell(inst, name.get());
    if (!cell) return -1;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(values, name.get(), &value) < 0) return -1;
    // A name without an entry leaves its cell as it is. An entry of None is stored as None, which
    // differs from unsetting the cell.
    if (!value) continue;
    // The lookup may have run Python code (a key's __eq__): find the cell again.
    cell = field_cell(inst, name.get());
    if (cell) store(*cell, value);
    // store() took its own reference, so the one from the dict lookup is dropped here, before the
    // error return, on both outcomes.
    Py_DECREF(value);
    if (!cell) return -1;
  }
  return 0;
}

int record_field_written(PyObject* inst, PyObject* name) noexcept {
  PyObject** cell = field_cell(inst, name);
  // Tells an unset cell (0) from one holding None (1), which read_record_slot reports alike.
  return cell ? *cell != nullptr : -1;
}

PyMethodDef node_get_def() noexcept {
  return method_def<GetArgs, kNodeGet, py_node_get>("_slot_node_get", 0, "$module, /",
                                                     "The occupant of a record's node-state role cell, or None.");
}
PyMethodDef node_set_def() noexcept {
  return method_def<SetArgs, kNodeSet, py_node_set>(
      "_slot_node_set", 0, "$module, /", "Store a value in a record's node-state role cell; None unsets it.");
}
PyMethodDef node_set_if_absent_def() noexcept {
  return method_def<SetArgs, kNodeSetIfAbsent, py_node_set_if_absent>(
      "_slot_node_set_if_absent", 0, "$module, /",
      "Store a value in an unset node-state role cell; return the cell's occupant.");
}

}  // namespace vn::kernel::record::cells
