#include "database/reads.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/index/index_key.h"
#include "database/tests/test_util.h"
#include "errors/error_metadata.h"

namespace quorva::database {
namespace {
namespace reads_test {

using common::interval::BinaryKey;
using common::interval::Interval;
using common::types::IndexedFields;
using namespace testing;  // NOLINT

Interval key_interval(uint32_t i) {
  return Interval::singleton(BinaryKey({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
}

TransactionLimits limits() { return TransactionLimits::defaults(); }

TEST(TransactionReadSet, IntervalLimitCountsDistinctIntervals) {
  TransactionReadSet reads;
  auto name = index_name(0xA0, "by_x");
  for (uint32_t i = 0; i < 4096; ++i) {
    reads.record_indexed_directly(name, IndexedFields(), key_interval(2 * i), limits());
  }
  EXPECT_EQ(reads.num_intervals(), 4096u);
  // Inside an interval already recorded: no new interval.
  reads.record_indexed_directly(name, IndexedFields(), key_interval(0), limits());
  EXPECT_EQ(reads.num_intervals(), 4096u);

  Caught caught = catch_error(
      [&] { reads.record_indexed_directly(name, IndexedFields(), key_interval(8193), limits()); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.tag, "TooManyReads");
  EXPECT_EQ(error_code([&] {
              reads.record_indexed_directly(name, IndexedFields(), key_interval(8195), limits());
            }),
            errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(caught.message,
            "Too many reads in a single function execution (limit: 4096). Consider using smaller "
            "limits in your queries, paginating your queries, or using indexed queries with a "
            "selective index range expressions.");
  EXPECT_NE(caught.chain.find("top three: " + name.to_string() + ": 4097"), std::string::npos);
  // The intervals of failed reads stay recorded.
  EXPECT_EQ(reads.read_set().indexed().at(name).interval_count(), 4098u);
}

TEST(TransactionReadSet, OverlappingIntervalsMergeAndDerivedReadsAreFree) {
  TransactionReadSet reads;
  auto name = index_name(0xA0, "by_x");
  reads.record_indexed_directly(name, IndexedFields(),
                                Interval(common::interval::StartIncluded(BinaryKey({1})),
                                         common::interval::End::excluded(BinaryKey({5}))),
                                limits());
  reads.record_indexed_directly(name, IndexedFields(),
                                Interval(common::interval::StartIncluded(BinaryKey({3})),
                                         common::interval::End::excluded(BinaryKey({9}))),
                                limits());
  EXPECT_EQ(reads.num_intervals(), 1u);

  for (uint32_t i = 0; i < 100; ++i) {
    reads.record_indexed_derived(index_name(0xA1, "by_y"), IndexedFields(), key_interval(2 * i));
  }
  EXPECT_EQ(reads.num_intervals(), 1u);

  Caught caught = catch_error(
      [&] { reads.record_indexed_derived(name, IndexedFields::creation_time(), key_interval(1)); });
  EXPECT_TRUE(caught.thrown);
  EXPECT_EQ(caught.message, "trying to change index fields for index " + name.to_string() + "!");
  EXPECT_FALSE(caught.tag.has_value());
}

TEST(TransactionReadSet, DocumentLimits) {
  TransactionLimits l = limits();
  l.documentsRead = 3;
  l.bytesRead = 100;
  auto user = value::TableName::from_str("users");
  auto system = value::TableName::from_str("_scheduled_jobs");
  common::components::ComponentPath root;

  TransactionReadSet reads;
  for (int i = 0; i < 10; ++i) reads.record_read_document(root, system, 1000, nullptr, nullptr, l);
  EXPECT_EQ(reads.system_size(), (ReadSize{10, 10000}));

  for (int i = 0; i < 3; ++i) reads.record_read_document(root, user, 10, nullptr, nullptr, l);
  Caught docs =
      catch_error([&] { reads.record_read_document(root, user, 1, nullptr, nullptr, l); });
  EXPECT_EQ(docs.tag, "TooManyDocumentsRead");
  EXPECT_EQ(error_code([&] { reads.record_read_document(root, user, 1, nullptr, nullptr, l); }),
            errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(docs.message.rfind("Too many documents read in a single function execution (limit: 3). "
                               "Consider",
                               0),
            0u);
  EXPECT_EQ(reads.user_size(), (ReadSize{5, 32}));

  TransactionReadSet bytes;
  bytes.record_read_document(root, user, 100, nullptr, nullptr, l);  // exactly the limit
  Caught over =
      catch_error([&] { bytes.record_read_document(root, user, 1, nullptr, nullptr, l); });
  EXPECT_EQ(over.tag, "TooManyBytesRead");
  EXPECT_EQ(error_code([&] { bytes.record_read_document(root, user, 1, nullptr, nullptr, l); }),
            errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(over.message.rfind(
                "Too many bytes read in a single function execution (limit: 100 bytes). ", 0),
            0u);
}

class RecordingTracker : public FunctionUsageTracker {
 public:
  std::vector<std::string> calls;
  void track_database_egress(const common::components::ComponentPath&, const value::TableName& t,
                             uint64_t bytes, bool system) override {
    calls.push_back("egress " + t.to_string() + " " + std::to_string(bytes) + " " +
                    std::to_string(system));
  }
  void track_database_egress_v2(const common::components::ComponentPath&, const value::TableName& t,
                                uint64_t bytes, bool) override {
    calls.push_back("egress_v2 " + t.to_string() + " " + std::to_string(bytes));
  }
  void track_virtual_table_egress(const common::components::ComponentPath&,
                                  const value::TableName& t, uint64_t bytes) override {
    calls.push_back("virtual " + t.to_string() + " " + std::to_string(bytes));
  }
  void track_database_egress_rows(const common::components::ComponentPath&,
                                  const value::TableName& t, uint64_t rows, bool) override {
    calls.push_back("rows " + t.to_string() + " " + std::to_string(rows));
  }
};

TEST(TransactionReadSet, ReportsEgressInOrder) {
  RecordingTracker tracker;
  TransactionReadSet reads;
  reads.record_read_document({}, value::TableName::from_str("_x"), 7, &tracker, nullptr, limits());
  EXPECT_EQ(tracker.calls,
            (std::vector<std::string>{"egress _x 7 1", "egress_v2 _x 7", "rows _x 1"}));
}

TEST(TransactionReadSet, TopThreeIntervals) {
  TransactionReadSet reads;
  EXPECT_EQ(reads.top_three_intervals(), "");
  auto a = index_name(0xA0, "a");
  auto b = index_name(0xA0, "b");
  auto c = index_name(0xA0, "c");
  auto d = index_name(0xA0, "d");
  for (uint32_t i = 0; i < 5; ++i) reads.record_indexed_derived(a, {}, key_interval(2 * i));
  for (uint32_t i = 0; i < 9; ++i) reads.record_indexed_derived(b, {}, key_interval(2 * i));
  reads.record_indexed_derived(c, {}, key_interval(0));
  reads.record_indexed_derived(d, {}, key_interval(0));
  // Largest first; among equal counts the later name first; only three.
  EXPECT_EQ(reads.top_three_intervals(),
            b.to_string() + ": 9," + a.to_string() + ": 5," + d.to_string() + ": 1");
}

TEST(ReadSet, OverlapsDocument) {
  auto field = value::FieldPath::from_str("n");
  IndexedFields fields({field});
  auto id = doc_id(0xA0, 7, 0x33);
  auto packed =
      common::document::PackedDocument::pack(doc(id, O({{"n", I(5)}, {"text", S("hi")}})));
  auto key = packed.index_key_bytes(fields.fields());

  TransactionReadSet reads;
  auto by_n = index_name(0xA0, "by_n");
  reads.record_indexed_derived(index_name(0xB0, "by_n"), fields, Interval::all());
  EXPECT_FALSE(reads.read_set().overlaps_document(packed));
  reads.record_indexed_derived(by_n, fields, Interval::singleton(BinaryKey(key.bytes())));
  auto conflict = reads.read_set().overlaps_document(packed);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->index, by_n);
  EXPECT_EQ(conflict->id, id);
  EXPECT_TRUE(conflict->stack_traces.empty());

  TransactionReadSet text;
  auto search = index_name(0xA0, "search_text");
  text.record_search(search, text_reads("text", {"ho"}));
  EXPECT_FALSE(text.read_set().overlaps_document(packed));
  const uint64_t heap_before = text.read_set().heap_size();
  const QueryReadsPtr hi = text_reads("text", {"hi"});
  text.record_search(search, hi);
  EXPECT_EQ(text.read_set().heap_size(), heap_before + hi->heap_size());
  auto hit = text.read_set().overlaps_document(packed);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, search);
}

TEST(TransactionReadSet, MergeAddsReadsAndCounters) {
  TransactionReadSet other;
  auto name = index_name(0xA0, "by_x");
  other.record_indexed_directly(name, {}, key_interval(2), limits());
  other.record_indexed_directly(name, {}, key_interval(4), limits());
  other.record_read_document({}, value::TableName::from_str("t"), 10, nullptr, nullptr, limits());
  other.record_search(index_name(0xA0, "s"), text_reads("text", {"a"}));

  TransactionReadSet merged;
  merged.merge(other);
  EXPECT_EQ(merged.num_intervals(), 2u);
  EXPECT_EQ(merged.user_size(), (ReadSize{1, 10}));
  EXPECT_EQ(merged.read_set().indexed().at(name).intervals,
            other.read_set().indexed().at(name).intervals);
  EXPECT_EQ(merged.read_set().search().size(), 1u);
  EXPECT_EQ(merged.read_set().heap_size(), other.read_set().heap_size());

  // Into a non-empty set: plain sums, even where intervals coincide.
  merged.merge(other);
  EXPECT_EQ(merged.num_intervals(), 4u);
  EXPECT_EQ(merged.read_set().indexed().at(name).interval_count(), 2u);
}

}  // namespace reads_test
}  // namespace
}  // namespace quorva::database
