#pragma once
// The page allocator the engine maps its heaps through. Every isolate's fresh context fills new
// heap pages, and the collector frees them again once the request's context is gone; through the
// system allocator each such page costs an mmap, an mprotect, a fault per 4 KiB on first touch and
// an munmap, all under the process's one memory-map lock, which 32 isolate threads then queue on.
// This allocator cuts the regions of up to `max_region_size` out of large read-write slabs (one
// mmap for many regions, none of the system allocator's aligning over-map and trim), keeps the
// regions the engine frees mapped and hands them back:
//   - resident, up to `max_resident_bytes`: zeroed when freed, their pages kept;
//   - past that, decommitted (madvise), their address range kept, up to `max_pooled_bytes` in all;
//   - beyond that, unmapped. Larger regions, and regions of larger alignments, are the system's.
// The engine's contract holds: a region is zero-filled when handed out, aligned as asked, and
// every permission the engine sets is the region's permission when the call returns. One step is
// taken lazily: a pooled region handed out inaccessible (the engine's reservation before it opens
// the region) keeps its read-write mapping until the engine sets a permission on it; opening the
// whole region read-write, the engine's next call, then changes nothing. The engine touches no
// byte of a region it reserved before opening it.
#include <v8-platform.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorva::isolate {

class PooledPageAllocator final : public v8::PageAllocator {
 public:
  struct Limits {
    size_t max_region_size = 2u << 20;      // larger regions are never pooled
    size_t max_resident_bytes = 256u << 20;  // pooled with their pages
    size_t max_pooled_bytes = 1u << 30;      // pooled in all (resident or decommitted)
    size_t slab_size = 32u << 20;            // address space mapped at once for small regions
  };

  // What the allocator did since it was made (for the benchmark and the tests).
  struct Counts {
    uint64_t allocations = 0;         // AllocatePages calls
    uint64_t pool_hits = 0;           //   of them served from the pool
    uint64_t frees = 0;               // FreePages calls
    uint64_t pooled_frees = 0;        //   of them kept in the pool
    uint64_t decommitted_frees = 0;   //   of those kept decommitted
    uint64_t permission_calls = 0;    // SetPermissions calls
    uint64_t permission_changes = 0;  //   of them that changed a mapping
    uint64_t system_calls = 0;        // mmap, munmap, mprotect, madvise made for the engine
    uint64_t slabs = 0;               // slabs mapped
  };

  // `system` maps, protects and unmaps for it; it must outlive every call (not the destructor,
  // which unmaps what the pool still holds by itself). The slabs are
  // its alignment of `max_region_size`, which must be a multiple of the commit page size.
  PooledPageAllocator(v8::PageAllocator* system, Limits limits);
  ~PooledPageAllocator() override;

  size_t AllocatePageSize() override;
  size_t CommitPageSize() override;
  void SetRandomMmapSeed(int64_t seed) override;
  void* GetRandomMmapAddr() override;
  void* AllocatePages(void* address, size_t length, size_t alignment, Permission permissions) override;
  bool FreePages(void* address, size_t length) override;
  bool ReleasePages(void* address, size_t length, size_t new_length) override;
  bool SetPermissions(void* address, size_t length, Permission permissions) override;
  bool DiscardSystemPages(void* address, size_t size) override;
  bool DecommitPages(void* address, size_t size) override;

  const Limits& limits() const { return limits_; }
  Counts counts() const;
  size_t resident_bytes() const;
  size_t pooled_bytes() const;

 private:
  // A live region this allocator may pool: its permission as the engine set it, and its mapping's.
  struct Region {
    size_t length;
    Permission permission;  // the engine's view
    Permission mapped;      // the mapping's; differs only while a pooled region is reserved
    bool uniform;           // every permission the engine set covered the whole region
  };
  // A pooled region: zero-filled, read-write when resident, its pages dropped when not.
  struct Pooled {
    uintptr_t address;
    bool resident;
    Permission mapped;
  };

  bool poolable(size_t length) const;
  // A fresh read-write region of a slab, or 0 when no slab could be mapped. Under `mutex_`.
  uintptr_t carve(size_t length, size_t alignment);
  // Applies the mapping's permission the engine sees to `region` at `base` before a call on part
  // of it, so that the call works on the exact mapping.
  bool settle(uintptr_t base, Region& region);
  bool protect(void* address, size_t length, Permission permissions);
  // After a system call over [start, start + length): when that is a whole tracked region, both
  // its permissions are now `permission`.
  void record_whole(uintptr_t start, size_t length, Permission permission);
  // The tracked region containing [address, address + length), or end().
  std::map<uintptr_t, Region>::iterator find(uintptr_t address, size_t length);

  v8::PageAllocator* system_;
  Limits limits_;
  size_t page_size_;
  mutable std::mutex mutex_;
  std::map<uintptr_t, Region> live_;
  std::map<size_t, std::vector<Pooled>> pool_;  // by length, most recently freed last
  // Each slab's end and how far it has been cut (the end of its last region).
  std::vector<std::pair<uintptr_t, uintptr_t>> slabs_;
  uintptr_t slab_next_ = 0, slab_end_ = 0;
  size_t resident_bytes_ = 0;
  size_t pooled_bytes_ = 0;
  struct {
    std::atomic<uint64_t> allocations{0}, pool_hits{0}, frees{0}, pooled_frees{0}, decommitted_frees{0},
        permission_calls{0}, permission_changes{0}, system_calls{0}, slabs{0};
  } counts_;
};

// The allocator the engine maps its heaps through, once `initialize_v8` has run; null before, or
// when ISOLATE_PAGE_POOL=0 left the engine on the system's allocator (ISOLATE_PAGE_POOL=<n> keeps
// n MiB resident).
PooledPageAllocator* engine_page_allocator();

// A platform that is `inner` in everything but its page allocator, `pages`.
std::unique_ptr<v8::Platform> platform_with_page_allocator(std::unique_ptr<v8::Platform> inner,
                                                           std::unique_ptr<v8::PageAllocator> pages);

}  // namespace quorva::isolate
