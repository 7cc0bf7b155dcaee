// The dict watcher behind the fields stamps: one watcher id, taken on first
// use (the module runs in one interpreter, and an interpreter has only a few
// ids), and a table from each watched dict to its change count.
#include "fields_watch.hpp"

#include <unordered_map>

#include "../../errors.hpp"
#include "../../nomem.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

using Count = FieldsStamp::Count;
using Table = std::unordered_map<PyObject*, std::shared_ptr<Count>>;

constexpr int kUnset = -1;
constexpr int kNoneFree = -2;

// The watcher id and the table, guarded by g_lock. Nothing that runs Python
// code happens under the lock. The table is never freed: the interpreter
// reports dict deallocations up to its very end.
PyMutex g_lock{};
int g_watcher = kUnset;
Table* g_table = nullptr;

struct Locked {
  Locked() noexcept { PyMutex_Lock(&g_lock); }
  ~Locked() { PyMutex_Unlock(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Called before a watched dict changes or is deallocated: counts the change
// and forgets a dict that goes away (its address may be reused). Runs no
// Python code, raises nothing and leaves a pending error as it is.
int on_fields_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
  Locked l;
  auto it = g_table->find(dict);
  if (it == g_table->end()) return 0;
  it->second->fetch_add(1, std::memory_order_acq_rel);
  if (event == PyDict_EVENT_DEALLOCATED) g_table->erase(it);
  return 0;
}

// The module's watcher id, registered on first use: the id, kNoneFree when
// the interpreter has none left, or -1 with the error set.
int watcher_id() {
  Locked l;
  if (g_watcher != kUnset) return g_watcher;
  if (!g_table) g_table = new Table();
  int id = PyDict_AddWatcher(on_fields_event);
  if (id < 0) {
    if (!swallow_error()) return -1;
    id = kNoneFree;
  }
  g_watcher = id;
  return id;
}

}  // namespace

int stamp_fields(PyObject* fields, FieldsStamp& out) {
  out = FieldsStamp();
  int id = watcher_id();
  if (id == -1) return -1;
  if (id == kNoneFree) return 0;
  if (PyDict_Watch(id, fields) < 0) return -1;
  auto fresh = std::make_shared<Count>(0);
  Locked l;
  const std::shared_ptr<Count>& count = g_table->try_emplace(fields, std::move(fresh)).first->second;
  out = FieldsStamp(fields, count, count->load(std::memory_order_acquire));
  return 0;
}

int stamp_schema_fields(PyObject* schema, FieldsStamp& out) noexcept {
  Ref fields;
  {
    SharedHold h(schema_hold(schema), HoldPolicy::Internal);
    if (!h) return -1;
    fields = Ref::borrow(Schema::cast(schema)->fields.get());
  }
  out = FieldsStamp();
  // A schema the collector has cleared has no fields dict to stamp.
  return fields ? guarded(-1, [&] { return stamp_fields(fields.get(), out); }) : 0;
}

bool schema_fields_unchanged(PyObject* schema, const FieldsStamp& stamp) noexcept {
  Hold h(schema_hold(schema), HoldMode::Light, HoldPolicy::Silent);
  return h && stamp.covers(Schema::cast(schema)->fields.get());
}

}  // namespace vn::typing::schema
