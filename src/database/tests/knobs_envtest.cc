// Runs with READ_SET_CAPTURE_BACKTRACES=true, TRANSACTION_MAX_SYSTEM_NUM_WRITES=2 and
// WRITE_LOG_SOFT_MAX_SIZE_BYTES=500000.
#include <gtest/gtest.h>

#include "database/tests/test_util.h"
#include "database/write_log.h"
#include "database/writes.h"

namespace quorva::database {
namespace {

using common::document::PackedDocument;
using common::interval::BinaryKey;
using common::interval::Interval;
using common::types::IndexedFields;
using namespace testing;  // NOLINT

TEST(ReadSetTraces, ConflictsCarryTheTracesOfTheIntervalsHit) {
  auto doc_a = PackedDocument::pack(doc(doc_id(0xA0, 7, 1), O({})));
  auto key = doc_a.index_key_bytes({});
  TransactionReadSet reads;
  auto by_id = TabletIndexName::by_id(tablet(0xA0));
  reads.record_indexed_derived(by_id, {}, Interval::singleton(BinaryKey(key.bytes())));
  reads.record_indexed_derived(by_id, {}, Interval::singleton(BinaryKey({0x00})));
  ASSERT_TRUE(reads.read_set().indexed().at(by_id).stack_traces);
  EXPECT_EQ(reads.read_set().indexed().at(by_id).stack_traces->size(), 2u);
  auto conflict = reads.read_set().overlaps_document(doc_a);
  ASSERT_TRUE(conflict);
  ASSERT_EQ(conflict->stack_traces.size(), 1u);
  EXPECT_FALSE(conflict->stack_traces[0]->to_string().empty());

  // A merge captures its own traces.
  TransactionReadSet merged;
  merged.merge(reads);
  const auto& traces = *merged.read_set().indexed().at(by_id).stack_traces;
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_NE(traces[0].second, reads.read_set().indexed().at(by_id).stack_traces->at(0).second);
}

TEST(WritesSystemLimit, ThirdSystemWriteFails) {
  TransactionReadSet reads;
  Writes writes;
  auto limits = TransactionLimits::defaults();
  for (uint8_t i = 1; i <= 2; ++i) {
    writes.update(bootstrap(), true, reads, doc_id(0xA3, 9, i), std::nullopt,
                  pending(doc_id(0xA3, 9, i), O({})), limits);
  }
  Caught caught = catch_error([&] {
    writes.update(bootstrap(), true, reads, doc_id(0xA3, 9, 3), std::nullopt,
                  pending(doc_id(0xA3, 9, 3), O({})), limits);
  });
  EXPECT_EQ(caught.message, "Too many system document writes in a single transaction: 3");
  EXPECT_FALSE(caught.tag);
}

// Every write lands in two indexes with its ~100 kB document.
class Registry : public DocumentIndexKeysSource {
 public:
  std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId&, const std::optional<PackedDocument>& old_document,
      const std::optional<PackedDocument>& new_document) const override {
    std::map<TabletIndexName, common::document_index_keys::IndexUpdate> out;
    for (const char* name : {"a", "b"}) {
      common::document_index_keys::IndexUpdate::Database db;
      if (old_document) db.old_key = old_document->index_key_bytes({});
      if (new_document) db.new_key = new_document->index_key_bytes({});
      out.emplace(index_name(0xA0, name),
                  common::document_index_keys::IndexUpdate{db, new_document});
    }
    return out;
  }
};

TEST(WriteLogRetention, OverTheSoftSizeUsesTheShortWindowUntilUnder) {
  const uint64_t s = 1'000'000'000;
  auto log = new_write_log(Timestamp::from_u64(1));
  std::string big(100'000, 'x');
  for (uint64_t at : {800, 900, 980}) {
    auto d = PackedDocument::pack(
        doc(doc_id(0xA0, 7, static_cast<uint8_t>(at / 10)), O({{"s", S(big)}})));
    std::vector<PackedDocumentUpdate> updates{{d.id(), std::nullopt, d}};
    auto ts = Timestamp::from_u64(at * s);
    log.writer.append(
        ts, index_keys_from_full_documents(ts, updates, WriteSource::system("t"), Registry()));
  }
  ASSERT_GE(log.owner.log_size_bytes(), 500'000u);
  // Far target 700 s keeps everything; over the soft size the near target 970 s applies until
  // the oldest commit is gone and the size is under the limit again.
  log.owner.enforce_retention_policy(Timestamp::from_u64(1000 * s));
  EXPECT_EQ(log.owner.snapshot().purged_ts(), Timestamp::from_u64(800 * s));
  EXPECT_LT(log.owner.log_size_bytes(), 500'000u);
  WriteLog snapshot = log.owner.snapshot();
  for (const auto& [name, writes] : snapshot.database_writes()) {
    EXPECT_EQ(writes.size(), 2u) << name;
  }
}

}  // namespace
}  // namespace quorva::database
