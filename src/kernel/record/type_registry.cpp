// The native registry of kernel-made record types. Each entry is checked by
// a weak reference to its type, so an address reused by another type after
// a record type died is never taken for a record.
#include "type_registry.hpp"

#include <unordered_map>

#include "../../nomem.hpp"
#include "../../ref.hpp"

namespace vn::kernel::record {

namespace {

struct Entry {
  RecordInfo info;
  PyObject* weak;   // a weak reference to the type, without callback (owned)
  PyObject* names;  // the type's own field names (owned)
};

// Kept for the process and never destroyed: entries hold Python objects.
// Releasing an entry's objects (a dead weak reference, a dict of strs and
// ints, a list of strs) runs no Python code, so it may happen under the lock.
// A dead type's field names may still be in use by its descriptors, which
// hold them too (as their interned names).
std::unordered_map<PyTypeObject*, Entry>& table() {
  static auto* t = new std::unordered_map<PyTypeObject*, Entry>();
  return *t;
}
PyMutex g_lock{};

// A weak reference that is not dead refers to a live object, and no other
// live object shares its address: the entry's type is alive and is `type`.
bool alive(const Entry& e) noexcept { return PyWeakref_IsDead(e.weak) == 0; }

void release(Entry& e) noexcept {
  Py_CLEAR(e.weak);
  Py_CLEAR(e.info.offsets);
  Py_CLEAR(e.names);
}

// Drops the entries whose type died.
void sweep_dead(std::unordered_map<PyTypeObject*, Entry>& t) noexcept {
  for (auto it = t.begin(); it != t.end();) {
    if (alive(it->second)) {
      ++it;
      continue;
    }
    release(it->second);
    it = t.erase(it);
  }
}

bool insert(PyTypeObject* type, Entry entry) {
  auto& t = table();
  sweep_dead(t);
  auto [it, fresh] = t.try_emplace(type, entry);
  if (!fresh) {
    release(it->second);
    it->second = entry;
  }
  return true;
}

}  // namespace

bool remember(PyTypeObject* type, const RecordInfo& info, PyObject* names) noexcept {
  Ref offsets = Ref::steal(info.offsets);
  Ref kept_names = Ref::steal(names);
  Ref weak = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
  if (!weak) return false;
  RecordInfo kept = info;
  kept.offsets = offsets.get();
  PyMutex_Lock(&g_lock);
  bool ok = guarded(false, [&] { return insert(type, Entry{kept, weak.get(), kept_names.get()}); });
  PyMutex_Unlock(&g_lock);
  if (!ok) return false;
  offsets.release();
  weak.release();
  kept_names.release();
  return true;
}

const RecordInfo* own_info(PyTypeObject* type) noexcept {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
  const RecordInfo* found = nullptr;
  PyMutex_Lock(&g_lock);
  auto& t = table();
  auto it = t.find(type);
  // Entries stay where they are until their type dies, and a caller asks
  // about a type it holds.
  if (it != t.end() && alive(it->second)) found = &it->second.info;
  PyMutex_Unlock(&g_lock);
  return found;
}

const RecordInfo* info_of(PyTypeObject* type) noexcept {
  for (PyTypeObject* t = type; t; t = t->tp_base) {
    if (const RecordInfo* info = own_info(t)) return info;
  }
  return nullptr;
}

}  // namespace vn::kernel::record
