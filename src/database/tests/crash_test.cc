// Killing the process that writes: a child process (this program started again) commits
// transactions as fast as it can from several writers and reports each commit to the parent once
// `commit` has returned; the parent kills it with SIGKILL at a random moment, opens the store
// again and checks that every reported commit is there with its content, its id and its commit
// timestamp, that nothing beyond one unreported commit per writer and round appeared, that each
// commit's two writes landed together, and that the store takes a new commit. Rounds repeat on
// the same store.
//
// The kill delays come from a seed printed at the start; QUORVA_CRASH_SEED replays one.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/identity/identity.h"
#include "database/bootstrap_model/index.h"
#include "database/query/mod.h"
#include "database/tests/store_process_test_util.h"
#include "errors/error_chain.h"

namespace quorva::database::testing {
namespace {
namespace crash_test {

using common::query::IndexRangeExpression;
using common::query::Order;
using common::types::MaybeValue;
using sync_types::Timestamp;
using value::QuorvaValue;
using value::ResolvedDocumentId;

// Set in the child: the store it writes.
constexpr const char* kStoreEnv = "QUORVA_CRASH_STORE";

const value::TableNamespace kGlobal = value::TableNamespace::global();
constexpr int64_t kWriters = 4;
// A child left alone stops writing after this long (the parent kills it well before).
constexpr auto kChildLifetime = std::chrono::seconds(60);
// The parent kills the child this long after its first reported commit, at most.
constexpr int kMaxKillDelayMs = 1000;
// Documents read per transaction when checking.
constexpr uint64_t kCheckPage = 1000;

common::types::IndexName by_writer() {
  return common::types::IndexName::create(value::TableName::from_str("log"), "by_writer");
}

// The text a log document carries, fixed by its writer and number: a torn or misplaced write
// shows as a mismatch.
std::string payload(int64_t writer, int64_t n) {
  std::string unit = "w" + std::to_string(writer) + "n" + std::to_string(n) + ";";
  std::string out;
  while (out.size() < 96) out += unit;
  return out;
}

value::QuorvaObject object(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}
value::QuorvaObject log_entry(int64_t writer, int64_t n) {
  return object({{"writer", QuorvaValue::int64(writer)},
                 {"n", QuorvaValue::int64(n)},
                 {"payload", QuorvaValue::string(payload(writer, n))}});
}
value::QuorvaObject head(int64_t writer, int64_t last) {
  return object({{"writer", QuorvaValue::int64(writer)}, {"last", QuorvaValue::int64(last)}});
}
std::string text_field(const common::document::ResolvedDocument& doc, std::string_view name) {
  const QuorvaValue* v = doc.value().get(name);
  return v != nullptr && v->as_string() != nullptr ? v->as_string()->to_string() : "<none>";
}

runtime::Future<std::vector<std::pair<common::document::ResolvedDocument, Timestamp>>> run_query(
    Transaction& tx, common::query::Query q) {
  query::ResolvedQuery rq = query::ResolvedQuery::new_bounded(
      tx, kGlobal, std::move(q), query::QueryPaging::unpaged(), std::nullopt,
      bootstrap_model::TableFilter::ExcludePrivateSystemTables);
  std::vector<std::pair<common::document::ResolvedDocument, Timestamp>> out;
  while (true) {
    auto next = co_await rq.next_with_ts(tx, std::nullopt);
    if (!next.has_value()) co_return out;
    std::optional<Timestamp> ts = next->second.committed_ts();
    if (!ts.has_value()) throw errors::Error("a pending write in a read-only transaction");
    out.emplace_back(std::move(next->first), *ts);
  }
}

// The log (with its index, made before any document exists), one head per writer holding the
// number of its newest log document (-1: none), and the parent's own reopen markers.
runtime::Future<void> create_tables(Database db) {
  Transaction tx = co_await db.begin_system();
  std::vector<value::FieldPath> fields{value::FieldPath::from_str("writer"),
                                       value::FieldPath::from_str("n")};
  common::bootstrap_model::DeveloperIndexMetadata index{
      by_writer(), bootstrap_model::enabled_database_index_config(
                       common::types::IndexedFields::try_from(std::move(fields)))};
  co_await bootstrap_model::IndexModel(tx).add_application_index(kGlobal, std::move(index));
  const char* index_source = "create_log";
  co_await db.commit_with_write_source(std::move(tx), index_source);
  co_await create_table(db, "heads");
  co_await create_table(db, "reopens");
  Transaction heads = co_await db.begin_system();
  for (int64_t w = 0; w < kWriters; ++w) {
    value::QuorvaObject h = head(w, -1);
    co_await insert_doc(heads, "heads", std::move(h));
  }
  const char* heads_source = "create_heads";
  co_await db.commit_with_write_source(std::move(heads), heads_source);
}

// ---- the child ------------------------------------------------------------------------------

// One writer: each transaction appends the next log document and moves the head to it. Reports
// "ack <writer> <n> <commit ts> <id>" after each commit.
runtime::Future<void> write_until(Database db, ResolvedDocumentId head_id, int64_t writer,
                                  std::chrono::steady_clock::time_point stop_at) {
  while (std::chrono::steady_clock::now() < stop_at) {
    Transaction tx = co_await db.begin_system();
    auto current = co_await tx.get(head_id);
    if (!current.has_value()) throw errors::Error("the head document is gone");
    const int64_t n = int_field(*current, "last") + 1;
    value::QuorvaObject entry = log_entry(writer, n);
    ResolvedDocumentId id = co_await insert_doc(tx, "log", std::move(entry));
    value::QuorvaObject moved = head(writer, n);
    co_await tx.replace_inner(head_id, std::move(moved));
    std::optional<Timestamp> ts;
    try {
      const char* source = "append";
      ts = co_await db.commit_with_write_source(std::move(tx), source);
    } catch (const errors::Error& e) {
      if (!errors::is_occ(e)) throw;
    }
    if (ts.has_value()) {
      report("ack " + std::to_string(writer) + " " + std::to_string(n) + " " +
             std::to_string(ts->nanos()) + " " + id.display());
    }
  }
}

class CrashWriter : public ::testing::Test {
 public:
  void TestBody() override {
    OpenDatabase od = open_database(StoreLocation::decode(std::getenv(kStoreEnv)));
    Database db = *od.db;
    Transaction tx = od.run(db.begin_system());
    auto heads = od.run(run_query(tx, common::query::Query::full_table_scan(
                                          value::TableName::from_str("heads"), Order::Asc)));
    ASSERT_EQ(heads.size(), static_cast<size_t>(kWriters));
    const auto stop_at = std::chrono::steady_clock::now() + kChildLifetime;
    std::vector<std::unique_ptr<runtime::SpawnHandle>> writers;
    for (const auto& [doc, ts] : heads) {
      writers.push_back(
          od.rt->spawn("writer", write_until(db, doc.id(), int_field(doc, "writer"), stop_at)));
    }
    for (auto& w : writers) {
      try {
        od.run(w->join());
      } catch (const errors::Error& e) {
        report("error " + e.chain());
        ADD_FAILURE() << e.chain();
      }
    }
    od.close();
  }
};

const bool kCrashWriterRegistered = [] {
  if (std::getenv(kStoreEnv) == nullptr) return false;
  ::testing::RegisterTest("CrashChild", "Write", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new CrashWriter; });
  return true;
}();

// ---- the parent -----------------------------------------------------------------------------

struct Ack {
  Timestamp ts;
  std::string id;
};
// Every reported commit of every round: writer -> number -> what was reported.
using Acks = std::map<int64_t, std::map<int64_t, Ack>>;

uint64_t seed() {
  if (const char* text = std::getenv("QUORVA_CRASH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class CrashTest : public ::testing::TestWithParam<Driver> {
 protected:
  // One round: a child writes until killed. Adds what it reported to `acks_`.
  void run_child(std::mt19937_64& rng, int round) {
    ChildProcess child("CrashChild.Write", {std::string(kStoreEnv) + "=" + location_.encode()});
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    const auto start_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const int delay_ms = std::uniform_int_distribution<int>(0, kMaxKillDelayMs)(rng);
    int acked = 0;
    while (true) {
      auto line = child.read_line(kill_at.value_or(start_deadline));
      if (!line.has_value()) break;
      std::istringstream in(*line);
      std::string kind;
      in >> kind;
      ASSERT_EQ(kind, "ack") << "round " << round << ": " << *line;
      int64_t writer = -1, n = -1;
      uint64_t ts = 0;
      std::string id;
      in >> writer >> n >> ts >> id;
      ASSERT_TRUE(writer >= 0 && writer < kWriters && n >= 0 && !id.empty()) << *line;
      ASSERT_EQ(acks_[writer].count(n), 0u) << "commit reported twice: " << *line;
      acks_[writer].insert_or_assign(n, Ack{Timestamp::from_u64(ts), id});
      ++acked;
      if (!kill_at)
        kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    }
    ASSERT_TRUE(kill_at.has_value()) << "round " << round << ": the child reported no commit";
    child.kill();
    // What it wrote before it died is still in the pipe.
    const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (auto line = child.read_line(drain_deadline)) {
      std::istringstream in(*line);
      std::string kind;
      int64_t writer = -1, n = -1;
      uint64_t ts = 0;
      std::string id;
      in >> kind >> writer >> n >> ts >> id;
      ASSERT_EQ(kind, "ack") << *line;
      acks_[writer].insert_or_assign(n, Ack{Timestamp::from_u64(ts), id});
      ++acked;
    }
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended on its own (status " << status << ")";
    std::cout << "round " << round << ": " << acked << " commits reported, killed " << delay_ms
              << " ms after the first" << std::endl;
  }

  // Opens the store after the kill and checks it against every report so far; then commits.
  void check(int round) {
    OpenDatabase od = open_database(location_);
    for (int64_t w = 0; w < kWriters; ++w) {
      SCOPED_TRACE("round " + std::to_string(round) + ", writer " + std::to_string(w));
      const auto& acked = acks_[w];
      const int64_t max_acked = acked.empty() ? -1 : acked.rbegin()->first;
      // The writer's log, page by page: numbers 0, 1, ... without a gap.
      int64_t expected = 0;
      while (true) {
        Transaction tx = od.run(od.db->begin_system());
        std::vector<IndexRangeExpression> bounds;
        bounds.push_back(IndexRangeExpression::eq(value::FieldPath::from_str("writer"),
                                                  MaybeValue(QuorvaValue::int64(w))));
        bounds.push_back(IndexRangeExpression::gte(value::FieldPath::from_str("n"),
                                                   MaybeValue(QuorvaValue::int64(expected))));
        auto page = od.run(
            run_query(tx, common::query::Query::index_range(
                              common::query::IndexRange{by_writer(), std::move(bounds), Order::Asc})
                              .limit(kCheckPage)));
        for (const auto& [doc, ts] : page) {
          ASSERT_EQ(int_field(doc, "n"), expected) << "a gap in the log";
          ASSERT_EQ(text_field(doc, "payload"), payload(w, expected));
          auto it = acked.find(expected);
          if (it != acked.end()) {
            EXPECT_EQ(ts, it->second.ts) << "commit timestamp of n=" << expected;
            EXPECT_EQ(doc.id().display(), it->second.id) << "id of n=" << expected;
          }
          ++expected;
        }
        if (page.size() < kCheckPage) break;
      }
      const int64_t newest = expected - 1;
      // A commit found at an earlier reopen is durable even if it was never reported, and the
      // child of the next round went on from it: a writer that then dies again in flight before
      // reporting anything leaves its newest commit two beyond the last one it reported. The
      // bound counts from the newest commit known to be there, reported or found.
      const auto seen = newest_seen_.find(w);
      const int64_t found_before = seen == newest_seen_.end() ? -1 : seen->second;
      const int64_t known = std::max(max_acked, found_before);
      // Every reported or earlier found commit is there; beyond them at most the one a writer
      // had in flight.
      EXPECT_GE(newest, known) << "commits are missing (newest reported " << max_acked
                               << ", found before " << found_before << ")";
      EXPECT_LE(newest, known + 1) << "commits appeared that were never made (newest reported "
                                   << max_acked << ", found before " << found_before << ")";
      newest_seen_.insert_or_assign(w, newest);
      for (const auto& [n, ack] : acked) EXPECT_LE(n, newest);
      // The head moved in the same commit as the log document.
      Transaction tx = od.run(od.db->begin_system());
      auto heads = od.run(run_query(tx, common::query::Query::full_table_scan(
                                            value::TableName::from_str("heads"), Order::Asc)));
      bool found = false;
      for (const auto& [doc, ts] : heads) {
        if (int_field(doc, "writer") != w) continue;
        found = true;
        EXPECT_EQ(int_field(doc, "last"), newest) << "a commit landed in part";
      }
      EXPECT_TRUE(found);
    }
    // The store takes a new commit, and the parent's earlier ones are there.
    {
      Transaction tx = od.run(od.db->begin_system());
      od.run(insert_doc(tx, "reopens", int_object({{"round", round}})));
      od.run(od.db->commit_with_write_source(std::move(tx), "reopened"));
      Transaction read = od.run(od.db->begin_system());
      auto reopens =
          od.run(run_query(read, common::query::Query::full_table_scan(
                                     value::TableName::from_str("reopens"), Order::Asc)));
      EXPECT_EQ(reopens.size(), static_cast<size_t>(round + 1));
    }
    od.close();
  }

  void run_rounds(int rounds) {
    const uint64_t s = seed();
    std::cout << "crash test seed " << s << " (QUORVA_CRASH_SEED replays it)" << std::endl;
    RecordProperty("seed", std::to_string(s));
    std::mt19937_64 rng(s);
    location_ = new_store(GetParam(), dir_);
    {
      OpenDatabase od = open_database(location_);
      od.run(create_tables(*od.db));
      od.close();
    }
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      run_child(rng, round);
      if (HasFatalFailure()) return;
      check(round);
      if (HasFailure()) return;
      // Each round is bounded: a slow one points at a store that reopens slowly.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
          << "round " << round;
    }
  }

  TempDir dir_;
  StoreLocation location_;
  Acks acks_;
  // Writer -> its newest log document found at the last reopen.
  std::map<int64_t, int64_t> newest_seen_;
};

TEST_P(CrashTest, EveryReportedCommitSurvivesAKill) {
  run_rounds(GetParam() == Driver::Sqlite ? 20 : 5);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CrashTest, ::testing::Values(Driver::Sqlite, Driver::Postgres, Driver::Mysql),
                         [](const auto& info) { return driver_name(info.param); });

}  // namespace crash_test
}  // namespace
}  // namespace quorva::database::testing
