// A map from an object's address to a value, for native bookkeeping that
// must not allocate per entry: open addressing with linear probing,
// deletion by backward shift, at most half full. The addresses are
// compared, never followed, and no Python code runs in it. A table that
// cannot grow says so and stays as it was; nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vn {

template <class V>
class AddressTable {
 public:
  // The value of `key`, or null.
  V* find(const void* key) noexcept {
    if (!capacity_) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (!slots_[i].key) return nullptr;
    }
  }

  const V* find(const void* key) const noexcept { return const_cast<AddressTable*>(this)->find(key); }

  // The value of `key`, added as V{} when absent; null when the table
  // could not grow for it.
  V* find_or_add(const void* key) noexcept {
    if (V* found = find(key)) return found;
    if (2 * (used_ + 1) > capacity_ && !grow()) return nullptr;
    size_t i = home(key);
    while (slots_[i].key) i = next(i);
    slots_[i].key = key;
    ++used_;
    return &slots_[i].value;
  }

  void erase(const void* key) noexcept {
    if (!capacity_) return;
    size_t i = home(key);
    while (slots_[i].key != key) {
      if (!slots_[i].key) return;
      i = next(i);
    }
    // Each entry after the hole that its probe from home reaches only past
    // the hole moves into it.
    for (size_t j = next(i); slots_[j].key; j = next(j)) {
      size_t h = home(slots_[j].key);
      bool reachable = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (!reachable) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i] = Slot{};
    --used_;
  }

  size_t size() const noexcept { return used_; }

  // Empties it; a table of more than `kept` slots gives its memory back.
  void clear(size_t kept) noexcept {
    if (capacity_ > kept) {
      slots_.reset();
      capacity_ = 0;
    } else {
      for (size_t k = 0; k < capacity_; ++k) slots_[k] = Slot{};
    }
    used_ = 0;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };

  size_t home(const void* key) const noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull) & (capacity_ - 1);
  }
  size_t next(size_t i) const noexcept { return (i + 1) & (capacity_ - 1); }

  bool grow() noexcept {
    size_t wanted = capacity_ ? 2 * capacity_ : 16;
    std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[wanted]);
    if (!fresh) return false;
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(fresh));
    size_t old_capacity = std::exchange(capacity_, wanted);
    for (size_t k = 0; k < old_capacity; ++k) {
      if (!old[k].key) continue;
      size_t i = home(old[k].key);
      while (slots_[i].key) i = next(i);
      slots_[i] = std::move(old[k]);
    }
    return true;
  }

  std::unique_ptr<Slot[]> slots_;  // `capacity_` of them, a power of two, or none
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace vn
