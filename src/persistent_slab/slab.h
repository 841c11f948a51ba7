#pragma once
// Slab: an arena that stores values in numbered slots and hands out 32-bit slot indexes that
// stay valid until the slot is freed, over a structurally shared vector, so that copying a slab
// is cheap and a copy keeps its contents while the original goes on changing.
//
// Freed slots form a free list threaded through the vacant slots themselves and are reused last
// freed first; a new slot is appended only when none is vacant, so the slot vector never shrinks
// and stops growing while the number of live elements is stable.
//
// Freeing a vacant slot, an inconsistent free list and running out of 32-bit indexes are broken
// invariants of the caller or of the slab: they stop the process. Looking up an index that is out
// of range or vacant is not an error: `get` and `get_mut` return null.
//
// A plain value without locking: one owner changes it at a time; snapshots (copies) may be handed
// to other threads.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "base/error/panic.h"
#include "base/persistent/persistent_vector.h"

namespace quorva::persistent_slab {

template <typename T>
class Slab {
 public:
  // A vacant slot: the next vacant slot of the free list, if any.
  struct Vacant {
    std::optional<uint32_t> next;
  };
  // One slot: occupied (index 0, the element) or vacant.
  using SlabEntry = std::variant<T, Vacant>;

  Slab() = default;

  // Stores `element` in the most recently freed slot, or in a new slot at the end.
  uint32_t alloc(T element) {
    QUORVA_CHECK(len_ <= std::numeric_limits<uint32_t>::max(), "Slab is full");
    if (next_free_) {
      uint32_t i = *next_free_;
      QUORVA_CHECK(len_ < entries_.size(), "Slab free list points past its vacant slots");
      SlabEntry& slot = entries_.mutable_at(i);
      auto* vacant = std::get_if<Vacant>(&slot);
      if (vacant == nullptr) QUORVA_PANIC("Pointer to occupied entry");
      next_free_ = vacant->next;
      ++len_;
      slot.template emplace<0>(std::move(element));
      return i;
    }
    QUORVA_CHECK(len_ == entries_.size(), "Slab length differs from its slot count");
    auto i = static_cast<uint32_t>(entries_.size());
    entries_.push_back(SlabEntry(std::in_place_index<0>, std::move(element)));
    ++len_;
    return i;
  }

  // Makes slot `i` vacant and returns its element; the slot is the next one reused.
  T free(uint32_t i) {
    QUORVA_CHECK(i < entries_.size(), "Freed entry out of range");
    SlabEntry& slot = entries_.mutable_at(i);
    if (std::holds_alternative<Vacant>(slot)) QUORVA_PANIC("Freed vacant entry");
    T element = std::move(std::get<0>(slot));
    slot.template emplace<Vacant>(Vacant{next_free_});
    next_free_ = i;
    --len_;
    return element;
  }

  // The element in slot `i`; null when `i` is past the end or the slot is vacant.
  const T* get(uint32_t i) const {
    const SlabEntry* slot = entries_.get(i);
    return slot == nullptr ? nullptr : std::get_if<0>(slot);
  }

  // Write access to the element in slot `i` (copying the shared part of its path first); null
  // when `i` is past the end or the slot is vacant.
  T* get_mut(uint32_t i) {
    const SlabEntry* slot = entries_.get(i);
    if (slot == nullptr || std::holds_alternative<Vacant>(*slot)) return nullptr;
    return std::get_if<0>(&entries_.mutable_at(i));
  }

  // Visits the occupied slots in ascending index order: f(uint32_t index, const T&).
  template <typename F>
  void iter(F&& f) const {
    size_t i = 0;
    for (const SlabEntry& slot : entries_) {
      if (const T* element = std::get_if<0>(&slot)) f(static_cast<uint32_t>(i), *element);
      ++i;
    }
  }

  // The number of occupied slots.
  uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // The number of slots ever created.
  size_t capacity_used() const { return entries_.size(); }

 private:
  persistent::PersistentVector<SlabEntry> entries_;
  std::optional<uint32_t> next_free_;
  uint64_t len_ = 0;
};

}  // namespace quorva::persistent_slab
