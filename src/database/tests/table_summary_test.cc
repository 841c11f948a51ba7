// Table summaries kept by the snapshots, computed from persistence (checkpoint or scan) and
// walked along the document log, against full scans of the tables.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <random>

#include "base/log/log.h"
#include "common/persistence/global_key.h"
#include "database/table_summary/bootstrap.h"
#include "database/table_summary/table_summary.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/snapshot_test_util.h"
#include "database/tests/test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "shape_inference/shape.h"

namespace quorva::database::testing {
namespace {
namespace table_summary_test {

namespace ts = table_summary;
using value::QuorvaValue;

// A random document of one of a few shapes: numbers, strings, a nested object, an array, a
// missing field.
value::QuorvaObject random_object(std::mt19937& rng) {
  value::FieldMap m;
  const uint32_t kind = rng() % 5;
  m.insert_or_assign(value::FieldName::from_str("n"), QuorvaValue::int64(rng() % 100));
  if (kind >= 1) {
    m.insert_or_assign(value::FieldName::from_str("s"),
                       QuorvaValue::string(std::string(rng() % 20, 'x')));
  }
  if (kind == 2) {
    value::FieldMap inner;
    inner.insert_or_assign(value::FieldName::from_str("f"), QuorvaValue::float64(0.5));
    m.insert_or_assign(value::FieldName::from_str("o"),
                       QuorvaValue(value::QuorvaObject::try_from(std::move(inner))));
  }
  if (kind == 3) {
    std::vector<QuorvaValue> items(rng() % 4, QuorvaValue::boolean(true));
    m.insert_or_assign(value::FieldName::from_str("a"),
                       QuorvaValue(value::QuorvaArray::try_from(std::move(items))));
  }
  if (kind == 4) m.insert_or_assign(value::FieldName::from_str("s"), QuorvaValue::null());
  return value::QuorvaObject::try_from(std::move(m));
}

struct Scan {
  uint64_t count = 0;
  int64_t size = 0;
  std::vector<common::document::ResolvedDocument> documents;
};

class TableSummaryTest : public SqliteDatabaseTest {
 protected:
  value::TabletId tablet_of(const std::string& name) {
    return db_->latest_snapshot()
        .table_mapping()
        .namespace_view(value::TableNamespace::global())
        .id(value::TableName::from_str(name))
        .tablet_id;
  }
  // Every document of the table at `ts`, read through its `by_id` index.
  Scan scan(const value::TabletId& tablet, Timestamp at) {
    const auto by_id = db_->latest_snapshot().index_registry.must_get_by_id(tablet).id();
    auto stream = store_->reader()->index_scan(by_id, tablet, at, common::interval::Interval::all(),
                                               common::interval::Order::Asc, 500,
                                               db_->retention_manager());
    Scan out;
    for (;;) {
      auto item = run(stream->next());
      if (!item.has_value()) break;
      ++out.count;
      out.size += static_cast<int64_t>(item->second.value.size());
      out.documents.push_back(std::move(item->second.value));
    }
    return out;
  }
  // Random inserts, replaces and deletes of "alpha" and "beta", in `commits` commits.
  void random_writes(std::mt19937& rng, int commits) {
    for (int c = 0; c < commits; ++c) {
      Transaction tx = begin();
      for (int i = 0; i < 8; ++i) {
        const std::string table = rng() % 2 ? "alpha" : "beta";
        std::vector<value::ResolvedDocumentId>& live = ids_[table];
        const uint32_t op = live.empty() ? 0 : rng() % 3;
        if (op == 0) {
          live.push_back(run(insert_doc(tx, table, random_object(rng))));
        } else if (op == 1) {
          run(tx.replace_inner(live[rng() % live.size()], random_object(rng)));
        } else {
          const size_t at = rng() % live.size();
          run(tx.delete_inner(live[at]));
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      commit(std::move(tx));
    }
  }
  // Counts and sizes equal those of full scans at `at`, and every document fits its shape.
  void expect_matches_scans(const ts::TableSummaries& summaries, Timestamp at) {
    for (const std::string name : {"alpha", "beta"}) {
      const value::TabletId tablet = tablet_of(name);
      const Scan s = scan(tablet, at);
      const ts::TableSummary summary = summaries.tablet_summary(tablet);
      EXPECT_EQ(summary.num_values(), s.count) << name;
      EXPECT_EQ(summary.total_size, s.size) << name;
      for (const auto& doc : s.documents) {
        EXPECT_TRUE(shape_inference::remove_object(summary.inferred_type, doc.value()).has_value())
            << name << " " << doc.id().display();
      }
    }
  }

  std::map<std::string, std::vector<value::ResolvedDocumentId>> ids_;
};

TEST_F(TableSummaryTest, KeptByCommitsAndComputedFromCheckpointOrScan) {
  std::mt19937 rng(42);
  run(create_table(*db_, "alpha"));
  run(create_table(*db_, "beta"));
  random_writes(rng, 10);
  EXPECT_EQ(db_->latest_snapshot().table_count(value::TableNamespace::global(),
                                               value::TableName::from_str("alpha")),
            std::nullopt);

  // After a restart with no checkpoint stored: scanned, installed by the committer, then kept by
  // every commit.
  reopen();
  run(db_->finish_table_summary_bootstrap());
  random_writes(rng, 10);
  {
    auto [latest_ts, latest] = db_->latest_ts_and_snapshot();
    ASSERT_TRUE(latest.table_summaries.has_value());
    expect_matches_scans(*latest.table_summaries, latest_ts);
    EXPECT_EQ(latest.table_count(value::TableNamespace::global(), value::TableName::from_str("alpha")),
              ids_["alpha"].size());
  }

  // A checkpoint, more writes, a restart: from the checkpoint along the log.
  const RepeatableTimestamp checkpoint_ts = db_->now_ts_for_reads();
  ts::TableSummarySnapshot at_checkpoint = run(db_->table_summaries_at(checkpoint_ts));
  run(ts::TableSummaryWriter::checkpoint(*store_, at_checkpoint));
  random_writes(rng, 10);
  reopen();
  {
    const RepeatableTimestamp now = db_->now_ts_for_reads();
    ts::TableSummarySnapshot from_checkpoint = run(db_->table_summaries_at(now));
    EXPECT_EQ(from_checkpoint.ts, now.ts());
    expect_matches_scans(from_checkpoint.tables, now);
    // Backwards along the log to the checkpoint's own time gives the checkpoint's counts.
    ts::TableSummarySnapshot back = run(ts::stream_transactions(
        from_checkpoint, store_->reader(), db_->retention_manager(), checkpoint_ts));
    for (const std::string name : {"alpha", "beta"}) {
      EXPECT_EQ(back.tables.tablet_count(tablet_of(name)),
                at_checkpoint.tables.tablet_count(tablet_of(name)));
      EXPECT_EQ(back.tables.tablet_summary(tablet_of(name)).total_size,
                at_checkpoint.tables.tablet_summary(tablet_of(name)).total_size);
    }
  }

  // A checkpoint that does not parse is reported and the tables are scanned instead.
  run(store_->write_persistence_global(cp::PersistenceGlobalKey::TableSummary,
                                       json::Value("not a checkpoint")));
  log::CapturedLogs logs;
  const RepeatableTimestamp now = db_->now_ts_for_reads();
  ts::TableSummarySnapshot scanned = run(db_->table_summaries_at(now));
  EXPECT_TRUE(logs.contains("Ignoring the stored table summary checkpoint"));
  expect_matches_scans(scanned.tables, now);
}

// A table without documents is listed from its creation on, whichever way the summaries were
// made: the schema worker needs a shape for every table of the mapping.
TEST_F(TableSummaryTest, AnEmptyTableIsListedFromItsCreation) {
  std::mt19937 rng(7);
  run(create_table(*db_, "alpha"));
  run(create_table(*db_, "beta"));
  random_writes(rng, 4);
  reopen();
  run(db_->finish_table_summary_bootstrap());
  run(create_table(*db_, "empty_by_commit"));
  const auto listed = [&](const ts::TableSummaries& summaries, const std::string& name) {
    return summaries.tables().find(tablet_of(name)) != nullptr;
  };
  {
    auto [latest_ts, latest] = db_->latest_ts_and_snapshot();
    ASSERT_TRUE(latest.table_summaries.has_value());
    EXPECT_TRUE(listed(*latest.table_summaries, "empty_by_commit"));
    EXPECT_EQ(latest.table_summaries->tablet_count(tablet_of("empty_by_commit")), 0u);
  }
  // A full scan lists it too.
  reopen();
  const RepeatableTimestamp scanned_ts = db_->now_ts_for_reads();
  ts::TableSummarySnapshot scanned = run(db_->table_summaries_at(scanned_ts));
  EXPECT_TRUE(listed(scanned.tables, "empty_by_commit"));
  // Along the log from a checkpoint: a table made after it is listed going forward, and gone again
  // going back.
  run(ts::TableSummaryWriter::checkpoint(*store_, scanned));
  run(create_table(*db_, "empty_after_checkpoint"));
  reopen();
  ts::TableSummarySnapshot forward = run(db_->table_summaries_at(db_->now_ts_for_reads()));
  EXPECT_TRUE(listed(forward.tables, "empty_after_checkpoint"));
  EXPECT_TRUE(listed(forward.tables, "empty_by_commit"));
  ts::TableSummarySnapshot back = run(
      ts::stream_transactions(forward, store_->reader(), db_->retention_manager(), scanned_ts));
  EXPECT_FALSE(listed(back.tables, "empty_after_checkpoint"));
  EXPECT_TRUE(listed(back.tables, "empty_by_commit"));
}

TEST(TableSummarySnapshot, JsonFormRoundTripsAndRefusesBadInput) {
  auto rt = runtime::TestRuntime::make();
  World world;
  ts::TableSummaries summaries;
  auto a = world.doc(world.users, 1, O({{"name", S("a")}}));
  auto b = world.doc(world.users, 2, O({{"n", I(1)}}));
  summaries.update(world.users, nullptr, &a);
  summaries.update(world.users, nullptr, &b);
  ts::TableSummarySnapshot snapshot{summaries, Timestamp::from_u64(77)};
  ts::TableSummarySnapshot back = ts::TableSummarySnapshot::from_json(snapshot.to_json());
  EXPECT_EQ(back.ts, snapshot.ts);
  EXPECT_EQ(back.tables, snapshot.tables);

  std::vector<std::string> bad = {
      "[]",
      R"({"ts": 1})",
      R"({"ts": -1, "tables": []})",
      R"({"ts": 1, "tables": [{"tabletId": "x", "totalSize": 1, "inferredTypeWithOptionalFields": {}}]})",
      R"({"ts": 1, "tables": [7]})",
  };
  // A stored form with one field of its one table changed.
  const std::string good = json::to_string(snapshot.to_json());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string size = fmt::format("\"totalSize\":{}", snapshot.tables.tablet_summary(world.users).total_size);
  bad.push_back(with(size, "\"totalSize\":-1"));
  bad.push_back(with(size, "\"totalSize\":\"1\""));
  bad.push_back(with("\"inferredTypeWithOptionalFields\":{\"numValues\":2", "\"inferredTypeWithOptionalFields\":{\"numValues\":\"2\""));
  for (const std::string& text : bad) {
    try {
      ts::TableSummarySnapshot::from_json(json::parse(text));
      ADD_FAILURE() << text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Invalid table summary checkpoint") << text;
    }
  }
}

}  // namespace table_summary_test
}  // namespace
}  // namespace quorva::database::testing
