// Bulk import by binary COPY, the keys built after a load, and the table size statistics, through
// `PostgresPersistence` against the real Postgres test cluster.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/document/tests/test_util.h"
#include "postgres/bulk_import.h"
#include "postgres/postgres_persistence.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres {
namespace {
namespace import_test {

namespace cp = ::quorva::common::persistence;
using cp::DocumentLogEntry;
using cp::PersistenceIndexEntry;
using runtime::Future;
using sync_types::Timestamp;

DocumentLogEntry live(uint8_t fill, uint64_t ts, std::optional<uint64_t> prev) {
  auto id = common::document::testing::make_id(7, fill);
  DocumentLogEntry e{Timestamp::from_u64(ts), id.internal_document_id(), std::nullopt,
                     std::nullopt};
  e.value = common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(1000.0),
      common::document::testing::O({{"n", common::document::testing::S("v")}}));
  if (prev) e.prev_ts = Timestamp::from_u64(*prev);
  return e;
}

PersistenceIndexEntry index_row(uint8_t key, size_t key_len, uint64_t ts,
                                std::optional<value::InternalDocumentId> doc) {
  PersistenceIndexEntry e;
  e.ts = Timestamp::from_u64(ts);
  std::array<uint8_t, 16> id{};
  id.fill(0x33);
  e.index_id = common::types::IndexId(value::InternalId(id));
  e.key = common::index::IndexKeyBytes(std::vector<uint8_t>(key_len, key));
  e.value = doc;
  return e;
}

template <typename T>
cp::BoxStream<std::vector<T>> batches(std::vector<std::vector<T>> list) {
  return cp::stream_from_vector(std::move(list));
}

class ImportTest : public testing::DatabaseTest {
 protected:
  void prepare() override { config_.set("target_session_attrs", "read-write"); }
  void release() override { store_.reset(); }
  void open(bool multitenant = false) {
    auto [tx, rx] = runtime::oneshot<errors::Error>();
    receivers_.push_back(std::move(rx));
    PostgresOptions o{.schema = std::nullopt, .instance_name = PgInstanceName::make("my-app")};
    o.multitenant = multitenant;
    o.skip_index_creation = true;
    store_ = run(PostgresPersistence::with_pool(pool_, std::move(o),
                                                runtime::ShutdownSignal(std::move(tx))));
  }
  IndexScanTarget target() const {
    return IndexScanTarget{pool_, store_->schema(), PgInstanceName::make("my-app"),
                           store_->multitenant()};
  }
  uint64_t imported(const std::string& table) {
    return IMPORT_BATCH_ROWS->with_label_values({table})->value.get();
  }

  std::shared_ptr<PostgresPersistence> store_;
  std::vector<runtime::OneShotReceiver<errors::Error>> receivers_;
};

TEST_F(ImportTest, CopiedRowsReadBackOnceTheKeysAreBuilt) {
  open();
  const uint64_t docs_before = imported("documents");
  const uint64_t indexes_before = imported("indexes");
  auto a = live(1, 10, std::nullopt);
  auto b = live(2, 11, std::nullopt);
  DocumentLogEntry tomb{Timestamp::from_u64(20), a.id, std::nullopt, Timestamp::from_u64(10)};
  run(store_->import_documents_batch(batches<DocumentLogEntry>({{a, b}, {}, {tomb}})));
  EXPECT_EQ(imported("documents"), docs_before + 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "3");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE prev_ts IS NULL"), "2");
  EXPECT_EQ(scalar("SELECT convert_from(json_value, 'UTF8') || deleted::TEXT FROM documents "
                   "WHERE ts = 20"),
            "nulltrue");

  // Keys of 4, 2500 and 2501 bytes: only the longest one is split.
  run(store_->import_indexes_batch(batches<PersistenceIndexEntry>(
      {{index_row(1, 4, 10, a.id), index_row(2, 2500, 11, b.id)},
       {index_row(3, 2501, 11, b.id), index_row(1, 4, 20, std::nullopt)}})));
  EXPECT_EQ(imported("indexes"), indexes_before + 4);
  EXPECT_EQ(scalar("SELECT string_agg(length(key_prefix) || ':' || coalesce(length(key_suffix)::"
                   "TEXT, 'NULL'), ',' ORDER BY length(key_prefix), length(key_suffix)) FROM "
                   "indexes"),
            "4:NULL,4:NULL,2500:1,2500:NULL");
  EXPECT_EQ(scalar("SELECT count(*) FROM indexes WHERE deleted AND table_id IS NULL AND "
                   "document_id IS NULL"),
            "1");

  run(store_->finish_loading());
  auto reader = store_->reader();
  auto noop = std::make_shared<cp::NoopRetentionValidator>();
  auto log = run(cp::collect(
      *reader->load_documents(cp::TimestampRange::all(), common::interval::Order::Asc, 10, noop)));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].value->value(), a.value->value());
  EXPECT_FALSE(log[2].value.has_value());
  EXPECT_EQ(log[2].prev_ts, Timestamp::from_u64(10));
  auto index = run(cp::collect(*reader->index_scan(
      index_row(0, 1, 0, std::nullopt).index_id, a.id.table(), Timestamp::from_u64(30),
      common::interval::Interval::all(), common::interval::Order::Asc, 10, noop)));
  // The key of `a` was removed at 20; the two long keys point at `b`.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].first.bytes().size(), 2500u);
  EXPECT_EQ(index[1].first.bytes().size(), 2501u);
}

TEST_F(ImportTest, EmptyInputAndCopiesFinishedBeforeAFailure) {
  open();
  run(store_->import_documents_batch(batches<DocumentLogEntry>({})));
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "0");

  // Input that fails after two batches of three rows: with copies of at least four rows the
  // first copy (six rows) was finished and stays; with larger copies nothing does.
  auto failing = [](uint8_t first) {
    auto step = std::make_shared<int>(0);
    return cp::stream_from_fn<std::vector<DocumentLogEntry>>(
        [step, first]() -> Future<std::optional<std::vector<DocumentLogEntry>>> {
          int n = (*step)++;
          if (n == 2) throw errors::Error("the input broke");
          std::vector<DocumentLogEntry> batch;
          for (uint8_t i = 0; i < 3; ++i) {
            batch.push_back(live(static_cast<uint8_t>(first + 3 * n + i), 10, std::nullopt));
          }
          co_return batch;
        });
  };
  const auto poisoned_before = POISONED_CONNECTIONS->value().get();
  EXPECT_EQ(error_of(import_documents(target(), failing(10), 100)), "the input broke");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "0");
  EXPECT_EQ(error_of(import_documents(target(), failing(20), 4)), "the input broke");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "6");
  // The failed copies were ended, so their connection went back to the pool.
  EXPECT_EQ(POISONED_CONNECTIONS->value().get(), poisoned_before);
  EXPECT_GE(pool_->idle_count(), 1u);
  // Rows past the threshold start a new copy on the same connection.
  std::vector<std::vector<DocumentLogEntry>> three;
  for (uint8_t n = 0; n < 3; ++n) three.push_back({live(static_cast<uint8_t>(40 + n), 10, {})});
  run(import_documents(target(), batches(std::move(three)), 1));
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), "9");
}

TEST_F(ImportTest, MultitenantRowsCarryTheInstanceName) {
  open(true);
  run(store_->import_documents_batch(batches<DocumentLogEntry>({{live(1, 10, std::nullopt)}})));
  run(store_->import_indexes_batch(
      batches<PersistenceIndexEntry>({{index_row(1, 4, 10, live(1, 10, {}).id)}})));
  EXPECT_EQ(scalar("SELECT string_agg(DISTINCT instance_name, ',') FROM documents"), "my-app");
  EXPECT_EQ(scalar("SELECT string_agg(DISTINCT instance_name, ',') FROM indexes"), "my-app");
  run(store_->finish_loading());
  EXPECT_TRUE(run(store_->has_index_entries()));
}

TEST_F(ImportTest, TableSizeStatsOfTheFiveTables) {
  open();
  // About 3 MB of rows: the data goes to the server in several pieces.
  std::vector<DocumentLogEntry> docs;
  for (uint64_t ts = 1; ts <= 6000; ++ts) {
    auto id = common::document::testing::make_id(7, static_cast<uint8_t>(ts % 50));
    docs.push_back(
        DocumentLogEntry{Timestamp::from_u64(ts), id.internal_document_id(),
                         common::document::ResolvedDocument::make(
                             id, common::document::CreationTime::try_from(1000.0),
                             common::document::testing::O(
                                 {{"text", common::document::testing::S(std::string(400, 'x'))}})),
                         std::nullopt});
  }
  run(store_->import_documents_batch(batches<DocumentLogEntry>({docs})));
  run(store_->finish_loading());
  testing::admin_exec(testing::conninfo(config_), "ANALYZE documents");
  auto stats = run(store_->reader()->table_size_stats());
  std::vector<std::string> names;
  for (const auto& s : stats) names.push_back(s.table_name);
  EXPECT_EQ(names, (std::vector<std::string>{"documents", "indexes", "leases", "read_only",
                                             "persistence_globals"}));
  EXPECT_EQ(stats[0].row_count, std::optional<uint64_t>(6000));
  // Never analysed: the server has no estimate, so there is no count (not a count of 0).
  EXPECT_EQ(stats[3].row_count, std::nullopt);
  EXPECT_GT(stats[0].data_bytes, 0u);
  EXPECT_GT(stats[0].index_bytes, 0u);  // the keys built after the load
}

}  // namespace import_test
}  // namespace
}  // namespace quorva::postgres
