// The text kind's transfers of previous segments over a local directory store whose reads and
// uploads each take a while: 25 segments download and upload at most 20 at a time (not one after
// the other), the downloaded map is keyed by segment key, and only segments with new deletes get
// new delete files.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "search_index_workers/tests/search_workers_fixture.h"
#include "search_index_workers/text_index_worker.h"
#include "storage/tests/forwarding_store.h"

namespace quorva::search_index_workers {
namespace {
namespace text_index_worker_test {

using namespace testing;

// The store, with every read of an object's bytes and every upload start held for a moment,
// counting how many are held at once.
class SlowStorage final : public storage::testing::ForwardingStore {
 public:
  SlowStorage(runtime::RuntimePtr rt, storage::StoragePtr inner)
      : ForwardingStore(std::move(inner)), rt_(std::move(rt)) {}
  int max_in_flight() const { return max_; }
  void reset() { max_ = 0; }

  runtime::Future<storage::BufferedUpload> start_upload() override {
    co_await hold();
    co_return co_await inner_->start_upload();
  }
  runtime::Future<storage::StorageGetStream> get_small_range(
      const storage::FullyQualifiedObjectKey& k, uint64_t s, uint64_t e) override {
    co_await hold();
    co_return co_await inner_->get_small_range(k, s, e);
  }

 private:
  runtime::Future<void> hold() {
    const int now = ++in_flight_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    co_await rt_->wait(std::chrono::milliseconds(300));
    --in_flight_;
  }

  runtime::RuntimePtr rt_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_{0};
};

class TextTransfersTest : public SearchWorkersTest {};

TEST_F(TextTransfersTest, PreviousSegmentsMoveTwentyAtATime) {
  const si::TextIndexSpec spec{value::FieldPath::from_str("body"), {}};
  const auto schema =
      std::make_shared<const TextSearchIndex::Schema>(TextSearchIndex::new_schema(spec));
  // 25 one-document segments.
  std::vector<si::FragmentedTextSegment> segments;
  std::vector<value::InternalId> ids;
  for (int n = 0; n < 25; ++n) {
    database::Transaction tx = begin();
    const value::ResolvedDocumentId id =
        run(database::testing::insert_doc(tx, table_, doc(n, "w")));
    const common::document::ResolvedDocument d = run(database::testing::must_get(tx, id));
    commit(std::move(tx));
    ids.push_back(id.developer_id.internal_id());
    std::vector<common::persistence::RevisionPair> change = {common::persistence::RevisionPair{
        d.id().internal_document_id(),
        common::persistence::DocRevision{sync_types::Timestamp::from_u64(10), d}, std::nullopt}};
    auto built = run(build_from_stream<TextSearchIndex>(
        args(), schema, dir_.path() + "/build-" + std::to_string(n),
        common::persistence::stream_from_vector(std::move(change)), {}, std::nullopt));
    ASSERT_TRUE(built.new_segment.has_value());
    segments.push_back(run(TextSearchIndex::upload_new_segment(rt_, storage_, *built.new_segment)));
  }

  auto slow = std::make_shared<SlowStorage>(rt_, storage_);
  search::incremental_index::PreviousTextSegments previous =
      run(download_previous_text_segments(slow, segments));
  EXPECT_EQ(slow->max_in_flight(), 20);
  ASSERT_EQ(previous.segments.size(), 25u);
  for (const si::FragmentedTextSegment& s : segments) {
    ASSERT_TRUE(previous.segments.contains(s.segment_key));
    EXPECT_EQ(previous.segments.at(s.segment_key).segment, s);
  }

  // New deletes in all but the first segment: each of those uploads its alive bitset and
  // deleted-terms table together, 20 segments at a time.
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(previous.delete_document(ids[i]).has_value());
  slow->reset();
  const std::vector<si::FragmentedTextSegment> uploaded =
      run(upload_previous_text_segments(slow, std::move(previous)));
  EXPECT_EQ(slow->max_in_flight(), 40);
  std::map<std::string, si::FragmentedTextSegment> by_id;
  for (const si::FragmentedTextSegment& s : uploaded) by_id.emplace(s.id, s);
  ASSERT_EQ(by_id.size(), 25u);
  EXPECT_EQ(by_id.at(segments[0].id), segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) {
    const si::FragmentedTextSegment& s = by_id.at(segments[i].id);
    EXPECT_EQ(s.num_deleted_documents, 1u);
    EXPECT_NE(s.alive_bitset_key, segments[i].alive_bitset_key);
    EXPECT_EQ(s.segment_key, segments[i].segment_key);
  }
}

}  // namespace text_index_worker_test
}  // namespace
}  // namespace quorva::search_index_workers
