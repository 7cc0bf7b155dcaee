// The native registry of kernel-made record types. Each entry holds a weak
// reference to its type whose callback drops the entry when the type dies,
// before its address can be reused; a reader also checks that reference, so
// a dead type is never taken for a record.
#include "type_registry.hpp"

#include <unordered_map>

#include "../../nomem.hpp"
#include "../../ref.hpp"

namespace vn::kernel::record {

namespace {

struct Entry {
  RecordInfo info;
  PyObject* weak;   // a weak reference to the type, calling `forget` (owned)
  PyObject* names;  // the type's own field names (owned)
};

// Kept for the process and never destroyed: entries hold Python objects.
// Releasing an entry's objects (a dead weak reference with its callback, a
// dict of strs and ints, a list of strs) runs no Python code, so it may
// happen under the lock.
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

bool insert(PyTypeObject* type, Entry entry) {
  auto [it, fresh] = table().try_emplace(type, entry);
  if (!fresh) {
    release(it->second);
    it->second = entry;
  }
  return true;
}

// The weak reference's callback, bound to the type's address: the type is
// dying, so its entry goes now rather than whenever the next record type
// is made. The entry is dropped only if it is still the one of this weak
// reference. The interpreter holds `weak` for the call.
PyObject* forget(PyObject* address, PyObject* weak) noexcept {
  auto* type = static_cast<PyTypeObject*>(PyLong_AsVoidPtr(address));
  PyMutex_Lock(&g_lock);
  auto& t = table();
  auto it = t.find(type);
  if (it != t.end() && it->second.weak == weak) {
    release(it->second);
    t.erase(it);
  }
  PyMutex_Unlock(&g_lock);
  Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_forget_record_type", forget, METH_O, nullptr};

// A weak reference to `type` that drops its entry when the type dies.
PyObject* forgetting_ref(PyTypeObject* type) noexcept {
  Ref address = Ref::steal(PyLong_FromVoidPtr(type));
  Ref callback = Ref::steal(address ? PyCFunction_New(&forget_def, address.get()) : nullptr);
  if (!callback) return nullptr;
  return PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), callback.get());
}

}  // namespace

bool remember(PyTypeObject* type, const RecordInfo& info, PyObject* names) noexcept {
  Ref offsets = Ref::steal(info.offsets);
  Ref kept_names = Ref::steal(names);
  Ref weak = Ref::steal(forgetting_ref(type));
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
