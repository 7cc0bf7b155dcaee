// The cache of scanned key-path texts.
#include "scan_cache.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "../ref.hpp"

namespace vn::topology::scan_cache {

namespace {

constexpr Py_ssize_t kMaxLength = 256;
constexpr size_t kMaxEntries = 1024;
// Open addressing, at most half full, so every probe meets an empty slot.
constexpr size_t kSlots = 2 * kMaxEntries;
constexpr size_t kMissesBeforeRefill = 8 * kMaxEntries;

struct Slot {
  Ref text;  // empty when the slot is empty
  Ref path;
  Py_hash_t hash = 0;
};

struct Table {
  size_t used = 0;
  Slot slots[kSlots];
};

// The table and the miss count, guarded by g_lock (the table is atomic only
// so that a writer may test for its absence before taking the lock). Nothing
// that runs Python code or frees an object happens under the lock.
PyMutex g_lock{};
std::atomic<Table*> g_table{nullptr};
size_t g_misses_while_full = 0;

Table* table() noexcept { return g_table.load(std::memory_order_relaxed); }

struct Locked {
  Locked() noexcept { PyMutex_Lock(&g_lock); }
  ~Locked() { PyMutex_Unlock(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Equal exact strs share their kind (strs are stored in their narrowest one).
bool same_text(PyObject* a, PyObject* b) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// The slot holding `text`, or the empty slot where it would go.
Slot& probe(Table& t, PyObject* text, Py_hash_t hash) noexcept {
  for (size_t i = static_cast<size_t>(hash) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    Slot& s = t.slots[i];
    PyObject* held = s.text.get();
    if (!held || held == text || (s.hash == hash && same_text(held, text))) return s;
  }
}

// Frees a table taken out of use, with the references it holds.
void release(Table* t) noexcept { delete t; }

}  // namespace

bool cacheable(PyObject* text) noexcept {
  return PyUnicode_CheckExact(text) && PyUnicode_GET_LENGTH(text) <= kMaxLength;
}

PyObject* find(PyObject* text, Py_hash_t hash) noexcept {
  Locked l;
  Table* t = table();
  if (!t) return nullptr;
  Slot& s = probe(*t, text, hash);
  return s.text ? s.path.new_ref() : nullptr;
}

bool admit() noexcept {
  Table* emptied = nullptr;
  {
    Locked l;
    Table* t = table();
    if (!t || t->used < kMaxEntries) return true;
    if (++g_misses_while_full < kMissesBeforeRefill) return false;
    g_misses_while_full = 0;
    emptied = g_table.exchange(nullptr, std::memory_order_relaxed);
  }
  release(emptied);
  return true;
}

bool add(PyObject* text, Py_hash_t hash, PyObject* path) noexcept {
  // The table is made outside the lock; a racing maker's spare is dropped.
  Table* spare = nullptr;
  if (!table()) {
    spare = new (std::nothrow) Table();
    if (!spare) {
      PyErr_NoMemory();
      return false;
    }
  }
  {
    Locked l;
    if (!table() && spare) g_table.store(std::exchange(spare, nullptr), std::memory_order_relaxed);
    Table* t = table();
    if (t && t->used < kMaxEntries) {
      Slot& s = probe(*t, text, hash);
      if (!s.text) {
        s.text = Ref::borrow(text);
        s.path = Ref::borrow(path);
        s.hash = hash;
        ++t->used;
      }
    }
  }
  release(spare);
  return true;
}

}  // namespace vn::topology::scan_cache
