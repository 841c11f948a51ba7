// The vector kind's segment transfers over a local directory store: previous segments downloaded,
// a delete merge of new revisions and deletions, and the upload that stores new deleted bitsets
// only for the segments that changed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "indexing/tests/test_util.h"
#include "runtime/prod.h"
#include "search_index_workers/vector_index_worker.h"
#include "storage/local.h"
#include "vector/tests/segment_test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {
namespace {
namespace vector_index_worker_test {

namespace fs = std::filesystem;
namespace si = common::search_index;
using common::document::ResolvedDocument;
using value::QuorvaValue;

const indexing::testing::Tables& tables() {
  static const indexing::testing::Tables t;
  return t;
}

ResolvedDocument user(uint32_t n) {
  std::vector<QuorvaValue> e = {QuorvaValue::float64(1), QuorvaValue::float64(n),
                                QuorvaValue::float64(0), QuorvaValue::float64(0)};
  return indexing::testing::user_doc(
      tables(), tables().users, n,
      indexing::testing::obj({{"embedding", QuorvaValue(value::QuorvaArray::try_from(std::move(e)))}}));
}

TEST(VectorSegmentTransfers, DeletesReachOnlyTheSegmentsHoldingTheDocuments) {
  auto executor = runtime::init_executor();
  {
    auto rt = runtime::ProdRuntime::make(executor);
    vector::testing::TempDir dir;
    auto store = storage::LocalDirStorage::for_use_case(rt, (dir.path / "store").string(),
                                                        storage::StorageUseCase::SearchIndexes);
    const si::VectorIndexSpec spec{si::VectorDimensions::try_from(4),
                                   indexing::testing::path("embedding"), {}};
    const vector::BrenixSchema schema = vector::BrenixSchema::make(spec);
    auto run = [&](auto f) { return rt->block_on("test", std::move(f)); };
    int built = 0;
    auto upload = [&](const std::vector<uint32_t>& docs) {
      std::vector<common::persistence::DocumentLogEntry> entries;
      for (uint32_t n : docs) entries.push_back(vector::testing::log_entry(user(n), 50 + n));
      vector::testing::LoadedPreviousSegments none;
      auto values = vector::build_disk_index(schema, dir.path / ("segment-" + std::to_string(built++)),
                                             entries, none, UINT64_MAX);
      EXPECT_TRUE(values.has_value());
      return run(upload_new_vector_segment(rt, store, *values));
    };
    const si::FragmentedVectorSegment a = upload({1, 2});
    const si::FragmentedVectorSegment b = upload({3});
    const si::FragmentedVectorSegment c = upload({4});
    EXPECT_NE(a.id, b.id);

    search::fragmented_segment::PreviousVectorSegments previous =
        run(download_previous_vector_segments(store, {a, b, c}));
    ASSERT_EQ(previous.segments().size(), 3u);
    // A new revision of 1, a deletion of 3, a document no segment holds.
    common::persistence::DocumentLogEntry deletion = vector::testing::log_entry(user(3), 90);
    deletion.value.reset();
    merge_vector_deletes(previous, {vector::testing::log_entry(user(1), 91), deletion,
                                    vector::testing::log_entry(user(9), 92)});
    std::vector<si::FragmentedVectorSegment> updated =
        run(upload_previous_vector_segments(store, std::move(previous)));
    std::map<std::string, si::FragmentedVectorSegment> by_id;
    for (const auto& s : updated) by_id.emplace(s.id, s);
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id.at(a.id).num_deleted, 1u);
    EXPECT_NE(by_id.at(a.id).deleted_bitset_key, a.deleted_bitset_key);
    EXPECT_EQ(by_id.at(a.id).segment_key, a.segment_key);
    EXPECT_EQ(by_id.at(b.id).num_deleted, 1u);
    EXPECT_EQ(by_id.at(c.id), c);

    // Builds whose documents leave no point: a vector of the wrong length, and an insert then a
    // deletion of one document. Neither gives a segment; both delete the documents' older
    // versions from the previous segment.
    {
      log::CapturedLogs logs;
      search::fragmented_segment::PreviousVectorSegments before =
          run(download_previous_vector_segments(store, {a}));
      std::vector<QuorvaValue> short_vector = {QuorvaValue::float64(1), QuorvaValue::float64(0),
                                               QuorvaValue::float64(0)};
      const ResolvedDocument wrong_length = indexing::testing::user_doc(
          tables(), tables().users, 1,
          indexing::testing::obj(
              {{"embedding", QuorvaValue(value::QuorvaArray::try_from(std::move(short_vector)))}}));
      EXPECT_FALSE(vector::build_disk_index(schema, dir.path / "wrong-length",
                                            {vector::testing::log_entry(wrong_length, 95)}, before,
                                            UINT64_MAX)
                       .has_value());
      common::persistence::DocumentLogEntry gone_again = vector::testing::log_entry(user(2), 97);
      gone_again.value.reset();
      EXPECT_FALSE(vector::build_disk_index(schema, dir.path / "insert-delete",
                                            {vector::testing::log_entry(user(2), 96), gone_again},
                                            before, UINT64_MAX)
                       .has_value());
      EXPECT_TRUE(logs.contains("Skipping an empty vector index for"));
      const std::vector<si::FragmentedVectorSegment> after =
          run(upload_previous_vector_segments(store, std::move(before)));
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].num_deleted, 2u);
    }

    // A missing segment fails the download.
    si::FragmentedVectorSegment gone = c;
    gone.deleted_bitset_key = common::types::ObjectKey::try_from("absent");
    EXPECT_THROW(run(download_previous_vector_segments(store, {a, gone})), errors::Error);
  }
  executor->shutdown();
}

}  // namespace vector_index_worker_test
}  // namespace
}  // namespace quorva::search_index_workers
