// The heap an incremental build holds at its peak does not grow with the changes it covers: the
// build thread polls the document log a page at a time instead of gathering every change since
// the checkpoint first. Each case builds a segment of a few and then of many documents written
// after the checkpoint, each with a 64 KiB field no index reads, and compares the two peaks,
// measured through the address sanitizer's allocation hooks as the most bytes allocated and not
// yet freed at any moment of the build thread's work (the new segment's upload, whose buffers do
// not depend on the changes, is left out). Run with the store's pages lowered
// (`DEFAULT_DOCUMENTS_PAGE_SIZE` and `DOCUMENTS_IN_MEMORY` at 16, its own ctest entries, one per
// store), so that the few documents are already several pages.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/knobs/knobs.h"
#include "search_index_workers/tests/search_workers_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVA_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUORVA_HEAP_HOOKS)
#define QUORVA_HEAP_HOOKS 1
#endif

#ifdef QUORVA_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace quorva::search_index_workers {
namespace {
namespace flush_memory_test {

using namespace testing;

#ifdef QUORVA_HEAP_HOOKS
// Bytes allocated minus bytes freed since `start`, and the most of it seen, over every thread.
std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = live.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  live.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

struct HeapPeak {
  HeapPeak() {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    (void)installed;
    live = 0;
    peak = 0;
    counting = true;
  }
  int64_t finish() {
    counting = false;
    return peak.load();
  }
};
#endif

constexpr size_t kFieldBytes = 64 * 1024;
constexpr int kFew = 48;
constexpr int kMany = 480;

class FlushMemoryTest : public SearchWorkersStoreTest {
 protected:
  static value::QuorvaObject large(int n) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"),
                       QuorvaValue::string("word " + std::to_string(n)));
    m.insert_or_assign(value::FieldName::from_str("embedding"), embedding(n));
    m.insert_or_assign(value::FieldName::from_str("attachment"),
                       QuorvaValue::string(std::string(kFieldBytes, char('a' + n % 26))));
    return value::QuorvaObject::try_from(std::move(m));
  }

  // A table of its own with the kind's index backfilled while it is empty, then `n` large
  // documents in it; the peak heap of the build thread's work for the incremental segment of
  // those writes.
  template <typename Kind>
  int64_t build_peak(int n) {
    table_ = std::string(Kind::kWord) + "_" + std::to_string(n);
    run(database::testing::create_table(*db_, table_));
    const auto index =
        std::is_same_v<Kind, TextSearchIndex> ? add_text_index(false) : add_vector_index();
    auto writer = std::make_shared<SearchIndexMetadataWriter<Kind>>(*db_, args());
    auto backfill = flusher<Kind>(writer, FlusherType::Backfill, 1 << 20, 1 << 20);
    for (int i = 0; i < 3 && !backfilled<Kind>(index); ++i) (void)run(backfill.step());
    EXPECT_TRUE(backfilled<Kind>(index));
    for (int i = 0; i < n;) {
      database::Transaction tx = begin();
      for (const int end = std::min(n, i + 16); i < end; ++i) {
        (void)run(database::testing::insert_doc(tx, table_, large(i)));
      }
      commit(std::move(tx));
    }

    const typename Kind::Config config = state<Kind>(index);
    database::Transaction tx = begin();
    const bm::ParsedTabletIndex record = run(bm::IndexModel(tx).require_index_by_id(index));
    const bm::ParsedTabletIndex by_id =
        bm::IndexModel(tx).by_id_index_metadata(record->name.table());
    BuildThreadInputs<Kind> inputs{
        FlusherParams{rt_, *db_, args(), 0, 1 << 20},
        config.developer_config,
        record->name,
        std::make_shared<const search::disk_index::TempDir>("quorva-search"),
        common::types::IndexId(by_id.id().developer_id.internal_id()),
        IncrementalBuild<typename Kind::Segment>{config.on_disk_state.snapshot().ts, {}},
        tx.begin_timestamp(),
        read_max_pages_per_second(BuildReason::TooLarge),
        nullptr};
#ifdef QUORVA_HEAP_HOOKS
    HeapPeak measured;
    const MultiSegmentBuildResult<Kind> built = run(build_multipart_segment_in_dir<Kind>(inputs));
    const int64_t bytes = measured.finish();
#else
    const MultiSegmentBuildResult<Kind> built = run(build_multipart_segment_in_dir<Kind>(inputs));
    const int64_t bytes = 0;
#endif
    EXPECT_TRUE(built.new_segment.has_value());
    if (built.new_segment) {
      if constexpr (std::is_same_v<Kind, TextSearchIndex>) {
        EXPECT_EQ(built.new_segment->num_indexed_documents, uint64_t(n));
      } else {
        EXPECT_EQ(built.new_segment->num_vectors, uint32_t(n));
      }
    }
    return bytes;
  }

  template <typename Kind>
  void expect_flat() {
#ifndef QUORVA_HEAP_HOOKS
    GTEST_SKIP() << "the heap is measured through the address sanitizer";
#endif
    ASSERT_EQ(common::knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(), 16u);
    ASSERT_EQ(common::knobs::DOCUMENTS_IN_MEMORY.get(), 16u);
    const int64_t few = build_peak<Kind>(kFew);
    const int64_t many = build_peak<Kind>(kMany);
    std::printf("%s build peak heap: %d documents %.1f MiB, %d documents %.1f MiB\n", Kind::kWord,
                kFew, double(few) / (1 << 20), kMany, double(many) / (1 << 20));
    // Gathering the changes would add the bodies of the extra documents (28 MiB here); a quarter
    // of that leaves room for the store's own caches.
    const int64_t gathered = int64_t(kMany - kFew) * int64_t(kFieldBytes);
    EXPECT_LT(many - few, gathered / 4) << "few " << few << ", many " << many;
  }
};

TEST_P(FlushMemoryTest, TextPeakDoesNotGrowWithTheChanges) { expect_flat<TextSearchIndex>(); }
TEST_P(FlushMemoryTest, VectorPeakDoesNotGrowWithTheChanges) { expect_flat<VectorSearchIndex>(); }

INSTANTIATE_TEST_SUITE_P(Stores, FlushMemoryTest, kEachStore, store_name);

}  // namespace flush_memory_test
}  // namespace
}  // namespace quorva::search_index_workers
