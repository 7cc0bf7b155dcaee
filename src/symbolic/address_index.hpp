// A map from an object's address to an index (the give-back's notes, counts
// and verdicts): open addressing with linear probing, deletion by backward
// shift, no allocation per entry. The keys are borrowed: the caller keeps
// them alive while they are in the map. Runs no Python code.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../nomem.hpp"

namespace vn::symbolic::adopt {

class AddressIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // The index `key` maps to, or kNone.
  size_t find(PyObject* key) const noexcept {
    if (slots_.empty()) return kNone;
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return slots_[i].value;
      if (!slots_[i].key) return kNone;
    }
  }
  // Maps `key` to `value`: false with MemoryError when the table cannot
  // grow (it stays as it was). A key already there is updated in place, with
  // no allocation: that never fails.
  bool set(PyObject* key, size_t value) noexcept {
    if (!slots_.empty()) {
      size_t i = home(key);
      for (; slots_[i].key; i = next(i)) {
        if (slots_[i].key == key) {
          slots_[i].value = value;
          return true;
        }
      }
      if (2 * (used_ + 1) <= slots_.size()) {
        slots_[i] = Slot{key, value};
        ++used_;
        return true;
      }
    }
    if (!grow()) return false;
    add_new(key, value);
    return true;
  }
  void erase(PyObject* key) noexcept {
    if (slots_.empty()) return;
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
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --used_;
  }
  // Empties it; a large table gives its memory back.
  void clear() noexcept {
    if (slots_.size() > kKept) {
      std::vector<Slot>().swap(slots_);
    } else {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    used_ = 0;
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    size_t value = 0;
  };
  static constexpr size_t kKept = 4096;  // the most slots an emptied table keeps
  size_t home(PyObject* key) const noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull) & (slots_.size() - 1);
  }
  size_t next(size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }
  // Puts `key`, which is not there, into a table with room for it.
  void add_new(PyObject* key, size_t value) noexcept {
    size_t i = home(key);
    while (slots_[i].key) i = next(i);
    slots_[i] = Slot{key, value};
    ++used_;
  }
  bool grow() noexcept {
    std::vector<Slot> old;
    old.swap(slots_);
    if (!guarded(false, [&] {
          slots_.resize(std::max<size_t>(16, 2 * old.size()));
          return true;
        })) {
      slots_.swap(old);
      return false;
    }
    used_ = 0;
    for (const Slot& e : old) {
      if (e.key) add_new(e.key, e.value);
    }
    return true;
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t used_ = 0;
};

}  // namespace vn::symbolic::adopt
