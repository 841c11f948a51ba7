#pragma once
// An allocator for large arrays that are read at random, such as the interval map's node store.
// A lookup in a big tree touches nodes spread over tens of megabytes; with 4 KiB pages nearly
// every one of those touches also misses the TLB. Blocks of 2 MiB and more are therefore mapped
// on 2 MiB boundaries and marked for transparent huge pages (a hint: where the kernel does not
// grant them, the memory works the same). Smaller blocks come from the ordinary heap.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorva::interval_map {

template <class T>
class HugePageAllocator {
 public:
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;
  // Small blocks start on a cache line, so that elements whose size divides 64 never straddle.
  static constexpr std::align_val_t kLineAlign{64};

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes, kLineAlign));
    size_t len = mapped_length(bytes);
    // Map one huge page more than needed and trim both ends to a 2 MiB boundary.
    void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > base) munmap(raw, aligned - base);
    size_t tail = base + len + kHugePage - (aligned + len);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }

  void deallocate(T* p, size_t n) noexcept {
    size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      ::operator delete(p, kLineAlign);
    } else {
      munmap(p, mapped_length(bytes));
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static size_t mapped_length(size_t bytes) noexcept {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
  }
};

}  // namespace quorva::interval_map
