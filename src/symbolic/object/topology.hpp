// The node-state interface over both object layouts (a SymObject's native
// fields, a record's reserved cells): role reads and writes, and the four
// tree operations built on them (parent, path, origin, seal).
#pragma once
#include <Python.h>

#include <cstdint>
#include <span>

#include "../../ref.hpp"

namespace vn::symbolic::object::topology {

// Byte 0: the class's topo flag (0 / 1), or kUndetermined for a layout
// whose class is asked at call time; bytes 1-3: whether the class
// overrides on_topo_parent_change, _update_children_paths, on_topo_path_change.
struct NodeFacts {
  static constexpr uint8_t kUndetermined = 2;
  uint8_t topo = kUndetermined;
  uint8_t parent_hook = 0;
  uint8_t children_repath = 0;
  uint8_t path_hook = 0;
};

// Role access: `out` empty when unset. 0, or -1 with the error set.
int node_get(PyObject* inst, Py_ssize_t role, Ref& out) noexcept;
// `value` null unsets an object role and stores False in a flag role.
int node_set(PyObject* inst, Py_ssize_t role, PyObject* value) noexcept;
int node_facts_of(PyObject* inst, NodeFacts& out) noexcept;
// The parent a SymObject's node state or a kernel record's cell holds: 1
// with it in `out` (maybe empty), 0 for any other value, -1. Runs no Python code.
int held_parent(PyObject* value, Ref& out) noexcept;
// The field dict a SymObject's native re-path goes through: 1 with it in
// `out` (empty for a blank object, or fields that hold nothing the re-path
// guard walks) when the class keeps its tree and does not re-path its
// children itself, else 0; -1. Runs no Python code.
int walked_fields(PyObject* value, Ref& out) noexcept;

// Whether `path` (null: None) is a key path of the host's, as the re-path
// of children under it needs: 1, or -1 with the test's error or a bare
// AssertionError.
int require_key_path(PyObject* path) noexcept;

// The tree operations; `parent` / `path` null for none. 0, or -1.
int node_setparent(PyObject* inst, PyObject* parent) noexcept;
int node_setpath_impl(PyObject* inst, PyObject* path, const NodeFacts& facts) noexcept;
int node_seal(PyObject* inst, bool is_seal) noexcept;

// SymObject's methods `topo_setparent`, `topo_setpath`, `sym_setorigin`, `sym_seal`.
std::span<const PyMethodDef> object_methods() noexcept;

// The module functions, in registration order.
PyMethodDef setparent_def() noexcept;
PyMethodDef setpath_def() noexcept;
PyMethodDef setorigin_def() noexcept;
PyMethodDef seal_def() noexcept;
PyMethodDef probe_get_def() noexcept;
PyMethodDef probe_set_def() noexcept;

}  // namespace vn::symbolic::object::topology
