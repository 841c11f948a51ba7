// V8 is built without RTTI, so a class derived from one of its classes must be compiled without
// it too: this file is (see CMakeLists.txt).
#include "isolate/page_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

namespace quorva::isolate {

namespace {

int protection(v8::PageAllocator::Permission p) {
  switch (p) {
    case v8::PageAllocator::kNoAccess:
    case v8::PageAllocator::kNoAccessWillJitLater:
      return PROT_NONE;
    case v8::PageAllocator::kRead:
      return PROT_READ;
    case v8::PageAllocator::kReadWrite:
      return PROT_READ | PROT_WRITE;
    case v8::PageAllocator::kReadWriteExecute:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    case v8::PageAllocator::kReadExecute:
      return PROT_READ | PROT_EXEC;
  }
  return PROT_NONE;
}

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool pooled_permission(v8::PageAllocator::Permission p) {
  return p == v8::PageAllocator::kNoAccess || p == v8::PageAllocator::kReadWrite;
}

}  // namespace

PooledPageAllocator::PooledPageAllocator(v8::PageAllocator* system, Limits limits)
    : system_(system), limits_(limits), page_size_(system->CommitPageSize()) {}

PooledPageAllocator::~PooledPageAllocator() {
  // Regions the engine still holds keep their slabs. Otherwise what is still this allocator's is
  // unmapped piece by piece: the pooled regions and the slabs' uncut ends. (A whole slab is not:
  // the regions given back to the system left holes that others may have mapped since.) Unmapped
  // here directly, as the system allocator does: it may have ended first, with its platform.
  if (!live_.empty()) return;
  for (auto& [length, regions] : pool_) {
    for (const Pooled& p : regions) munmap(reinterpret_cast<void*>(p.address), length);
  }
  if (!slabs_.empty()) slabs_.back().second = slab_next_;
  for (const auto& [end, used] : slabs_) {
    if (used < end) munmap(reinterpret_cast<void*>(used), end - used);
  }
}

uintptr_t PooledPageAllocator::carve(size_t length, size_t alignment) {
  auto align_up = [](uintptr_t x, size_t a) { return (x + a - 1) / a * a; };
  uintptr_t at = align_up(slab_next_, alignment);
  if (slab_next_ == 0 || at + length > slab_end_) {
    // Mapped one region's alignment more than needed, the excess unmapped on both sides. Its pages
    // are taken only as they are touched.
    const size_t align = limits_.max_region_size;
    const size_t size = std::max(limits_.slab_size / align, size_t{1}) * align;
    count(counts_.system_calls);
    void* p = mmap(system_->GetRandomMmapAddr(), size + align, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = align_up(raw, align);
    if (base > raw) {
      count(counts_.system_calls);
      munmap(p, base - raw);
    }
    if (base + size < raw + size + align) {
      count(counts_.system_calls);
      munmap(reinterpret_cast<void*>(base + size), raw + size + align - (base + size));
    }
    count(counts_.slabs);
    if (!slabs_.empty()) slabs_.back().second = slab_next_;
    slabs_.emplace_back(base + size, base + size);
    slab_next_ = base;
    slab_end_ = base + size;
    at = base;
  }
  slab_next_ = at + length;
  return at;
}

size_t PooledPageAllocator::AllocatePageSize() { return system_->AllocatePageSize(); }
size_t PooledPageAllocator::CommitPageSize() { return system_->CommitPageSize(); }
void PooledPageAllocator::SetRandomMmapSeed(int64_t seed) { system_->SetRandomMmapSeed(seed); }
void* PooledPageAllocator::GetRandomMmapAddr() { return system_->GetRandomMmapAddr(); }

bool PooledPageAllocator::poolable(size_t length) const {
  return length > 0 && length <= limits_.max_region_size && length % page_size_ == 0;
}

bool PooledPageAllocator::protect(void* address, size_t length, Permission permissions) {
  count(counts_.system_calls);
  return mprotect(address, length, protection(permissions)) == 0;
}

std::map<uintptr_t, PooledPageAllocator::Region>::iterator PooledPageAllocator::find(uintptr_t address,
                                                                                     size_t length) {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return live_.end();
  --it;
  if (address + length > it->first + it->second.length) return live_.end();
  return it;
}

void* PooledPageAllocator::AllocatePages(void* address, size_t length, size_t alignment,
                                         Permission permissions) {
  const bool candidate = poolable(length) && pooled_permission(permissions) && alignment > 0 &&
                         alignment % page_size_ == 0;
  if (candidate) {
    std::optional<Pooled> taken;
    {
      std::lock_guard lock(mutex_);
      count(counts_.allocations);
      auto bucket = pool_.find(length);
      if (bucket != pool_.end()) {
        std::vector<Pooled>& regions = bucket->second;
        for (size_t i = regions.size(); i-- > 0;) {
          if (regions[i].address % alignment != 0) continue;
          taken = regions[i];
          regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
          pooled_bytes_ -= length;
          if (taken->resident) resident_bytes_ -= length;
          count(counts_.pool_hits);
          break;
        }
      }
      if (!taken && limits_.max_region_size % alignment == 0) {
        // A fresh slab region: zero and mapped read-write (kept so for a reservation, as below).
        if (uintptr_t at = carve(length, alignment)) {
          live_[at] = Region{length, permissions, kReadWrite, true};
          return reinterpret_cast<void*>(at);
        }
      }
    }
    if (taken) {
      void* base = reinterpret_cast<void*>(taken->address);
      Permission mapped = taken->mapped;
      // Asked read-write: the mapping must be. Asked inaccessible: a read-write mapping is kept
      // for the engine's opening of the region (see the header).
      if (permissions == kReadWrite && mapped != kReadWrite) {
        if (!protect(base, length, kReadWrite)) {
          system_->FreePages(base, length);
          return nullptr;
        }
        mapped = kReadWrite;
      }
      std::lock_guard lock(mutex_);
      live_[taken->address] = Region{length, permissions, mapped, true};
      return base;
    }
  } else {
    count(counts_.allocations);
  }
  void* base = system_->AllocatePages(address, length, alignment, permissions);
  std::lock_guard lock(mutex_);
  count(counts_.system_calls);
  if (base != nullptr && candidate) {
    live_[reinterpret_cast<uintptr_t>(base)] = Region{length, permissions, permissions, true};
  }
  return base;
}

bool PooledPageAllocator::FreePages(void* address, size_t length) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(address);
  std::optional<Region> region;
  bool resident = false;
  {
    std::lock_guard lock(mutex_);
    count(counts_.frees);
    auto it = live_.find(base);
    if (it != live_.end()) {
      region = it->second;
      live_.erase(it);
      if (region->length != length || !region->uniform || !pooled_permission(region->permission) ||
          pooled_bytes_ + length > limits_.max_pooled_bytes) {
        region.reset();
      } else {
        // Room is taken now and given back below if the region cannot be kept after all.
        resident = region->mapped == kReadWrite && resident_bytes_ + length <= limits_.max_resident_bytes;
        pooled_bytes_ += length;
        if (resident) resident_bytes_ += length;
      }
    }
  }
  if (!region) {
    count(counts_.system_calls);
    return system_->FreePages(address, length);
  }
  // Zero-filled before it is handed out again: written over while its pages are kept, dropped
  // otherwise (the next touch of a dropped page reads zeros).
  bool kept = true;
  if (resident) {
    if (region->permission == kReadWrite) std::memset(address, 0, length);
    // else reserved and never opened: untouched since it was zeroed.
  } else {
    count(counts_.system_calls);
    kept = madvise(address, length, MADV_DONTNEED) == 0;
  }
  std::lock_guard lock(mutex_);
  if (!kept) {
    pooled_bytes_ -= length;
    count(counts_.system_calls);
    return system_->FreePages(address, length);
  }
  count(counts_.pooled_frees);
  if (!resident) count(counts_.decommitted_frees);
  pool_[length].push_back(Pooled{base, resident, region->mapped});
  return true;
}

bool PooledPageAllocator::settle(uintptr_t base, Region& region) {
  if (region.permission == region.mapped) return true;
  if (!protect(reinterpret_cast<void*>(base), region.length, region.permission)) return false;
  region.mapped = region.permission;
  return true;
}

bool PooledPageAllocator::ReleasePages(void* address, size_t length, size_t new_length) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(address);
  {
    std::lock_guard lock(mutex_);
    count(counts_.system_calls);
    auto it = live_.find(base);
    if (it != live_.end()) {
      // A shrunk region is the system's again.
      if (!settle(base, it->second)) return false;
      live_.erase(it);
    }
  }
  return system_->ReleasePages(address, length, new_length);
}

bool PooledPageAllocator::SetPermissions(void* address, size_t length, Permission permissions) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  {
    std::lock_guard lock(mutex_);
    count(counts_.permission_calls);
    auto it = find(start, length);
    if (it != live_.end()) {
      Region& region = it->second;
      if (start == it->first && length == region.length) {
        if (permissions == kReadWrite && region.mapped == kReadWrite) {
          region.permission = kReadWrite;
          return true;
        }
      } else {
        if (!settle(it->first, region)) return false;
        region.uniform = false;
      }
    }
    count(counts_.permission_changes);
    count(counts_.system_calls);
  }
  if (!system_->SetPermissions(address, length, permissions)) return false;
  record_whole(start, length, permissions);
  return true;
}

void PooledPageAllocator::record_whole(uintptr_t start, size_t length, Permission permission) {
  std::lock_guard lock(mutex_);
  auto it = find(start, length);
  if (it != live_.end() && start == it->first && length == it->second.length) {
    it->second.permission = permission;
    it->second.mapped = permission;
  }
}

bool PooledPageAllocator::DiscardSystemPages(void* address, size_t size) {
  count(counts_.system_calls);
  return system_->DiscardSystemPages(address, size);
}

bool PooledPageAllocator::DecommitPages(void* address, size_t size) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  {
    std::lock_guard lock(mutex_);
    count(counts_.system_calls);
    auto it = find(start, size);
    if (it != live_.end() && !(start == it->first && size == it->second.length)) {
      if (!settle(it->first, it->second)) return false;
      it->second.uniform = false;
    }
  }
  if (!system_->DecommitPages(address, size)) return false;
  record_whole(start, size, kNoAccess);
  return true;
}

PooledPageAllocator::Counts PooledPageAllocator::counts() const {
  Counts out;
  out.allocations = counts_.allocations.load(std::memory_order_relaxed);
  out.pool_hits = counts_.pool_hits.load(std::memory_order_relaxed);
  out.frees = counts_.frees.load(std::memory_order_relaxed);
  out.pooled_frees = counts_.pooled_frees.load(std::memory_order_relaxed);
  out.decommitted_frees = counts_.decommitted_frees.load(std::memory_order_relaxed);
  out.permission_calls = counts_.permission_calls.load(std::memory_order_relaxed);
  out.permission_changes = counts_.permission_changes.load(std::memory_order_relaxed);
  out.system_calls = counts_.system_calls.load(std::memory_order_relaxed);
  out.slabs = counts_.slabs.load(std::memory_order_relaxed);
  return out;
}

size_t PooledPageAllocator::resident_bytes() const {
  std::lock_guard lock(mutex_);
  return resident_bytes_;
}

size_t PooledPageAllocator::pooled_bytes() const {
  std::lock_guard lock(mutex_);
  return pooled_bytes_;
}

// ---- The platform

namespace {

class PlatformWithPages final : public v8::Platform {
 public:
  PlatformWithPages(std::unique_ptr<v8::Platform> inner, std::unique_ptr<v8::PageAllocator> pages)
      : pages_(std::move(pages)), inner_(std::move(inner)) {}

  v8::PageAllocator* GetPageAllocator() override { return pages_.get(); }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override { return inner_->GetZoneBackingAllocator(); }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(size_t length) override { return inner_->OnCriticalMemoryPressure(length); }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    return inner_->GetForegroundTaskRunner(isolate);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override { inner_->CallOnWorkerThread(std::move(task)); }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay_in_seconds);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority, std::unique_ptr<v8::JobTask> job_task) override {
    return inner_->PostJob(priority, std::move(job_task));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  // Destroyed after the platform, whose worker threads may still free pages until it ends.
  std::unique_ptr<v8::PageAllocator> pages_;
  std::unique_ptr<v8::Platform> inner_;
};

}  // namespace

std::unique_ptr<v8::Platform> platform_with_page_allocator(std::unique_ptr<v8::Platform> inner,
                                                           std::unique_ptr<v8::PageAllocator> pages) {
  return std::make_unique<PlatformWithPages>(std::move(inner), std::move(pages));
}

}  // namespace quorva::isolate
