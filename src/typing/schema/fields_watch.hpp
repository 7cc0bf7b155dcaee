// Change stamps of the fields dicts that schema caches are computed from.
// The interpreter's dict watchers count every change of a watched fields
// dict, so a cache that answers for the live dict (the constant text map of
// a dict write) can tell in one load whether the dict changed since.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vn::typing::schema {

// A fields dict and its change count as they were when a computation
// started. The dict is only compared by address, never read.
class FieldsStamp {
 public:
  using Count = std::atomic<uint64_t>;
  FieldsStamp() noexcept = default;
  FieldsStamp(const PyObject* fields, std::shared_ptr<const Count> count, uint64_t seen) noexcept
      : fields_(fields), count_(std::move(count)), seen_(seen) {}
  // Whether the dict has not changed since (a dict that went away counts as
  // changed). An empty stamp (the dict could not be watched) never holds.
  bool unchanged() const noexcept { return count_ && count_->load(std::memory_order_acquire) == seen_; }
  // Whether `fields` is that very dict, unchanged since.
  bool covers(const PyObject* fields) const noexcept { return fields == fields_ && unchanged(); }

 private:
  const PyObject* fields_ = nullptr;
  std::shared_ptr<const Count> count_;
  uint64_t seen_ = 0;
};

// Watches `fields` (a dict) and stamps its current state: 0 with `out` set
// (empty when the interpreter has no dict watcher left for the module), or
// -1 with the error set. Throws when memory runs out (callers are guarded).
int stamp_fields(PyObject* fields, FieldsStamp& out);

// The same for the fields dict of `schema`, a native Schema, read under a
// short shared hold (a schema held exclusively is the internal hold-conflict
// error). Runs under its own memory-failure guard.
int stamp_schema_fields(PyObject* schema, FieldsStamp& out) noexcept;

// Whether the fields dict of `schema`, a native Schema, is the dict `stamp`
// was taken of, unchanged since. Never fails: a schema held exclusively
// counts as changed.
bool schema_fields_unchanged(PyObject* schema, const FieldsStamp& stamp) noexcept;

}  // namespace vn::typing::schema
