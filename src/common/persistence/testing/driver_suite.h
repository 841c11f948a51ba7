#pragma once
// The cases every persistence driver holds, as a type-parameterized test suite over a store
// opener. A driver's test instantiates it with its openers:
//
//   struct MyOpener : ::testing::Test {
//     void SetUp() override;                            // a fresh, empty store
//     common::persistence::PersistencePtr open();       // opens it (again: a restart)
//     template <typename T> T run(runtime::Future<T>);  // runs on the driver's runtime
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, DriverSuite, ::testing::Types<MyOpener>);
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/document/tests/test_util.h"
#include "common/persistence/persistence.h"
#include "common/persistence/row_index_retention.h"

namespace quorva::common::persistence::testing {

namespace suite {

namespace t = document::testing;

inline Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

inline DocumentLogEntry live(uint8_t fill, uint64_t at, std::optional<uint64_t> prev,
                             int64_t payload) {
  auto id = t::make_id(7, fill);
  DocumentLogEntry e{ts(at), id.internal_document_id(), std::nullopt, std::nullopt};
  e.value = document::ResolvedDocument::make(id, document::CreationTime::try_from(1000.0),
                                             t::O({{"n", t::I(payload)}}));
  if (prev) e.prev_ts = ts(*prev);
  return e;
}

inline DocumentLogEntry deletion(const DocumentLogEntry& of, uint64_t at) {
  return DocumentLogEntry{ts(at), of.id, std::nullopt, of.ts};
}

inline types::IndexId index_id() {
  std::array<uint8_t, 16> id{};
  id.fill(0x5a);
  return types::IndexId(value::InternalId(id));
}

inline PersistenceIndexEntry index_row(std::vector<uint8_t> key, uint64_t at,
                                       std::optional<value::InternalDocumentId> doc) {
  return PersistenceIndexEntry{ts(at), index_id(), index::IndexKeyBytes(std::move(key)), doc};
}

inline RetentionValidatorPtr noop() { return std::make_shared<NoopRetentionValidator>(); }

}  // namespace suite

template <typename Opener>
class DriverSuite : public Opener {
 protected:
  void SetUp() override {
    Opener::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    store_ = this->open();
  }
  void TearDown() override {
    store_.reset();
    Opener::TearDown();
  }
  void write(std::vector<DocumentLogEntry> docs, std::vector<PersistenceIndexEntry> idx,
             ConflictStrategy mode = ConflictStrategy::Error) {
    this->run(store_->write(docs, idx, mode));
  }
  bool write_fails(std::vector<DocumentLogEntry> docs, std::vector<PersistenceIndexEntry> idx) {
    try {
      this->run(store_->write(docs, idx, ConflictStrategy::Error));
    } catch (const errors::Error&) {
      return true;
    }
    return false;
  }
  std::vector<DocumentLogEntry> log(Order order, uint32_t page,
                                    TimestampRange range = TimestampRange::all()) {
    auto s = store_->reader()->load_documents(range, order, page, suite::noop());
    return this->run(collect(*s));
  }
  std::vector<std::vector<uint8_t>> keys(Order order, uint64_t read_ts, size_t hint) {
    auto s = store_->reader()->index_scan(suite::index_id(), document::testing::make_id().tablet_id,
                                          suite::ts(read_ts), Interval::all(), order, hint,
                                          suite::noop());
    std::vector<std::vector<uint8_t>> out;
    for (auto& [k, doc] : this->run(collect(*s))) out.push_back(k.bytes());
    return out;
  }

  PersistencePtr store_;
};

TYPED_TEST_SUITE_P(DriverSuite);

using suite::deletion;
using suite::index_row;
using suite::live;
using suite::ts;

TYPED_TEST_P(DriverSuite, ConflictsRollBackTheWholeWrite) {
  auto a = live(1, 10, std::nullopt, 1);
  this->write({a}, {index_row({1}, 10, a.id)});
  // A duplicate under Error fails the write: the new rows beside it are not kept.
  EXPECT_TRUE(this->write_fails({live(2, 11, std::nullopt, 2), live(1, 10, std::nullopt, 3)},
                                {index_row({2}, 11, live(2, 11, std::nullopt, 2).id)}));
  EXPECT_EQ(this->log(Order::Asc, 10).size(), 1u);
  EXPECT_EQ(this->keys(Order::Asc, 20, 10).size(), 1u);
  // Overwrite replaces the stored revision.
  this->write({live(1, 10, std::nullopt, 4)}, {}, ConflictStrategy::Overwrite);
  auto entries = this->log(Order::Asc, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].value, *live(1, 10, std::nullopt, 4).value);
}

TYPED_TEST_P(DriverSuite, LogPagesBothWaysUpToTheLastTimestamp) {
  constexpr uint64_t kLast = std::numeric_limits<int64_t>::max() - 1;
  auto a = live(1, 1, std::nullopt, 1);
  std::vector<DocumentLogEntry> docs{a, live(1, 3, 1, 2), deletion(live(1, 3, 1, 2), 5)};
  for (uint8_t i = 2; i < 6; ++i) docs.push_back(live(i, 3, std::nullopt, i));
  docs.push_back(live(9, kLast, std::nullopt, 9));
  this->write(docs, {});
  const std::vector<uint64_t> asc = {1, 3, 3, 3, 3, 3, 5, kLast};
  for (uint32_t page : {1u, 3u, 8u, 100u}) {
    SCOPED_TRACE(page);
    std::vector<uint64_t> got, back;
    for (auto& e : this->log(Order::Asc, page)) got.push_back(e.ts.nanos());
    for (auto& e : this->log(Order::Desc, page)) back.push_back(e.ts.nanos());
    EXPECT_EQ(got, asc);
    EXPECT_EQ(back, std::vector<uint64_t>(asc.rbegin(), asc.rend()));
  }
  auto entries = this->log(Order::Asc, 2);
  EXPECT_FALSE(entries[6].value);  // the deletion
  EXPECT_EQ(entries[6].prev_ts, ts(3));
  EXPECT_EQ(this->log(Order::Asc, 2, TimestampRange::inclusive(ts(2), ts(4))).size(), 5u);
  EXPECT_EQ(this->run(this->store_->reader()->max_ts()), ts(kLast));
}

TYPED_TEST_P(DriverSuite, PreviousRevisionsAndGlobals) {
  auto a = live(1, 10, std::nullopt, 1);
  auto a2 = live(1, 20, 10, 2);
  this->write({a, a2, deletion(a2, 30)}, {});
  auto reader = this->store_->reader();
  auto prev = this->run(
      reader->previous_revisions({{a.id, ts(10)}, {a.id, ts(15)}, {a.id, ts(31)}}, suite::noop()));
  EXPECT_EQ(prev.size(), 2u);
  EXPECT_EQ(prev.at({a.id, ts(15)}).ts, ts(10));
  EXPECT_FALSE(prev.at({a.id, ts(31)}).value);
  auto exact = this->run(reader->previous_revisions_of_documents(
      {{a.id, ts(20), ts(10)}, {a.id, ts(30), ts(20)}, {a.id, ts(40), ts(35)}}, suite::noop()));
  EXPECT_EQ(exact.size(), 2u);

  EXPECT_FALSE(
      this->run(reader->get_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp)));
  this->run(this->store_->write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp,
                                                   json::Value(uint64_t{50})));
  EXPECT_EQ(this->run(reader->max_ts()), ts(50));
  this->run(this->store_->write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp,
                                                   json::Value(uint64_t{5})));
  EXPECT_EQ(this->run(reader->max_ts()), ts(30));
}

TYPED_TEST_P(DriverSuite, IndexScansWithLongSharedPrefixes) {
  auto a = live(1, 5, std::nullopt, 1);
  std::vector<uint8_t> base(2500, 0x07);
  std::vector<std::vector<uint8_t>> keys;
  for (uint8_t last : {3, 1, 2}) {
    keys.push_back(base);
    keys.back().push_back(last);
  }
  std::vector<PersistenceIndexEntry> rows{index_row({1}, 5, a.id), index_row({2}, 5, a.id),
                                          index_row({2}, 8, std::nullopt)};
  for (const auto& k : keys) rows.push_back(index_row(k, 5, a.id));
  EXPECT_FALSE(this->run(this->store_->has_index_entries()));
  this->write({a}, rows);
  EXPECT_TRUE(this->run(this->store_->has_index_entries()));
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<uint8_t>> want{{1}};
  want.insert(want.end(), keys.begin(), keys.end());
  for (size_t hint : {size_t{1}, size_t{100}}) {
    EXPECT_EQ(this->keys(Order::Asc, 9, hint), want);
    EXPECT_EQ(this->keys(Order::Desc, 9, hint),
              std::vector<std::vector<uint8_t>>(want.rbegin(), want.rend()));
  }
  EXPECT_EQ(this->keys(Order::Asc, 6, 10).size(), 5u);  // before the deletion at 8
}

TYPED_TEST_P(DriverSuite, RetentionDeletes) {
  auto a = live(1, 10, std::nullopt, 1);
  auto a2 = live(1, 20, 10, 2);
  auto b = live(2, 10, std::nullopt, 3);
  this->write({a, a2, b}, {index_row({1}, 10, a.id), index_row({1}, 20, a.id)});
  EXPECT_EQ(this->run(this->store_->delete_({{ts(10), a.id}})), 1u);
  EXPECT_EQ(this->log(Order::Asc, 10).size(), 2u);
  auto row =
      index::IndexEntry::from_key(suite::index_id(), index::IndexKeyBytes({1}), ts(10), false);
  auto* rows = dynamic_cast<IndexRowPersistence*>(this->store_.get());
  ASSERT_NE(rows, nullptr) << "every driver deletes index rows";
  EXPECT_EQ(this->run(rows->delete_index_rows({row})), 1u);
  EXPECT_EQ(this->keys(Order::Asc, 30, 10).size(), 1u);
}

TYPED_TEST_P(DriverSuite, ImportsAndARestartKeepEverything) {
  std::vector<std::vector<DocumentLogEntry>> batches{{live(1, 10, std::nullopt, 1)},
                                                     {live(2, 11, std::nullopt, 2)}};
  this->run(this->store_->import_documents_batch(stream_from_vector(batches)));
  std::vector<std::vector<PersistenceIndexEntry>> rows{
      {index_row({1}, 10, live(1, 10, std::nullopt, 1).id)}};
  this->run(this->store_->import_indexes_batch(stream_from_vector(rows)));
  this->run(this->store_->finish_loading());
  this->store_.reset();
  this->store_ = this->open();
  EXPECT_FALSE(this->store_->is_fresh());
  EXPECT_EQ(this->log(Order::Asc, 10).size(), 2u);
  EXPECT_EQ(this->keys(Order::Asc, 20, 10).size(), 1u);
}

REGISTER_TYPED_TEST_SUITE_P(DriverSuite, ConflictsRollBackTheWholeWrite,
                            LogPagesBothWaysUpToTheLastTimestamp, PreviousRevisionsAndGlobals,
                            IndexScansWithLongSharedPrefixes, RetentionDeletes,
                            ImportsAndARestartKeepEverything);

}  // namespace quorva::common::persistence::testing
