#include "database/write_log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "database/tests/test_util.h"
#include "errors/error_metadata.h"

namespace quorva::database {
namespace {
namespace write_log_test {

using common::document::PackedDocument;
using common::document_index_keys::IndexUpdate;
using common::interval::BinaryKey;
using common::interval::Interval;
using common::types::IndexedFields;
using namespace testing;  // NOLINT

Timestamp secs(uint64_t s) { return Timestamp::from_u64(s * 1'000'000'000ULL); }

const IndexedFields& n_fields() {
  static const IndexedFields fields({value::FieldPath::from_str("n")});
  return fields;
}

// One table (tablet 0xA0) with a by_id index and an index on `n`.
class Registry : public DocumentIndexKeysSource {
 public:
  std::map<TabletIndexName, IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId&, const std::optional<PackedDocument>& old_document,
      const std::optional<PackedDocument>& new_document) const override {
    std::map<TabletIndexName, IndexUpdate> out;
    for (const auto& [name, fields] :
         {std::pair{by_id(), IndexedFields()}, std::pair{by_n(), n_fields()}}) {
      IndexUpdate::Database db;
      if (old_document) db.old_key = old_document->index_key_bytes(fields.fields());
      if (new_document) db.new_key = new_document->index_key_bytes(fields.fields());
      out.emplace(name, IndexUpdate{db, new_document});
    }
    return out;
  }
  static TabletIndexName by_id() { return TabletIndexName::by_id(tablet(0xA0)); }
  static TabletIndexName by_n() { return index_name(0xA0, "by_n"); }
};

PackedDocument packed(uint8_t fill, int64_t n) {
  return PackedDocument::pack(doc(doc_id(0xA0, 7, fill), O({{"n", I(n)}})));
}

IndexKeyWrites commit(Timestamp ts, std::vector<PackedDocumentUpdate> updates) {
  return index_keys_from_full_documents(ts, updates, WriteSource::system("test"), Registry());
}

PackedDocumentUpdate insert(uint8_t fill, int64_t n) {
  auto d = packed(fill, n);
  return PackedDocumentUpdate{d.id(), std::nullopt, d};
}

// Reads the key of n = `n` in by_n.
std::shared_ptr<const ReadSet> reads_of_n(int64_t n) {
  TransactionReadSet reads;
  auto key = packed(0x01, n).index_key_bytes(n_fields().fields());
  // All documents with this n: the prefix of the key's value part.
  std::vector<std::optional<value::QuorvaValue>> values{I(n)};
  reads.record_indexed_derived(Registry::by_n(), n_fields(),
                               Interval::prefix(BinaryKey(value::values_to_bytes(values))));
  (void)key;
  return std::make_shared<const ReadSet>(std::move(reads).into_read_set());
}

TEST(WriteLog, IndexKeysFromFullDocuments) {
  auto writes = commit(secs(5), {insert(1, 10), insert(2, 20)});
  ASSERT_EQ(writes.database.size(), 2u);
  EXPECT_TRUE(writes.text.empty());
  EXPECT_EQ(writes.database[0].first, Registry::by_id());
  EXPECT_EQ(writes.database[1].first, Registry::by_n());
  const auto& entry = *writes.database[1].second;
  EXPECT_EQ(entry.ts, secs(5));
  ASSERT_EQ(entry.writes.size(), 2u);
  EXPECT_EQ(entry.writes[0].id, packed(1, 10).id());
  EXPECT_FALSE(entry.writes[0].old_key);
  EXPECT_EQ(entry.writes[0].new_key, packed(1, 10).index_key_bytes(n_fields().fields()));
  EXPECT_GT(entry.size(), sizeof(entry));
}

TEST(WriteLog, StalenessRangeIsExclusiveBelowInclusiveAbove) {
  auto log = new_write_log(secs(1));
  // A new log answers at its creation timestamp and refuses anything earlier.
  auto fresh = log.writer.snapshot().is_stale(*reads_of_n(10), secs(1), secs(1));
  EXPECT_FALSE(std::get<0>(fresh));
  auto early =
      log.writer.snapshot().is_stale(*reads_of_n(10), Timestamp::from_u64(999'999'999), secs(1));
  ASSERT_TRUE(std::holds_alternative<OutOfRetentionError>(early));

  log.writer.append(secs(10), commit(secs(10), {insert(1, 10)}));
  log.writer.append(secs(20), commit(secs(20), {insert(2, 99)}));
  auto reads = reads_of_n(10);
  // A write at exactly reads_ts is already seen by the reads: no conflict.
  EXPECT_FALSE(log.writer.is_stale(*reads, secs(10), secs(20)));
  // A write at exactly ts is inside the range: conflict.
  auto conflict = log.writer.is_stale(*reads, secs(9), secs(10));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->write_ts, secs(10));
  EXPECT_EQ(conflict->read.index, Registry::by_n());
  EXPECT_EQ(conflict->read.id, packed(1, 10).id());
  EXPECT_EQ(conflict->source.display_name(), "test");
  // Unrelated writes do not conflict.
  EXPECT_FALSE(log.writer.is_stale(*reads_of_n(11), secs(1), secs(20)));

  // A delete conflicts through its removed key.
  auto old = packed(1, 10);
  log.writer.append(secs(30),
                    commit(secs(30), {PackedDocumentUpdate{old.id(), old, std::nullopt}}));
  auto removed = log.writer.is_stale(*reads, secs(20), secs(30));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->write_ts, secs(30));
}

TEST(WriteLog, OutOfRetentionError) {
  auto log = new_write_log(secs(100));
  Caught caught = catch_error([&] { log.writer.is_stale(*reads_of_n(1), secs(99), secs(100)); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.chain.find("Timestamp 99000000000 is outside of write log retention window "
                              "(minimum timestamp 100000000000)"),
            caught.chain.size() - std::string("Timestamp 99000000000 is outside of write log "
                                              "retention window (minimum timestamp "
                                              "100000000000)")
                                      .size());
  try {
    log.writer.is_stale(*reads_of_n(1), secs(99), secs(100));
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->code.kind(), errors::ErrorCode::Kind::OutOfRetention);
    EXPECT_EQ(md->short_msg.str(), "InternalServerError");
  }
}

TEST(WriteLog, RefreshToken) {
  auto log = new_write_log(secs(10));
  auto reads = reads_of_n(10);
  log.writer.append(secs(20), commit(secs(20), {insert(1, 99)}));
  log.writer.append(secs(30), commit(secs(30), {insert(2, 10)}));

  auto refreshed = log.reader.refresh_token(reads, secs(10), secs(20));
  ASSERT_TRUE(std::holds_alternative<Token>(refreshed));
  EXPECT_EQ(std::get<Token>(refreshed).ts(), secs(20));
  EXPECT_EQ(std::get<Token>(refreshed).reads(), reads);

  auto refused = log.reader.refresh_reads_until_max_ts(reads, secs(10));
  ASSERT_TRUE(std::holds_alternative<RefreshRefused>(refused));
  EXPECT_EQ(std::get<RefreshRefused>(refused).invalid_ts, secs(30));

  // A target older than ts leaves the token at ts.
  auto back = log.reader.refresh_token(reads, secs(20), secs(15));
  ASSERT_TRUE(std::holds_alternative<Token>(back));
  EXPECT_EQ(std::get<Token>(back).ts(), secs(20));

  Caught beyond = catch_error([&] { log.reader.refresh_token(reads, secs(10), secs(31)); });
  EXPECT_EQ(beyond.message,
            "Can't refresh token to newer timestamp 31000000000 than max ts 30000000000");

  log.owner.enforce_retention_policy(secs(1000));
  EXPECT_EQ(log.owner.snapshot().purged_ts(), secs(30));
  // Same timestamp: answered without the log, even out of retention.
  auto same = log.reader.refresh_token(reads, secs(5), secs(5));
  ASSERT_TRUE(std::holds_alternative<Token>(same));
  auto miss = log.reader.refresh_token(reads, secs(5), secs(30));
  ASSERT_TRUE(std::holds_alternative<RefreshRefused>(miss));
  EXPECT_FALSE(std::get<RefreshRefused>(miss).invalid_ts);
}

TEST(WriteLog, RetentionDropsWholeCommitsBelowTheTarget) {
  auto log = new_write_log(secs(1));
  log.writer.append(secs(150), commit(secs(150), {insert(1, 1)}));  // both indexes
  log.writer.append(secs(200), commit(secs(200), {insert(2, 2)}));
  log.writer.append(secs(490), commit(secs(490), {insert(3, 3)}));
  const uint64_t full = log.owner.log_size_bytes();
  log.owner.enforce_retention_policy(secs(500));  // far target: 200 s
  WriteLog snapshot = log.owner.snapshot();
  EXPECT_EQ(snapshot.purged_ts(), secs(150));
  for (const auto& [name, writes] : snapshot.database_writes()) {
    EXPECT_EQ(writes.size(), 2u) << name;
    EXPECT_EQ(writes.min()->first, secs(200)) << name;  // exactly at the target stays
  }
  EXPECT_LT(log.owner.log_size_bytes(), full);

  log.owner.enforce_retention_policy(secs(10'000));
  EXPECT_TRUE(log.owner.snapshot().database_writes().empty());
  EXPECT_EQ(log.owner.snapshot().purged_ts(), secs(490));
  EXPECT_EQ(log.owner.log_size_bytes(), 0u);
  // The log still answers at the purged timestamp, not before it.
  EXPECT_TRUE(std::holds_alternative<std::optional<ConflictingReadWithWriteSource>>(
      log.owner.snapshot().is_stale(*reads_of_n(1), secs(490), secs(490))));
}

TEST(WriteLog, IterWritesAfterAndFastForward) {
  auto log = new_write_log(secs(1));
  log.writer.append(secs(10), commit(secs(10), {insert(1, 1)}));
  log.writer.append(secs(20), commit(secs(20), {insert(2, 2), insert(3, 3)}));

  std::optional<DatabaseWrites> holder;
  auto iter = log.reader.iter_writes_after(Registry::by_n(), secs(10), holder);
  std::vector<value::ResolvedDocumentId> ids;
  while (const auto* w = iter.next()) ids.push_back(w->id);
  EXPECT_EQ(ids, (std::vector<value::ResolvedDocumentId>{packed(2, 2).id(), packed(3, 3).id()}));
  ASSERT_TRUE(holder);

  auto none = log.reader.iter_writes_after(index_name(0xB0, "by_x"), secs(1), holder);
  EXPECT_EQ(none.next(), nullptr);

  struct Lookup : EnabledIndexLookup {
    std::optional<common::types::IndexId> enabled_index_id(
        const TabletIndexName& name) const override {
      if (name == Registry::by_n()) return common::types::IndexId(value::InternalId());
      return std::nullopt;
    }
  } lookup;
  struct Cache : IndexCache {
    std::vector<Timestamp> applied;
    size_t give_up_after = 100;
    bool is_index_tracked(const common::types::IndexId&) const override { return true; }
    bool apply_write(Timestamp ts, const common::types::IndexId&, bool is_by_id,
                     const DatabaseIndexWrite&) override {
      EXPECT_FALSE(is_by_id);
      applied.push_back(ts);
      return applied.size() < give_up_after;
    }
  } cache;
  EXPECT_TRUE(log.reader.fast_forward_index_cache(lookup, cache, secs(10), secs(20)));
  EXPECT_EQ(cache.applied, (std::vector<Timestamp>{secs(10), secs(20), secs(20)}));
  Cache quitter;
  quitter.give_up_after = 1;
  EXPECT_TRUE(log.reader.fast_forward_index_cache(lookup, quitter, secs(10), secs(20)));
  EXPECT_EQ(quitter.applied.size(), 1u);

  log.owner.enforce_retention_policy(secs(1000));
  Cache untouched;
  EXPECT_FALSE(log.reader.fast_forward_index_cache(lookup, untouched, secs(20), secs(30)));
  EXPECT_TRUE(untouched.applied.empty());
  Caught old =
      catch_error([&] { log.reader.iter_writes_after(Registry::by_n(), secs(19), holder); });
  EXPECT_EQ(old.message, "Timestamp is out of retention window");
  EXPECT_EQ(log.reader.iter_writes_after(Registry::by_n(), secs(20), holder).next(), nullptr);
}

TEST(WriteLog, WaitForHigherTs) {
  boost::asio::io_context io;
  auto log = new_write_log(secs(10));
  std::vector<Timestamp> woken;
  auto waiter = [&](Timestamp target) -> boost::asio::awaitable<void> {
    woken.push_back(co_await log.reader.wait_for_higher_ts(target));
  };
  boost::asio::co_spawn(io, waiter(secs(5)), boost::asio::detached);   // already satisfied
  boost::asio::co_spawn(io, waiter(secs(10)), boost::asio::detached);  // at max_ts
  boost::asio::co_spawn(io, waiter(secs(11)), boost::asio::detached);
  io.poll();
  EXPECT_EQ(woken, std::vector<Timestamp>{secs(10)});

  // Empty writes only advance max_ts and wake the waiters below it.
  log.writer.append(secs(11), IndexKeyWrites{});
  io.restart();
  io.poll();
  EXPECT_EQ(woken, (std::vector<Timestamp>{secs(10), secs(11)}));
  EXPECT_EQ(log.owner.log_size_bytes(), 0u);
  log.writer.append(secs(12), IndexKeyWrites{});
  io.restart();
  io.poll();
  EXPECT_EQ(woken, (std::vector<Timestamp>{secs(10), secs(11), secs(12)}));
}

TEST(WriteSource, Forms) {
  auto system = WriteSource::system("index_worker");
  EXPECT_EQ(system.display_name(), "index_worker");
  EXPECT_EQ(system.debug_string(), "System(\"index_worker\")");
  auto job = std::make_shared<const common::functions::UdfIdentifier>(
      common::functions::UdfIdentifier::SystemJob{"cleanup"});
  auto udf = WriteSource::udf(job);
  EXPECT_EQ(udf.display_name(), job->into_component_and_udf_path().second);
  EXPECT_EQ(udf.debug_string(), "Udf(" + job->to_string() + ")");
  EXPECT_EQ(WriteSource::system_udf(job).debug_string(), "SystemUdf(" + job->to_string() + ")");
}

}  // namespace write_log_test
}  // namespace
}  // namespace quorva::database
