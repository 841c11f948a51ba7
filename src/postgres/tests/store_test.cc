// The lease, writes under it and index scans, against the real Postgres test cluster.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/error/testing.h"
#include "common/document/tests/test_util.h"
#include "common/errors/database_errors.h"
#include "postgres/document_log.h"
#include "postgres/index_scan.h"
#include "postgres/lease.h"
#include "postgres/reader.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres {
namespace {
namespace store_test {

using common::persistence::ConflictStrategy;
using common::persistence::DocumentLogEntry;
using common::persistence::PersistenceIndexEntry;
using runtime::Future;
using sync_types::Timestamp;

// The single-instance tables as the opening of the store creates them.
constexpr const char* kSchemaSql = R"sql(
CREATE TABLE documents (id BYTEA NOT NULL, ts BIGINT NOT NULL, table_id BYTEA NOT NULL,
  json_value BYTEA NOT NULL, deleted BOOLEAN DEFAULT false, prev_ts BIGINT,
  CONSTRAINT documents_pkey PRIMARY KEY (ts, table_id, id));
CREATE TABLE indexes (index_id BYTEA NOT NULL, ts BIGINT NOT NULL, key_prefix BYTEA NOT NULL,
  key_suffix BYTEA NULL, key_sha256 BYTEA NOT NULL, deleted BOOLEAN, table_id BYTEA NULL,
  document_id BYTEA NULL, CONSTRAINT indexes_pkey PRIMARY KEY (index_id, key_sha256, ts));
CREATE TABLE leases (id BIGINT NOT NULL PRIMARY KEY, ts BIGINT NOT NULL);
INSERT INTO leases (id, ts) VALUES (1, 0);
CREATE TABLE persistence_globals (key TEXT NOT NULL,  json_value BYTEA NOT NULL,
  CONSTRAINT persistence_globals_pkey PRIMARY KEY (key));
)sql";

class StoreTest : public testing::DatabaseTest {
 protected:
  void prepare() override { admin(kSchemaSql); }
  // A lease whose shutdown signal delivers to `shutdown_rx_`.
  std::shared_ptr<Lease> acquire() {
    auto [tx, rx] = runtime::oneshot<errors::Error>();
    receivers_.push_back(std::move(rx));
    return run(Lease::acquire(pool_, SchemaName::make("public"), PgInstanceName::make(""), false,
                              runtime::ShutdownSignal(std::move(tx))));
  }
  void write(PostgresWriter& w, const std::vector<DocumentLogEntry>& docs,
             const std::vector<PersistenceIndexEntry>& idx, ConflictStrategy mode) {
    run(w.write(docs, idx, mode));
  }
  std::string write_error(PostgresWriter& w, const std::vector<DocumentLogEntry>& docs,
                          const std::vector<PersistenceIndexEntry>& idx, ConflictStrategy mode) {
    try {
      run(w.write(docs, idx, mode));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "<no error>";
  }

  std::vector<runtime::OneShotReceiver<errors::Error>> receivers_;
};

std::vector<uint8_t> key_of(uint8_t b, size_t len = 4);

DocumentLogEntry live(uint8_t fill, uint64_t ts, std::optional<uint64_t> prev, int64_t payload) {
  auto id = common::document::testing::make_id(7, fill);
  DocumentLogEntry e{Timestamp::from_u64(ts), id.internal_document_id(), std::nullopt,
                     std::nullopt};
  e.value = common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(1000.0),
      common::document::testing::O(
          {{"n", common::document::testing::S("v" + std::to_string(payload))}}));
  if (prev) e.prev_ts = Timestamp::from_u64(*prev);
  return e;
}

PersistenceIndexEntry index_row(uint8_t key, uint64_t ts,
                                std::optional<value::InternalDocumentId> doc, size_t key_len = 4) {
  PersistenceIndexEntry e;
  e.ts = Timestamp::from_u64(ts);
  std::array<uint8_t, 16> id{};
  id.fill(0x33);
  e.index_id = common::types::IndexId(value::InternalId(id));
  e.key = common::index::IndexKeyBytes(std::vector<uint8_t>(key_len, key));
  e.value = doc;
  return e;
}

TEST_F(StoreTest, WritesUnderBothConflictRules) {
  PostgresWriter w(acquire(), true);
  auto a = live(1, 10, std::nullopt, 1);
  DocumentLogEntry tomb{Timestamp::from_u64(11), a.id, std::nullopt, Timestamp::from_u64(10)};
  write(w, {a, tomb}, {index_row(9, 10, a.id), index_row(9, 11, std::nullopt)},
        ConflictStrategy::Error);
  EXPECT_FALSE(w.is_fresh());
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "2");
  EXPECT_EQ(scalar("SELECT convert_from(json_value, 'UTF8') FROM documents WHERE ts = 11"), "null");
  EXPECT_EQ(
      scalar("SELECT deleted::TEXT || coalesce(table_id::TEXT, 'NULL') FROM indexes WHERE ts = 11"),
      "trueNULL");

  // Under Error, a row whose key exists fails the whole write: the new row beside it is not kept.
  auto again = live(1, 10, std::nullopt, 2);
  auto fresh_row = live(2, 12, std::nullopt, 3);
  std::string err = write_error(w, {fresh_row, again}, {}, ConflictStrategy::Error);
  EXPECT_NE(err.find("documents_pkey"), std::string::npos) << err;
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "2");

  // Under Overwrite the stored row takes the new value, deletion flag and previous revision.
  auto replaced = live(1, 11, 5, 4);
  write(w, {replaced}, {index_row(9, 11, replaced.id)}, ConflictStrategy::Overwrite);
  EXPECT_EQ(scalar("SELECT deleted::TEXT || ' ' || prev_ts || ' ' || "
                   "(convert_from(json_value, 'UTF8')::JSON->>'n') FROM documents WHERE ts = 11"),
            "false 5 v4");
  EXPECT_EQ(scalar("SELECT deleted::TEXT FROM indexes WHERE ts = 11"), "false");
}

TEST_F(StoreTest, ChunksAndLimits) {
  PostgresWriter w(acquire(), true);
  std::vector<PersistenceIndexEntry> rows;
  for (int i = 0; i < 1025; ++i) {
    auto e = index_row(static_cast<uint8_t>(i % 251), 100 + i, std::nullopt, i == 0 ? 2501 : 4);
    rows.push_back(std::move(e));
  }
  write(w, {}, rows, ConflictStrategy::Error);
  EXPECT_EQ(scalar("SELECT count(*) FROM indexes"), "1025");
  EXPECT_EQ(
      scalar("SELECT length(key_prefix) || '+' || length(key_suffix) FROM indexes WHERE ts = 100"),
      "2500+1");

  PostgresWriter untouched(nullptr, true);  // refused before the lease is used
  std::vector<DocumentLogEntry> too_many(PostgresWriter::kMaxInsertSize + 1,
                                         live(5, 300, std::nullopt, 1));
  EXPECT_EQ(write_error(untouched, too_many, {}, ConflictStrategy::Error),
            "Condition failed: `documents.len() <= MAX_INSERT_SIZE`");
  EXPECT_TRUE(untouched.is_fresh());

  auto mismatched = live(3, 200, std::nullopt, 1);
  mismatched.id = live(4, 200, std::nullopt, 1).id;
  EXPECT_EQ(write_error(w, {mismatched}, {}, ConflictStrategy::Error),
            "Condition failed: `update.id == doc.id_with_table_id()`");
}

TEST_F(StoreTest, RetentionDeletesPurgesAndGlobals) {
  PostgresWriter w(acquire(), true);
  std::vector<DocumentLogEntry> docs;
  std::vector<PersistenceIndexEntry> rows;
  for (uint8_t d = 1; d <= 9; ++d) {
    docs.push_back(live(d, 10, std::nullopt, 1));
    docs.push_back(live(d, 20, 10, 2));
    rows.push_back(index_row(d, 10, docs.back().id));
    rows.push_back(index_row(d, 20, docs.back().id));
  }
  write(w, docs, rows, ConflictStrategy::Error);
  // Nine pairs: one eight-row statement and one single one; up to ts 15 leaves the ts 20 rows.
  std::vector<std::pair<Timestamp, value::InternalDocumentId>> pairs;
  for (uint8_t d = 0; d < 9; ++d) pairs.emplace_back(Timestamp::from_u64(15), docs[2 * d].id);
  pairs.emplace_back(Timestamp::from_u64(5), docs[0].id);  // older than every revision
  EXPECT_EQ(run(w.delete_documents(pairs)), 9u);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE ts = 10"), "0");
  EXPECT_EQ(run(w.delete_documents({})), 0u);

  std::vector<common::index::IndexEntry> expired;
  for (uint8_t d = 1; d <= 9; ++d) {
    expired.push_back(common::index::IndexEntry::from_key(
        rows[0].index_id, common::index::IndexKeyBytes(key_of(d)), Timestamp::from_u64(10), false));
  }
  for (uint8_t d = 1; d <= 8; ++d) {  // 17 rows: two batches of eight and one single
    expired.push_back(common::index::IndexEntry::from_key(
        rows[0].index_id, common::index::IndexKeyBytes(key_of(d)), Timestamp::from_u64(12), false));
  }
  EXPECT_EQ(run(w.delete_index_rows(expired)), 9u);
  EXPECT_EQ(scalar("SELECT count(*) FROM indexes"), "9");

  auto tablet = docs[0].id.table();
  EXPECT_EQ(run(w.delete_tablet_documents(tablet, 0)), 0u);
  EXPECT_EQ(run(w.delete_tablet_documents(tablet, 4)), 4u);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "5");

  using common::persistence::PersistenceGlobalKey;
  run(w.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("1")));
  run(w.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("2")));
  EXPECT_EQ(scalar("SELECT count(*) || ':' || convert_from(json_value, 'UTF8') FROM "
                   "persistence_globals GROUP BY json_value"),
            "1:2");
  EXPECT_NE(delete_index_rows_statement(true, true)
                .find("(index_id = $29 AND key_prefix = $30 AND key_sha256 = $31 AND ts <= $32 AND "
                      "instance_name = $33)"),
            std::string::npos);
}

TEST_F(StoreTest, TakeoverMakesTheOldHoldersNextWriteFail) {
  auto first = acquire();
  PostgresWriter old_writer(first, false);
  write(old_writer, {live(1, 10, std::nullopt, 1)}, {}, ConflictStrategy::Error);
  auto second = acquire();
  EXPECT_GT(second->timestamp(), first->timestamp());

  std::string err =
      write_error(old_writer, {live(2, 20, std::nullopt, 1)}, {}, ConflictStrategy::Error);
  EXPECT_EQ(err, "Your request couldn't be completed. Try again later.: Lease Lost");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "1");  // nothing of the failed write
  auto signalled = receivers_[0].try_recv();
  ASSERT_TRUE(signalled.has_value());
  EXPECT_TRUE(signalled->find<errors::LeaseLostError>() != nullptr);
  EXPECT_FALSE(receivers_[1].try_recv().has_value());

  // The new holder writes on.
  PostgresWriter new_writer(second, false);
  write(new_writer, {live(2, 20, std::nullopt, 1)}, {}, ConflictStrategy::Error);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "2");
}

TEST_F(StoreTest, AcquireFailsBehindALaterStamp) {
  admin("UPDATE leases SET ts = 9223372036854775807");
  std::string err;
  try {
    acquire();
  } catch (const errors::Error& e) {
    err = e.display();
  }
  EXPECT_EQ(err, "failed to acquire lease: Already acquired with higher timestamp");
  admin("DELETE FROM leases");
  err.clear();
  try {
    acquire();
  } catch (const errors::Error& e) {
    err = e.display();
  }
  EXPECT_EQ(err, "failed to acquire lease: Already acquired with higher timestamp");
}

// A begin that finds its connection broken is tried once more on a new connection; the body is
// planned again there.
TEST_F(StoreTest, BrokenConnectionAtTheBeginIsRetriedOnce) {
  auto lease = acquire();
  int calls = 0;
  auto plan = [&](PostgresConnection& c) -> Future<Lease::Plan> {
    if (calls++ == 0) {
      auto row = co_await c.query_opt("SELECT pg_backend_pid()::INT8", std::vector<Arg>());
      admin("SELECT pg_terminate_backend(" + std::to_string(row_i64(*row, 0)) + ")");
    }
    auto stmt = co_await c.prepare_cached(
        "INSERT INTO @db_name.persistence_globals VALUES ('k', '1'::BYTEA)");
    Lease::Plan p;
    p.statements.push_back(PipelinedStatement{stmt, {}, {}});
    co_return p;
  };
  auto counts = run(lease->transact(plan));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(counts, std::vector<uint64_t>{1});
  EXPECT_EQ(scalar("SELECT count(*) FROM persistence_globals"), "1");
}

// Accepts the first `pages` checks, then fails.
class CountingValidator final : public common::persistence::RetentionValidator {
 public:
  explicit CountingValidator(int pages) : pages_(pages) {}
  void optimistic_validate_snapshot(Timestamp) override {}
  Future<void> validate_snapshot(Timestamp) override {
    if (pages_-- <= 0) throw errors::Error("out of retention");
    co_return;
  }
  Future<void> validate_document_snapshot(Timestamp) override { co_return; }
  Future<Timestamp> min_snapshot_ts() override { co_return Timestamp::min(); }
  Future<Timestamp> min_document_snapshot_ts() override { co_return Timestamp::min(); }

 private:
  int pages_;
};

struct ScanOut {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;  // key, ts
  std::string error;
};

Future<ScanOut> collect(common::persistence::BoxStream<common::persistence::IndexScanItem> stream) {
  ScanOut out;
  try {
    while (true) {
      auto item = co_await stream->next();
      if (!item) break;
      out.items.emplace_back(item->first.bytes(), item->second.ts.nanos());
    }
  } catch (const errors::Error& e) {
    out.error = e.chain();
  }
  co_return out;
}

common::types::IndexId scan_index() {
  std::array<uint8_t, 16> id{};
  id.fill(0x33);
  return common::types::IndexId(value::InternalId(id));
}

std::vector<uint8_t> key_of(uint8_t b, size_t len) { return std::vector<uint8_t>(len, b); }

class IndexScanTest : public StoreTest {
 protected:
  ScanOut scan(uint64_t read_ts, common::interval::Interval interval, common::interval::Order order,
               size_t size_hint, int valid_pages = 1000) {
    IndexScanTarget target{pool_, SchemaName::make("public"), PgInstanceName::make(""), false};
    auto tablet = common::document::testing::make_id(7, 1).tablet_id;
    return run(collect(index_scan(target, scan_index(), tablet, Timestamp::from_u64(read_ts),
                                  std::move(interval), order, size_hint,
                                  std::make_shared<CountingValidator>(valid_pages))));
  }
  // One live document per key at `ts`, with its index row.
  void put(PostgresWriter& w, std::vector<uint8_t> key, uint8_t doc_fill, uint64_t ts) {
    auto doc = live(doc_fill, ts, std::nullopt, 1);
    PersistenceIndexEntry row{Timestamp::from_u64(ts), scan_index(),
                              common::index::IndexKeyBytes(std::move(key)), doc.id};
    write(w, {doc}, {row}, ConflictStrategy::Error);
  }
  void remove(PostgresWriter& w, std::vector<uint8_t> key, uint64_t ts) {
    PersistenceIndexEntry row{Timestamp::from_u64(ts), scan_index(),
                              common::index::IndexKeyBytes(std::move(key)), std::nullopt};
    write(w, {}, {row}, ConflictStrategy::Error);
  }
};

using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::Order;
using common::interval::StartIncluded;

TEST_F(IndexScanTest, TombstoneHidesOlderRevisionAndPagesInBothOrders) {
  PostgresWriter w(acquire(), true);
  put(w, key_of(1), 1, 10);
  put(w, key_of(2), 2, 10);
  put(w, key_of(3), 3, 10);
  remove(w, key_of(2), 20);
  const uint64_t kMax = 9223372036854775807ULL;
  for (size_t hint : {size_t{1}, size_t{2}, size_t{100}}) {
    auto now = scan(kMax, Interval::all(), Order::Asc, hint);
    EXPECT_EQ(now.error, "");
    ASSERT_EQ(now.items.size(), 2u) << hint;
    EXPECT_EQ(now.items[0].first, key_of(1));
    EXPECT_EQ(now.items[1].first, key_of(3));
    auto desc = scan(kMax, Interval::all(), Order::Desc, hint);
    ASSERT_EQ(desc.items.size(), 2u);
    EXPECT_EQ(desc.items[0].first, key_of(3));
  }
  // Before the removal the key is there, with its revision's timestamp.
  auto before = scan(15, Interval::all(), Order::Asc, 10);
  ASSERT_EQ(before.items.size(), 3u);
  EXPECT_EQ(before.items[1], std::make_pair(key_of(2), uint64_t{10}));
  // Nothing is visible before the first write; the interval's end is excluded.
  EXPECT_TRUE(scan(9, Interval::all(), Order::Asc, 10).items.empty());
  auto bounded =
      scan(15, Interval(StartIncluded(BinaryKey(key_of(2))), End::excluded(BinaryKey(key_of(3)))),
           Order::Asc, 10);
  ASSERT_EQ(bounded.items.size(), 1u);
  EXPECT_EQ(bounded.items[0].first, key_of(2));
}

TEST_F(IndexScanTest, LongKeysSharingAPrefixComeOutInKeyOrder) {
  PostgresWriter w(acquire(), true);
  std::vector<std::vector<uint8_t>> long_keys;
  for (uint8_t tail : {5, 1, 9, 3, 7}) {
    auto k = key_of(0x50, 2500);
    k.push_back(tail);
    k.push_back(0);
    long_keys.push_back(k);
  }
  uint8_t fill = 10;
  for (const auto& k : long_keys) put(w, k, fill++, 10);
  put(w, key_of(0x40), fill++, 10);
  put(w, key_of(0x60), fill++, 10);
  std::vector<std::vector<uint8_t>> sorted = long_keys;
  std::sort(sorted.begin(), sorted.end());
  for (size_t hint : {size_t{1}, size_t{3}, size_t{50}}) {
    auto asc = scan(20, Interval::all(), Order::Asc, hint);
    ASSERT_EQ(asc.items.size(), 7u);
    EXPECT_EQ(asc.items[0].first, key_of(0x40));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(asc.items[i + 1].first, sorted[i]) << hint;
    EXPECT_EQ(asc.items[6].first, key_of(0x60));
    auto desc = scan(20, Interval::all(), Order::Desc, hint);
    ASSERT_EQ(desc.items.size(), 7u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(desc.items[i + 1].first, sorted[4 - i]) << hint;
  }
  // A start key inside the group: the group's smaller keys are read and dropped.
  auto from_third =
      scan(20, Interval(StartIncluded(BinaryKey(sorted[2])), End::unbounded()), Order::Asc, 10);
  ASSERT_EQ(from_third.items.size(), 4u);
  EXPECT_EQ(from_third.items[0].first, sorted[2]);
}

TEST_F(IndexScanTest, BrokenReferencesAndRetention) {
  PostgresWriter w(acquire(), true);
  for (uint8_t k = 1; k <= 4; ++k) put(w, key_of(k), k, 10);
  // The retention check runs after each page, before its rows are handed out.
  auto cut = scan(20, Interval::all(), Order::Asc, 1, 2);
  EXPECT_EQ(cut.items.size(), 2u);
  EXPECT_EQ(cut.error, "out of retention");

  // An index row pointing at a revision that is a deletion.
  DocumentLogEntry tomb{Timestamp::from_u64(30), live(1, 30, std::nullopt, 1).id, std::nullopt,
                        std::nullopt};
  write(w, {tomb},
        {PersistenceIndexEntry{Timestamp::from_u64(30), scan_index(),
                               common::index::IndexKeyBytes(key_of(9)), tomb.id}},
        ConflictStrategy::Error);
  auto deleted = scan(35, Interval::all(), Order::Asc, 100);
  EXPECT_EQ(deleted.items.size(), 4u);
  EXPECT_EQ(deleted.error.rfind("Index reference to deleted document IndexKeyBytes(", 0), 0u)
      << deleted.error;

  // An index row without its document row.
  write(w, {},
        {PersistenceIndexEntry{Timestamp::from_u64(40), scan_index(),
                               common::index::IndexKeyBytes(key_of(8)), tomb.id}},
        ConflictStrategy::Error);
  auto dangling = scan(45, Interval::all(), Order::Asc, 100);
  EXPECT_EQ(dangling.error, "Dangling index reference for [8, 8, 8, 8] Timestamp(40)");
  // The page that holds it is never delivered: rows go out only once their page is complete.
  EXPECT_EQ(dangling.items.size(), 0u);
}

TEST(IndexQuery, ParameterNumbering) {
  auto index = scan_index();
  auto [lower, upper] = to_sql_bounds(Interval::all());
  auto [text, args] =
      index_query(index, Timestamp::from_u64(1), lower, upper, Order::Asc, 5, true, "i");
  EXPECT_NE(text.find("(key_prefix, key_sha256) >= ($3, $4)"), std::string::npos);
  EXPECT_NE(text.find("LIMIT $5 "), std::string::npos);
  EXPECT_NE(text.find("AND instance_name = $6"), std::string::npos);
  EXPECT_EQ(text.find("key_sha256) <"), std::string::npos);
  EXPECT_EQ(args.size(), 6u);

  // An end key of 2500 bytes or more is widened to its whole prefix group.
  auto long_end = key_of(7, 2600);
  auto [l2, u2] = to_sql_bounds(Interval(StartIncluded(), End::excluded(BinaryKey(long_end))));
  EXPECT_EQ(u2.type, BoundType::Included);
  EXPECT_EQ(u2.prefix.size(), 2500u);
  EXPECT_EQ(u2.sha256, std::vector<uint8_t>(32, 0xff));
  auto [l3, u3] = to_sql_bounds(Interval(StartIncluded(), End::excluded(BinaryKey(key_of(7)))));
  EXPECT_EQ(u3.type, BoundType::Excluded);
  EXPECT_EQ(u3.sha256, std::vector<uint8_t>(32, 0));
}

Future<std::vector<common::persistence::RevisionPair>> collect_pairs(
    common::persistence::BoxStream<common::persistence::RevisionPair> stream) {
  std::vector<common::persistence::RevisionPair> out;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

class DocumentLogTest : public StoreTest {
 protected:
  std::vector<common::persistence::RevisionPair> read(LoadDocumentsArgs args) {
    IndexScanTarget target{pool_, SchemaName::make("public"), PgInstanceName::make(""), false};
    args.retention_validator = std::make_shared<common::persistence::NoopRetentionValidator>();
    return run(collect_pairs(load_revision_pairs(target, std::move(args))));
  }
  static std::vector<std::pair<uint64_t, uint8_t>> keys(
      const std::vector<common::persistence::RevisionPair>& pairs) {
    std::vector<std::pair<uint64_t, uint8_t>> out;
    for (const auto& p : pairs) out.emplace_back(p.ts().nanos(), p.id.internal_id().bytes()[0]);
    return out;
  }
};

TEST_F(DocumentLogTest, PagesInBothOrdersOverTheWholeRange) {
  PostgresWriter w(acquire(), true);
  // Three documents share ts 0; one more at 5 and at i64::MAX - 1.
  write(w,
        {live(3, 0, std::nullopt, 1), live(1, 0, std::nullopt, 1), live(2, 0, std::nullopt, 1),
         live(4, 5, std::nullopt, 1), live(5, 9223372036854775806ULL, std::nullopt, 1)},
        {}, ConflictStrategy::Error);
  const std::vector<std::pair<uint64_t, uint8_t>> asc = {
      {0, 1}, {0, 2}, {0, 3}, {5, 4}, {9223372036854775806ULL, 5}};
  auto desc = asc;
  std::reverse(desc.begin(), desc.end());
  for (uint32_t page : {1u, 2u, 5u, 100u}) {
    LoadDocumentsArgs args;
    args.page_size = page;
    EXPECT_EQ(keys(read(args)), asc) << page;
    args.order = common::interval::Order::Desc;
    EXPECT_EQ(keys(read(args)), desc) << page;
  }
  LoadDocumentsArgs some;
  some.range = common::persistence::TimestampRange::inclusive(Timestamp::from_u64(1),
                                                              Timestamp::from_u64(5));
  some.page_size = 10;
  EXPECT_EQ(keys(read(some)), (std::vector<std::pair<uint64_t, uint8_t>>{{5, 4}}));
  some.tablet = common::document::testing::make_id(7, 1, 0xB0).tablet_id;  // no document there
  some.range = common::persistence::TimestampRange::all();
  EXPECT_TRUE(read(some).empty());
}

TEST_F(DocumentLogTest, RevisionPairsCarryThePreviousDocument) {
  PostgresWriter w(acquire(), true);
  auto first = live(1, 10, std::nullopt, 1);
  auto second = live(1, 20, 10, 2);
  auto orphan = live(1, 30, 25, 3);  // its previous revision is gone
  DocumentLogEntry tomb{Timestamp::from_u64(40), first.id, std::nullopt, Timestamp::from_u64(30)};
  write(w, {first, second, orphan, tomb}, {}, ConflictStrategy::Error);
  LoadDocumentsArgs args;
  args.page_size = 3;
  args.with_prev_values = true;
  auto pairs = read(args);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_FALSE(pairs[0].prev_rev.has_value());
  ASSERT_TRUE(pairs[1].prev_document() != nullptr);
  EXPECT_EQ(pairs[1].prev_rev->ts, Timestamp::from_u64(10));
  EXPECT_EQ(pairs[1].prev_document()->value(), first.value->value());
  ASSERT_TRUE(pairs[2].prev_rev.has_value());
  EXPECT_EQ(pairs[2].prev_rev->ts, Timestamp::from_u64(25));
  EXPECT_EQ(pairs[2].prev_document(), nullptr);
  EXPECT_FALSE(pairs[3].document().has_value());  // the deletion
  EXPECT_NE(pairs[3].prev_document(), nullptr);

  // Without previous values the statement has no join, and entries keep only prev_ts.
  EXPECT_EQ(
      load_documents_statement(common::interval::Order::Asc, false, false, false).find("JOIN"),
      std::string::npos);
  IndexScanTarget target{pool_, SchemaName::make("public"), PgInstanceName::make(""), false};
  LoadDocumentsArgs plain;
  plain.page_size = 2;
  plain.retention_validator = std::make_shared<common::persistence::NoopRetentionValidator>();
  auto stream = load_documents(target, plain);
  auto entries = [&]() -> Future<std::vector<DocumentLogEntry>> {
    std::vector<DocumentLogEntry> out;
    while (auto e = co_await stream->next()) out.push_back(std::move(*e));
    co_return out;
  };
  auto all = run(entries());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].prev_ts, Timestamp::from_u64(25));
}

TEST(RowToDocument, DecodingErrors) {
  auto id16 = std::string(16, 'a');
  auto eight = [](int64_t v) {
    std::string s;
    for (int sh = 56; sh >= 0; sh -= 8)
      s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> sh) & 0xff));
    return s;
  };
  struct Case {
    Row row;
    std::string error;
  };
  const Case cases[] = {
      {{std::string(15, 'a'), eight(1), id16, "null", std::string(1, '\1'), std::nullopt},
       "Invalid InternalId length: Expected 16 bytes but received 15"},
      {{id16, eight(1), std::string(3, 'b'), "null", std::string(1, '\1'), std::nullopt},
       "Invalid ID stored in the database"},
      {{id16, eight(1), id16, "nul", std::string(1, '\1'), std::nullopt},
       "Failed to deserialize database value"},
  };
  for (const auto& c : cases) {
    std::string err = errors::testing::error_text([&] { row_to_document(c.row); });
    EXPECT_EQ(err, c.error);
  }
  auto ok = row_to_document({id16, eight(7), id16, "null", std::string(1, '\1'), eight(3)});
  EXPECT_FALSE(ok.value.has_value());
  EXPECT_EQ(ok.prev_ts, Timestamp::from_u64(3));
  EXPECT_EQ(
      errors::testing::error_text([&] {
        parse_row({std::string(15, 'x'), "", "", std::nullopt, eight(1), std::string(1, '\0')});
      }),
      "index_id wrong size");
}

class ReaderTest : public StoreTest {
 protected:
  std::shared_ptr<PostgresReader> reader() {
    IndexScanTarget target{pool_, SchemaName::make("public"), PgInstanceName::make(""), false};
    return std::make_shared<PostgresReader>(target, common::persistence::PersistenceVersion::V5);
  }
  std::shared_ptr<common::persistence::RetentionValidator> noop() {
    return std::make_shared<common::persistence::NoopRetentionValidator>();
  }
};

TEST_F(ReaderTest, PreviousRevisionsInBatchesOfEight) {
  PostgresWriter w(acquire(), true);
  std::vector<DocumentLogEntry> docs;
  for (uint8_t d = 1; d <= 9; ++d) {
    docs.push_back(live(d, 10, std::nullopt, 1));
    docs.push_back(live(d, 20, 10, 2));
  }
  DocumentLogEntry tomb{Timestamp::from_u64(30), docs[0].id, std::nullopt, Timestamp::from_u64(20)};
  docs.push_back(tomb);
  write(w, docs, {}, ConflictStrategy::Error);
  auto r = reader();
  for (size_t n : {size_t{7}, size_t{8}, size_t{9}}) {
    std::set<common::persistence::PrevRevisionKey> ids;
    for (size_t d = 0; d < n; ++d) ids.emplace(docs[2 * d].id, Timestamp::from_u64(25));
    auto found = run(r->previous_revisions(ids, noop()));
    ASSERT_EQ(found.size(), n);
    for (const auto& [key, entry] : found) EXPECT_EQ(entry.ts, Timestamp::from_u64(20));
  }
  // Only revision at the timestamp: nothing before it. After the deletion: the deletion.
  std::set<common::persistence::PrevRevisionKey> edge = {{docs[0].id, Timestamp::from_u64(10)},
                                                         {docs[0].id, Timestamp::from_u64(35)}};
  auto found = run(r->previous_revisions(edge, noop()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found.begin()->second.value.has_value());

  std::set<common::persistence::DocumentPrevTsQuery> queries;
  for (size_t d = 0; d < 9; ++d) {
    queries.insert({docs[2 * d].id, Timestamp::from_u64(20), Timestamp::from_u64(10)});
  }
  queries.insert({docs[0].id, Timestamp::from_u64(99), Timestamp::from_u64(98)});  // gone
  auto exact = run(r->previous_revisions_of_documents(queries, noop()));
  ASSERT_EQ(exact.size(), 9u);
  for (const auto& [q, entry] : exact) {
    EXPECT_EQ(q.prev_ts, Timestamp::from_u64(10));
    EXPECT_EQ(entry.ts, Timestamp::from_u64(10));
  }
  EXPECT_NE(previous_revisions_statement(true, false, true).find("instance_name = $25"),
            std::string::npos);
  EXPECT_NE(previous_revisions_statement(true, true, true).find("instance_name = $33"),
            std::string::npos);
}

TEST_F(ReaderTest, GlobalsAndMaxTs) {
  auto r = reader();
  using common::persistence::PersistenceGlobalKey;
  EXPECT_FALSE(
      run(r->get_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp)).has_value());
  EXPECT_FALSE(run(r->max_ts()).has_value());
  admin(
      "INSERT INTO persistence_globals VALUES ('max_repeatable_ts', '42'), ('table_summary_v2', "
      "'nope{')");
  auto v = run(r->get_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(run(r->max_ts()), Timestamp::from_u64(42));
  std::string err;
  try {
    run(r->get_persistence_global(PersistenceGlobalKey::TableSummary));
  } catch (const errors::Error& e) {
    err = e.display();
  }
  EXPECT_EQ(err, "Invalid JSON at persistence key TableSummary");

  PostgresWriter w(acquire(), true);
  auto doc = live(1, 50, std::nullopt, 1);
  write(w, {doc}, {}, ConflictStrategy::Error);
  EXPECT_EQ(run(r->max_ts()), Timestamp::from_u64(50));
}

}  // namespace store_test
}  // namespace
}  // namespace quorva::postgres
