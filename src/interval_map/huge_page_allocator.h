#pragma once
// An allocator for the interval map's node store: blocks of 2 MiB and more are huge-page blocks
// (a lookup in a big tree touches nodes spread over tens of megabytes); smaller ones come from the
// ordinary heap, on a cache line.
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/huge_pages/huge_pages.h"

namespace quorva::interval_map {

template <class T>
class HugePageAllocator {
 public:
  using value_type = T;
  // Small blocks start on a cache line, so that elements whose size divides 64 never straddle.
  static constexpr std::align_val_t kLineAlign{64};

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T);
    if (bytes < huge_pages::kHugePage) return static_cast<T*>(::operator new(bytes, kLineAlign));
    void* block = huge_pages::map(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, size_t n) noexcept {
    size_t bytes = n * sizeof(T);
    if (bytes < huge_pages::kHugePage) {
      ::operator delete(p, kLineAlign);
    } else {
      huge_pages::unmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorva::interval_map
