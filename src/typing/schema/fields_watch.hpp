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

// A fields dict's change count as it was when a computation started.
class FieldsStamp {
 public:
  using Count = std::atomic<uint64_t>;
  FieldsStamp() noexcept = default;
  FieldsStamp(std::shared_ptr<const Count> count, uint64_t seen) noexcept : count_(std::move(count)), seen_(seen) {}
  // Whether the dict has not changed since. An empty stamp (the dict could
  // not be watched) never holds.
  bool unchanged() const noexcept { return count_ && count_->load(std::memory_order_acquire) == seen_; }

 private:
  std::shared_ptr<const Count> count_;
  uint64_t seen_ = 0;
};

// Watches `fields` (a dict) and stamps its current state: 0 with `out` set
// (empty when the interpreter has no dict watcher left for the module), or
// -1 with the error set. Throws when memory runs out (callers are guarded).
int stamp_fields(PyObject* fields, FieldsStamp& out);

}  // namespace vn::typing::schema
