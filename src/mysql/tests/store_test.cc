// The MySQL persistence on the MariaDB test server: opening, the lease, writes, index scans,
// document-log reads, globals and retention deletes, in both layouts and both protocols.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/document/tests/test_util.h"
#include "common/errors/database_errors.h"
#include "common/runtime/join_set.h"
#include "mysql/testing/test_server.h"

namespace quorva::mysql {
namespace {
namespace store_test {

namespace cp = common::persistence;
namespace t = common::document::testing;
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::Order;
using common::interval::StartIncluded;
using cp::ConflictStrategy;
using cp::DocumentLogEntry;
using cp::PersistenceIndexEntry;
using sync_types::Timestamp;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

std::string repeat_hex(std::string_view byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte;
  return out;
}

DocumentLogEntry live(uint8_t fill, uint64_t at, std::optional<uint64_t> prev, int64_t payload,
                      uint8_t tablet = 0xA0) {
  auto id = t::make_id(7, fill, tablet);
  DocumentLogEntry e{ts(at), id.internal_document_id(), std::nullopt, std::nullopt};
  e.value =
      common::document::ResolvedDocument::make(id, common::document::CreationTime::try_from(1000.0),
                                               t::O({{"n", t::S("v" + std::to_string(payload))}}));
  if (prev) e.prev_ts = ts(*prev);
  return e;
}

DocumentLogEntry tombstone(const DocumentLogEntry& of, uint64_t at) {
  return DocumentLogEntry{ts(at), of.id, std::nullopt, of.ts};
}

common::types::IndexId index_id() {
  std::array<uint8_t, 16> id{};
  id.fill(0x33);
  return common::types::IndexId(value::InternalId(id));
}

std::vector<uint8_t> key(uint8_t b, size_t len = 4) { return std::vector<uint8_t>(len, b); }

PersistenceIndexEntry index_row(std::vector<uint8_t> k, uint64_t at,
                                std::optional<value::InternalDocumentId> doc) {
  PersistenceIndexEntry e;
  e.ts = ts(at);
  e.index_id = index_id();
  e.key = common::index::IndexKeyBytes(std::move(k));
  e.value = doc;
  return e;
}

Interval range(std::vector<uint8_t> start, std::optional<std::vector<uint8_t>> end) {
  return Interval(StartIncluded(BinaryKey(std::move(start))),
                  end ? End::excluded(BinaryKey(std::move(*end))) : End::unbounded());
}

cp::RetentionValidatorPtr noop() { return std::make_shared<cp::NoopRetentionValidator>(); }

struct Mode {
  bool prepared;
  bool multitenant;
};

class StoreTest : public testing::ServerTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().prepared) pool_ = make_pool(true);
  }
  MySqlOptions options(std::string instance = "app") const {
    return MySqlOptions{.instance_name = std::move(instance),
                        .multitenant = GetParam().multitenant,
                        .allow_read_only = false,
                        .version = cp::PersistenceVersion::V5};
  }
  // Opens with a shutdown signal whose first error lands in `signalled_`.
  std::shared_ptr<v5::Persistence> open(MySqlOptions o) {
    auto [tx, rx] = runtime::oneshot<errors::Error>();
    receivers_.push_back(std::move(rx));
    return run(
        v5::Persistence::open(pool_, db_, std::move(o), runtime::ShutdownSignal(std::move(tx))));
  }
  std::shared_ptr<v5::Persistence> open() { return open(options()); }
  std::string open_error(MySqlOptions o, std::string db = {}) {
    return error_of(v5::Persistence::open(pool_, db.empty() ? db_ : db, std::move(o),
                                          runtime::ShutdownSignal::empty()));
  }
  void write(cp::Persistence& p, std::vector<DocumentLogEntry> docs,
             std::vector<PersistenceIndexEntry> idx,
             ConflictStrategy mode = ConflictStrategy::Error) {
    run(p.write(docs, idx, mode));
  }
  std::string write_error(cp::Persistence& p, std::vector<DocumentLogEntry> docs,
                          std::vector<PersistenceIndexEntry> idx,
                          ConflictStrategy mode = ConflictStrategy::Error) {
    return error_of(p.write(docs, idx, mode));
  }
  template <typename T>
  std::vector<T> all(cp::BoxStream<T> s) {
    return run(cp::collect(*s));
  }
  std::vector<uint64_t> log_ts(cp::PersistenceReader& r, Order order, uint32_t page,
                               cp::TimestampRange rg = cp::TimestampRange::all()) {
    std::vector<uint64_t> out;
    for (auto& e : all(r.load_documents(rg, order, page, noop()))) out.push_back(e.ts.nanos());
    return out;
  }
  std::vector<std::vector<uint8_t>> scan_keys(cp::PersistenceReader& r, Interval i, Order order,
                                              uint64_t read_ts, size_t hint = 100) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& [k, doc] : all(r.index_scan(index_id(), t::make_id().tablet_id, ts(read_ts), i,
                                           order, hint, noop()))) {
      out.push_back(k.bytes());
    }
    return out;
  }
  std::string count(std::string_view tbl) { return scalar("SELECT COUNT(*) FROM " + table(tbl)); }

  std::vector<runtime::OneShotReceiver<errors::Error>> receivers_;
};

TEST_P(StoreTest, OpeningCreatesTablesAndTakesTheLease) {
  auto p = open();
  EXPECT_TRUE(p->is_fresh());
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" + db_ + "'"),
      "5");
  EXPECT_EQ(count("leases"), "1");
  const std::string first_ts = scalar("SELECT ts FROM " + table("leases"));
  EXPECT_EQ(first_ts, std::to_string(p->lease()->ts()));

  // Writing makes it not fresh; opening again creates nothing and takes the lease later.
  auto a = live(1, 10, std::nullopt, 1);
  write(*p, {a}, {});
  EXPECT_FALSE(p->is_fresh());
  auto second = open();
  EXPECT_FALSE(second->is_fresh());
  EXPECT_GT(second->lease()->ts(), p->lease()->ts());
  EXPECT_EQ(count("leases"), "1");

  // The first process's next write finds the lease gone: shutdown, lease lost, nothing stored.
  EXPECT_EQ(write_error(*p, {live(2, 20, std::nullopt, 2)}, {index_row(key(1), 20, a.id)}),
            "Your request couldn't be completed. Try again later.: Lease Lost");
  EXPECT_EQ(count("documents"), "1");
  EXPECT_EQ(count("indexes"), "0");
  auto signalled = run(receivers_[0].recv());
  ASSERT_TRUE(signalled);
  EXPECT_TRUE(signalled->is<errors::LeaseLostError>());
  // The newer process writes on.
  write(*second, {live(2, 20, std::nullopt, 2)}, {});
  EXPECT_EQ(count("documents"), "2");
}

TEST_P(StoreTest, OpeningRefusals) {
  // Five tables of any kind count as initialised: nothing is created.
  for (int i = 0; i < 5; ++i)
    admin("CREATE TABLE " + table("other" + std::to_string(i)) + " (x INT)");
  EXPECT_NE(open_error(options()).find("doesn't exist"), std::string::npos);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" + db_ + "'"),
      "5");
  for (int i = 0; i < 5; ++i) admin("DROP TABLE " + table("other" + std::to_string(i)));

  open();
  const bool mt = GetParam().multitenant;
  admin("INSERT INTO " + table("read_only") + (mt ? " VALUES ('other')" : " VALUES (1)"));
  if (mt) {
    EXPECT_EQ(open_error(options()), "<no error>");  // another instance's marker
    admin("INSERT INTO " + table("read_only") + " VALUES ('app')");
  }
  EXPECT_EQ(open_error(options()), "persistence is read-only, data migration in progress");
  auto o = options();
  o.allow_read_only = true;
  EXPECT_EQ(open_error(o), "<no error>");

  o = options();
  o.version = cp::PersistenceVersion::V6;
  EXPECT_EQ(open_error(o), "V5 persistence cannot open a non-V5 database");
  EXPECT_EQ(error_of(connect_persistence(pool_, db_, o, runtime::ShutdownSignal::empty())),
            "MySQL V6 persistence is not implemented");
  EXPECT_EQ(open_error(options(), std::string(65, 'd')),
            "invalid MySQL database name: longer than 64 characters");
  EXPECT_EQ(open_error(options(), std::string("a\0b", 3)),
            "invalid MySQL database name: contains NUL");
  EXPECT_EQ(open_error(options(std::string(65, 'i'))),
            "invalid MySQL instance name: longer than 64 characters");
}

TEST_P(StoreTest, BacktickInTheDatabaseNameStaysInsideTheName) {
  const std::string odd = db_ + "`x";
  admin("CREATE DATABASE `" + db_ + "``x`");
  auto p = run(v5::Persistence::open(pool_, odd, options(), runtime::ShutdownSignal::empty()));
  write(*p, {live(1, 10, std::nullopt, 1)}, {});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `" + db_ + "``x`.documents"), "1");
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" + db_ + "'"),
      "0");
  admin("DROP DATABASE `" + db_ + "``x`");
}

TEST_P(StoreTest, WritesUnderBothConflictRulesAndBadBatches) {
  auto p = open();
  auto a = live(1, 10, std::nullopt, 1);
  write(*p, {a, tombstone(a, 11)},
        {index_row(key(9), 10, a.id), index_row(key(9), 11, std::nullopt)});
  EXPECT_EQ(scalar("SELECT LENGTH(json_value) FROM " + table("documents") + " WHERE ts = 11"), "0");
  EXPECT_EQ(scalar("SELECT CONCAT(deleted, COALESCE(HEX(table_id), 'NULL')) FROM " +
                   table("indexes") + " WHERE ts = 11"),
            "1NULL");

  // Under Error an existing key fails the whole write: the new row beside it is not kept.
  std::string err =
      write_error(*p, {live(2, 12, std::nullopt, 3), live(1, 10, std::nullopt, 2)}, {});
  EXPECT_NE(err.find("ERROR 1062 (23000)"), std::string::npos) << err;
  EXPECT_EQ(count("documents"), "2");
  // Under Overwrite the row is replaced.
  write(*p, {live(1, 10, 5, 4)}, {index_row(key(9), 11, a.id)}, ConflictStrategy::Overwrite);
  EXPECT_EQ(scalar("SELECT prev_ts FROM " + table("documents") + " WHERE ts = 10"), "5");
  EXPECT_EQ(scalar("SELECT deleted FROM " + table("indexes") + " WHERE ts = 11"), "0");

  // Refused before anything is written.
  std::vector<DocumentLogEntry> many(56001, tombstone(a, 99));
  EXPECT_EQ(write_error(*p, many, {}),
            "Condition failed: `documents.len() <= super::documents::MAX_INSERT_SIZE` (56001 vs "
            "56000)");
  auto mismatched = live(3, 30, std::nullopt, 1);
  mismatched.id = live(4, 30, std::nullopt, 1).id;
  EXPECT_TRUE(write_error(*p, {live(5, 30, std::nullopt, 1), mismatched}, {})
                  .starts_with("Condition failed: `update.id == doc.id_with_table_id()`"));
  EXPECT_EQ(count("documents"), "2");
  // An empty write still runs (and commits) the lease transaction.
  write(*p, {}, {});

  // A failed write leaves no lock on the lease row: a newer process takes the lease at once.
  EXPECT_NE(write_error(*p, {live(1, 10, std::nullopt, 2)}, {}), "<no error>");
  const auto before = std::chrono::steady_clock::now();
  auto newer = open();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_GT(newer->lease()->ts(), p->lease()->ts());
}

TEST_P(StoreTest, DocumentLogReads) {
  auto p = open();
  // Two revisions at one ts in different tables, a later revision, a deletion.
  auto a = live(1, 10, std::nullopt, 1, 0xA0);
  auto b = live(2, 10, std::nullopt, 2, 0xB0);
  auto a2 = live(1, 20, 10, 3, 0xA0);
  auto del = tombstone(b, 30);
  write(*p, {a, b, a2, del}, {});
  auto r = p->reader();
  for (uint32_t page : {1u, 2u, 4u, 100u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(log_ts(*r, Order::Asc, page), (std::vector<uint64_t>{10, 10, 20, 30}));
    EXPECT_EQ(log_ts(*r, Order::Desc, page), (std::vector<uint64_t>{30, 20, 10, 10}));
  }
  auto asc = all(r->load_documents(cp::TimestampRange::all(), Order::Asc, 1, noop()));
  EXPECT_EQ(asc[0].id, a.id);  // (ts, table_id, id) order
  EXPECT_FALSE(asc[3].value);
  EXPECT_EQ(*asc[2].value, *a2.value);
  EXPECT_EQ(log_ts(*r, Order::Asc, 3, cp::TimestampRange::inclusive(ts(10), ts(20))),
            (std::vector<uint64_t>{10, 10, 20}));
  EXPECT_EQ(all(r->load_documents_from_table(b.id.table(), cp::TimestampRange::all(), Order::Asc, 5,
                                             noop()))
                .size(),
            2u);
  EXPECT_EQ(
      error_of(cp::collect(*r->load_documents(cp::TimestampRange::all(), Order::Asc, 0, noop()))),
      "Condition failed: `page_size > 0` (0 vs 0)");

  auto pairs =
      all(r->load_revision_pairs(std::nullopt, cp::TimestampRange::all(), Order::Asc, 2, noop()));
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_FALSE(pairs[0].prev_rev);
  ASSERT_TRUE(pairs[2].prev_rev);
  EXPECT_EQ(*pairs[2].prev_rev->document, *a.value);

  // Previous revisions: strictly before, and exactly at.
  auto prev = run(r->previous_revisions({{a.id, ts(20)}, {a.id, ts(10)}, {b.id, ts(31)}}, noop()));
  ASSERT_EQ(prev.size(), 2u);
  EXPECT_EQ(prev.at({a.id, ts(20)}).ts, ts(10));
  EXPECT_FALSE(prev.at({b.id, ts(31)}).value);
  auto exact = run(r->previous_revisions_of_documents(
      {{a.id, ts(20), ts(10)}, {a.id, ts(21), ts(10)}, {b.id, ts(30), ts(11)}}, noop()));
  EXPECT_EQ(exact.size(), 2u);
  EXPECT_TRUE(run(r->previous_revisions({}, noop())).empty());

  // Globals and max_ts.
  EXPECT_EQ(run(r->max_ts()), ts(30));
  EXPECT_FALSE(run(r->get_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp)));
  run(p->write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                  json::Value(uint64_t{150})));
  EXPECT_EQ(run(r->max_ts()), ts(150));
  run(p->write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                  json::Value(uint64_t{25})));
  EXPECT_EQ(run(r->max_ts()), ts(30));
  auto stats = run(r->table_size_stats());
  EXPECT_GE(stats.size(), 5u);
}

TEST_P(StoreTest, IndexScans) {
  auto p = open();
  auto d1 = live(1, 5, std::nullopt, 1);
  auto d2 = live(2, 5, std::nullopt, 2);
  auto d3 = live(3, 5, std::nullopt, 3);
  // Long keys that share their first 2500 bytes sort by digest in the table.
  std::vector<uint8_t> long_a = key(7, 2500), long_b = key(7, 2500), long_c = key(7, 2500);
  long_a.push_back(1);
  long_b.push_back(2);
  long_c.push_back(3);
  write(*p, {d1, d2, d3},
        {index_row(key(1), 5, d1.id), index_row(key(2), 5, d2.id), index_row(key(3), 5, d3.id),
         index_row(key(3), 8, std::nullopt),  // deleted at 8
         index_row(long_c, 5, d3.id), index_row(long_a, 5, d1.id), index_row(long_b, 5, d2.id)});
  auto r = p->reader();
  const auto everything = Interval::all();
  for (size_t hint : {size_t{0}, size_t{1}, size_t{2}, size_t{100}}) {
    SCOPED_TRACE(hint);
    EXPECT_EQ(scan_keys(*r, everything, Order::Asc, 7, hint),
              (std::vector<std::vector<uint8_t>>{key(1), key(2), key(3), long_a, long_b, long_c}));
    EXPECT_EQ(scan_keys(*r, everything, Order::Desc, 9, hint),
              (std::vector<std::vector<uint8_t>>{long_c, long_b, long_a, key(2), key(1)}));
  }
  // Revisions after the read timestamp are invisible; bounds and long-key bounds.
  EXPECT_TRUE(scan_keys(*r, everything, Order::Asc, 4).empty());
  EXPECT_EQ(scan_keys(*r, range(key(2), key(3)), Order::Asc, 9),
            (std::vector<std::vector<uint8_t>>{key(2)}));
  EXPECT_EQ(scan_keys(*r, range(long_b, std::nullopt), Order::Asc, 9),
            (std::vector<std::vector<uint8_t>>{long_b, long_c}));
  EXPECT_EQ(scan_keys(*r, range(key(2), long_b), Order::Desc, 9),
            (std::vector<std::vector<uint8_t>>{long_a, key(2)}));
  // Single keys: the point read, and the range read for a long key.
  EXPECT_EQ(scan_keys(*r, Interval::singleton(BinaryKey(key(2))), Order::Asc, 9),
            (std::vector<std::vector<uint8_t>>{key(2)}));
  EXPECT_TRUE(scan_keys(*r, Interval::singleton(BinaryKey(key(3))), Order::Asc, 9).empty());
  EXPECT_EQ(scan_keys(*r, Interval::singleton(BinaryKey(key(3))), Order::Asc, 7).size(), 1u);
  EXPECT_EQ(scan_keys(*r, Interval::singleton(BinaryKey(long_b)), Order::Asc, 9),
            (std::vector<std::vector<uint8_t>>{long_b}));
  // A document of another tablet than asked for.
  EXPECT_TRUE(error_of(cp::collect(*r->index_scan(index_id(), value::TabletId{}, ts(9), everything,
                                                  Order::Asc, 10, noop())))
                  .starts_with("Condition failed: `document.id().tablet_id == tablet_id`"));
  // An index row whose document row is gone.
  admin("DELETE FROM " + table("documents") + " WHERE id = UNHEX('" + repeat_hex("02", 16) + "')");
  EXPECT_TRUE(error_of(cp::collect(*r->index_scan(index_id(), t::make_id().tablet_id, ts(9),
                                                  everything, Order::Asc, 10, noop())))
                  .starts_with("Dangling index reference for"));
}

TEST_P(StoreTest, RetentionDeletes) {
  auto p = open();
  EXPECT_FALSE(run(p->has_index_entries()));
  std::vector<DocumentLogEntry> docs;
  for (uint8_t i = 0; i < 10; ++i) docs.push_back(live(i, 10, std::nullopt, i, 0xC0));
  auto a = live(50, 10, std::nullopt, 1);
  auto a2 = live(50, 20, 10, 2);
  docs.push_back(a);
  docs.push_back(a2);
  write(*p, docs,
        {index_row(key(1), 5, a.id), index_row(key(1), 9, a.id), index_row(key(1), 12, a.id),
         index_row(key(2), 5, a.id)});
  EXPECT_TRUE(run(p->has_index_entries()));

  // One key at 5 and 9: one predicate at 9; rows of the key up to 9 go.
  auto entry = [](std::vector<uint8_t> k, uint64_t at) {
    return common::index::IndexEntry::from_key(
        index_id(), common::index::IndexKeyBytes(std::move(k)), ts(at), false);
  };
  EXPECT_EQ(run(p->delete_index_rows({entry(key(1), 5), entry(key(1), 9)})), 2u);
  EXPECT_EQ(count("indexes"), "2");
  EXPECT_EQ(run(p->delete_index_rows({})), 0u);

  EXPECT_EQ(run(p->delete_({{ts(10), a.id}, {ts(20), a.id}})), 2u);
  const value::TabletId tablet = docs[0].id.table();
  std::vector<size_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(run(p->delete_tablet_documents(tablet, 4)));
  EXPECT_EQ(got, (std::vector<size_t>{4, 4, 2, 0}));
  EXPECT_EQ(count("documents"), "0");
}

TEST_P(StoreTest, DeploymentsSharingTheTablesDoNotSeeEachOther) {
  if (!GetParam().multitenant) GTEST_SKIP() << "multitenant layout only";
  auto one = open(options("one"));
  auto two = open(options("two"));
  auto a = live(1, 10, std::nullopt, 1);
  write(*one, {a}, {index_row(key(1), 10, a.id)});
  run(one->write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                    json::Value(uint64_t{99})));
  auto r2 = two->reader();
  EXPECT_TRUE(log_ts(*r2, Order::Asc, 10).empty());
  EXPECT_TRUE(scan_keys(*r2, Interval::all(), Order::Asc, 20).empty());
  EXPECT_FALSE(run(r2->get_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp)));
  EXPECT_FALSE(run(two->has_index_entries()));
  EXPECT_EQ(run(two->delete_({{ts(10), a.id}})), 0u);
  // The same rows in the other deployment do not collide; each has its own lease.
  write(*two, {a}, {index_row(key(1), 10, a.id)});
  EXPECT_EQ(count("documents"), "2");
  EXPECT_EQ(count("leases"), "2");
  write(*one, {live(2, 11, std::nullopt, 1)}, {});
}

TEST_P(StoreTest, LongReadsGiveTheWorkersOtherTasksATurn) {
  auto p = open();
  // 600 revisions of one document, read in one page: every row is in memory once the first is.
  std::vector<DocumentLogEntry> docs;
  for (uint64_t at = 1; at <= 600; ++at)
    docs.push_back(live(1, at, at > 1 ? std::optional<uint64_t>(at - 1) : std::nullopt, 1));
  write(*p, docs, {});
  auto reader = p->reader();
  // A task on the reader's worker counts its turns while the rows are handed out.
  auto read = [](runtime::Runtime& rt, cp::PersistenceReader& r) -> runtime::Future<uint64_t> {
    auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ticker = rt.spawn("test_ticker", [](auto ticks, auto stop) -> runtime::Future<void> {
      while (!stop->load()) {
        ticks->fetch_add(1);
        co_await runtime::yield_to_executor();
      }
    }(ticks, stop));
    auto s = r.load_documents(cp::TimestampRange::all(), Order::Asc, 1000, noop());
    co_await s->next();  // the page is read
    const uint64_t before = ticks->load();
    while (co_await s->next()) {
    }
    const uint64_t during = ticks->load() - before;
    stop->store(true);
    co_await ticker->join();
    co_return during;
  };
  EXPECT_GT(run(read(*rt_, *reader)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreTest,
                         ::testing::Values(Mode{false, false}, Mode{true, false}, Mode{false, true},
                                           Mode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.prepared ? "Prepared" : "Text") +
                                  (info.param.multitenant ? "Multitenant" : "Single");
                         });

}  // namespace store_test
}  // namespace
}  // namespace quorva::mysql
