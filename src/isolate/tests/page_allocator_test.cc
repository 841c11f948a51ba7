// The engine's page allocator against the contract V8 relies on: regions aligned and zero-filled
// when handed out, every permission set being the mapping's when the call returns (read from
// /proc/self/maps), decommitted ranges reading zeros, and the pool's limits.
#include "isolate/page_allocator.h"

#include <gtest/gtest.h>
#include <libplatform/libplatform.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorva::isolate {
namespace {
namespace page_allocator_test {

using Permission = v8::PageAllocator::Permission;
constexpr size_t kKiB = 1024;
constexpr size_t kPage = 256 * kKiB;

// The permissions of the mapping holding `address` ("rw-p", "---p", ...), or "" if none does.
std::string mapped_permission(const void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    size_t dash = range.find('-');
    uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (a >= lo && a < hi) return perms;
  }
  return "";
}

bool all_zero(const void* address, size_t length) {
  static const std::vector<char> zeros(64 * 1024, 0);
  const char* p = static_cast<const char*>(address);
  for (size_t done = 0; done < length; done += zeros.size()) {
    if (std::memcmp(p + done, zeros.data(), std::min(zeros.size(), length - done)) != 0) return false;
  }
  return true;
}

class PageAllocatorTest : public ::testing::Test {
 protected:
  PooledPageAllocator::Limits limits() {
    PooledPageAllocator::Limits l;
    l.max_region_size = 1024 * kKiB;
    l.max_resident_bytes = 2 * kPage;
    l.max_pooled_bytes = 4 * kPage;
    l.slab_size = 4096 * kKiB;
    return l;
  }
  std::unique_ptr<v8::Platform> platform_ = v8::platform::NewDefaultPlatform();
  PooledPageAllocator pages_{platform_->GetPageAllocator(), limits()};

  // A region as the engine takes one: reserved, then opened read-write.
  void* open_region(size_t length, size_t alignment = kPage) {
    void* p = pages_.AllocatePages(nullptr, length, alignment, Permission::kNoAccess);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(pages_.SetPermissions(p, length, Permission::kReadWrite));
    return p;
  }
};

TEST_F(PageAllocatorTest, FreedRegionsComeBackAlignedZeroedAndWithThePermissionAsked) {
  for (size_t alignment : {4 * kKiB, kPage, 1024 * kKiB}) {
    SCOPED_TRACE(alignment);
    void* p = open_region(kPage, alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    EXPECT_EQ(mapped_permission(p), "rw-p");
    EXPECT_TRUE(all_zero(p, kPage));
    std::memset(p, 0xab, kPage);
    ASSERT_TRUE(pages_.FreePages(p, kPage));

    uint64_t hits = pages_.counts().pool_hits;
    void* q = pages_.AllocatePages(nullptr, kPage, alignment, Permission::kReadWrite);
    EXPECT_EQ(pages_.counts().pool_hits, hits + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % alignment, 0u);
    EXPECT_EQ(mapped_permission(q), "rw-p");
    EXPECT_TRUE(all_zero(q, kPage));
    // Closed and opened again, or left read-only: the mapping follows each call.
    ASSERT_TRUE(pages_.SetPermissions(q, kPage, Permission::kNoAccess));
    EXPECT_EQ(mapped_permission(q), "---p");
    ASSERT_TRUE(pages_.SetPermissions(q, kPage, Permission::kRead));
    EXPECT_EQ(mapped_permission(q), "r--p");
    ASSERT_TRUE(pages_.FreePages(q, kPage));
  }
}

TEST_F(PageAllocatorTest, APartOfAReservedRegionIsOpenedOnTheExactMapping) {
  // From the pool: reserved while its mapping stays read-write for the opening of the whole.
  void* p = open_region(kPage);
  ASSERT_TRUE(pages_.FreePages(p, kPage));
  void* q = pages_.AllocatePages(nullptr, kPage, kPage, Permission::kNoAccess);
  ASSERT_NE(q, nullptr);
  char* c = static_cast<char*>(q);
  // Opening a part: the rest is inaccessible as the engine set it.
  ASSERT_TRUE(pages_.SetPermissions(c + 64 * kKiB, 64 * kKiB, Permission::kReadWrite));
  EXPECT_EQ(mapped_permission(c), "---p");
  EXPECT_EQ(mapped_permission(c + 64 * kKiB), "rw-p");
  EXPECT_EQ(mapped_permission(c + 128 * kKiB), "---p");
  EXPECT_TRUE(all_zero(c + 64 * kKiB, 64 * kKiB));
  // A region whose permissions differ by part goes back to the system, not to the pool.
  uint64_t pooled = pages_.counts().pooled_frees;
  ASSERT_TRUE(pages_.FreePages(q, kPage));
  EXPECT_EQ(pages_.counts().pooled_frees, pooled);
  EXPECT_EQ(mapped_permission(q), "");
}

TEST_F(PageAllocatorTest, DecommittedAndDiscardedPagesReadZeroWhenOpenedAgain) {
  char* p = static_cast<char*>(open_region(kPage));
  std::memset(p, 0x5a, kPage);
  ASSERT_TRUE(pages_.DecommitPages(p, kPage));
  EXPECT_EQ(mapped_permission(p), "---p");
  ASSERT_TRUE(pages_.SetPermissions(p, kPage, Permission::kReadWrite));
  EXPECT_TRUE(all_zero(p, kPage));
  // A decommitted part: that part only is inaccessible.
  std::memset(p, 0x5a, kPage);
  ASSERT_TRUE(pages_.DecommitPages(p + 128 * kKiB, 128 * kKiB));
  EXPECT_EQ(mapped_permission(p), "rw-p");
  EXPECT_EQ(mapped_permission(p + 128 * kKiB), "---p");
  EXPECT_TRUE(pages_.DiscardSystemPages(p, 64 * kKiB));
  EXPECT_EQ(static_cast<unsigned char>(p[100 * kKiB]), 0x5a);
  ASSERT_TRUE(pages_.FreePages(p, kPage));
}

TEST_F(PageAllocatorTest, ThePoolKeepsPagesUpToItsLimitsAndUnmapsTheRest) {
  std::vector<void*> regions;
  for (int i = 0; i < 6; ++i) {
    regions.push_back(open_region(kPage));
    std::memset(regions.back(), 1, kPage);
  }
  for (void* p : regions) ASSERT_TRUE(pages_.FreePages(p, kPage));
  // Two kept with their pages, two decommitted, two unmapped.
  EXPECT_EQ(pages_.resident_bytes(), 2 * kPage);
  EXPECT_EQ(pages_.pooled_bytes(), 4 * kPage);
  PooledPageAllocator::Counts c = pages_.counts();
  EXPECT_EQ(c.pooled_frees, 4u);
  EXPECT_EQ(c.decommitted_frees, 2u);
  EXPECT_EQ(mapped_permission(regions[5]), "");
  EXPECT_EQ(mapped_permission(regions[4]), "");
  // Every one handed out again reads zeros, resident or not.
  for (int i = 0; i < 4; ++i) {
    void* p = pages_.AllocatePages(nullptr, kPage, kPage, Permission::kReadWrite);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mapped_permission(p), "rw-p");
    EXPECT_TRUE(all_zero(p, kPage));
  }
  EXPECT_EQ(pages_.pooled_bytes(), 0u);
  EXPECT_EQ(pages_.counts().pool_hits, 4u);
}

TEST_F(PageAllocatorTest, LargeRegionsLargeAlignmentsAndShrunkRegionsAreTheSystems) {
  // Larger than a pooled region, or aligned beyond the slabs: mapped by the system, and zero-filled
  // when handed out again.
  struct Case {
    size_t length, alignment;
  };
  for (Case k : {Case{2048 * kKiB, kPage}, Case{kPage, 2048 * kKiB}}) {
    SCOPED_TRACE(k.length);
    void* p = pages_.AllocatePages(nullptr, k.length, k.alignment, Permission::kNoAccess);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % k.alignment, 0u);
    EXPECT_EQ(mapped_permission(p), "---p");
    ASSERT_TRUE(pages_.SetPermissions(p, k.length, Permission::kReadWrite));
    EXPECT_TRUE(all_zero(p, k.length));
    std::memset(p, 2, k.length);
    ASSERT_TRUE(pages_.FreePages(p, k.length));
    void* q = pages_.AllocatePages(nullptr, k.length, k.alignment, Permission::kReadWrite);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(all_zero(q, k.length));
    ASSERT_TRUE(pages_.FreePages(q, k.length));
  }
  // A shrunk region keeps its head; its tail is gone, and it is not pooled when freed.
  char* p = static_cast<char*>(open_region(kPage));
  ASSERT_TRUE(pages_.ReleasePages(p, kPage, 64 * kKiB));
  EXPECT_EQ(mapped_permission(p), "rw-p");
  EXPECT_EQ(mapped_permission(p + 64 * kKiB), "");
  uint64_t pooled = pages_.counts().pooled_frees;
  ASSERT_TRUE(pages_.FreePages(p, 64 * kKiB));
  EXPECT_EQ(pages_.counts().pooled_frees, pooled);
}

TEST_F(PageAllocatorTest, AtItsEndItUnmapsOnlyWhatIsStillItsOwn) {
  auto pages = std::make_unique<PooledPageAllocator>(platform_->GetPageAllocator(), limits());
  std::vector<void*> regions;
  for (int i = 0; i < 6; ++i) regions.push_back(pages->AllocatePages(nullptr, kPage, kPage, Permission::kReadWrite));
  for (void* p : regions) ASSERT_TRUE(pages->FreePages(p, kPage));
  // The last two went back to the system; someone else maps one of them.
  void* other = mmap(regions[5], kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(other, regions[5]);
  pages.reset();
  EXPECT_EQ(mapped_permission(other), "rw-p");
  EXPECT_EQ(mapped_permission(regions[0]), "");
  munmap(other, kPage);
}

TEST_F(PageAllocatorTest, ThreadsAtOnceNeverShareARegionAndAlwaysGetZeros) {
  constexpr int kThreads = 16;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<uintptr_t> live;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < 100; ++i) {
        void* p = i % 2 == 0 ? pages_.AllocatePages(nullptr, kPage, kPage, Permission::kReadWrite) : open_region(kPage);
        if (p == nullptr || !all_zero(p, kPage)) ++faults;
        {
          std::lock_guard lock(mutex);
          if (!live.insert(reinterpret_cast<uintptr_t>(p)).second) ++faults;
        }
        std::memset(p, t + 1, kPage);
        mine.push_back(p);
        if (mine.size() > 3) {
          void* q = mine.front();
          mine.erase(mine.begin());
          {
            std::lock_guard lock(mutex);
            live.erase(reinterpret_cast<uintptr_t>(q));
          }
          if (!pages_.FreePages(q, kPage)) ++faults;
        }
      }
      for (void* q : mine) {
        {
          std::lock_guard lock(mutex);
          live.erase(reinterpret_cast<uintptr_t>(q));
        }
        pages_.FreePages(q, kPage);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(pages_.counts().pool_hits, 0u);
}

}  // namespace page_allocator_test
}  // namespace
}  // namespace quorva::isolate
