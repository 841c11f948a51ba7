// The version steps over stores holding rows of the older layouts, on SQLite and on Postgres.
#include "migrations_model/migrations.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/system_query/system_query.h"
#include "migrations_model/migr_119/cron_jobs/cron_jobs.h"
#include "model/cron_jobs/cron_model.h"
#include "model/modules/module_model.h"
#include "model/tests/store_test_util.h"
#include "value/value_json.h"

namespace quorva::migrations_model {
namespace {
namespace migrations_test {

using value::QuorvaObject;
using value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

QuorvaObject obj(std::string_view json) { return value::json_deserialize(json).into_object(); }
std::string i64(int64_t v) { return value::json_serialize(QuorvaValue::int64(v)); }

// Any table's documents as stored objects.
template <const char* Name>
struct RawTable {
  struct Metadata {
    QuorvaObject object;
    using Serialized = QuorvaObject;
    static Metadata from_serialized(QuorvaObject o) { return {std::move(o)}; }
  };
  static value::TableName table_name() { return value::TableName::from_str(Name); }
  static std::vector<database::SystemIndex<RawTable>> indexes() { return {}; }
};
constexpr char kLogSinks[] = "_log_sinks";
constexpr char kNextRun[] = "_cron_next_run";
constexpr char kBackendState[] = "_backend_state";

class MigrationsTest : public model::testing::StoreTest {
 protected:
  MigrationExecutor executor() { return MigrationExecutor(*od_->db, od_->rt); }
  void migrate(int64_t target) { run(executor().perform_migration(target)); }

  value::ResolvedDocumentId insert(const value::TableNamespace& ns, std::string_view table,
                                   QuorvaObject o) {
    database::Transaction tx = begin();
    auto id = run(database::bootstrap_model::SystemMetadataModel(tx, ns).insert(
        value::TableName::from_str(table), std::move(o)));
    commit(std::move(tx));
    return id;
  }
  void replace(value::ResolvedDocumentId id, QuorvaObject o) {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal).replace(id, std::move(o)));
    commit(std::move(tx));
  }
  template <const char* Name>
  std::vector<std::pair<value::ResolvedDocumentId, std::string>> rows(
      const value::TableNamespace& ns = kGlobal) {
    database::Transaction tx = begin();
    auto all = run(database::query_system(tx, ns, database::SystemIndex<RawTable<Name>>::by_id()).all());
    std::vector<std::pair<value::ResolvedDocumentId, std::string>> out;
    for (const auto& r : all) {
      QuorvaObject o = (*r)->object;
      value::FieldMap m = std::move(o).into_map();
      m.erase(value::FieldName::from_str("_id"));
      m.erase(value::FieldName::from_str("_creationTime"));
      out.emplace_back(r->id(), value::json_serialize(QuorvaObject::try_from(std::move(m))));
    }
    return out;
  }
  sync_types::Timestamp latest() {
    database::Transaction tx = begin();
    return tx.begin_timestamp();
  }
};

TEST_P(MigrationsTest, RefusedTargetsAndEmptySteps) {
  struct Refused {
    int64_t target;
    std::string error;
  };
  for (const Refused& r : std::vector<Refused>{{116, "Transition too old!"},
                                               {1, "Transition too old!"},
                                               {130, "Version did not define a migration! 130"},
                                               {0, "Version did not define a migration! 0"},
                                               {-1, "Version did not define a migration! -1"}}) {
    EXPECT_EQ(run_error(executor().perform_migration(r.target)).display(), r.error) << r.target;
  }
  log::CapturedLogs logs;
  const auto before = latest();
  migrate(118);
  EXPECT_EQ(latest(), before);
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Executing Migration 118/129. Wait for log line 'Migrated 118'"));
}

TEST_P(MigrationsTest, Step117DropsTheServingRecordTable) {
  const value::TableName name = value::TableName::from_str("_backend_serving_record");
  auto active = [&] {
    database::Transaction tx = begin();
    return database::bootstrap_model::TableModel(tx).table_exists(kGlobal, name);
  };
  migrate(117);  // no table: nothing to do
  {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::TableModel(tx)._insert_table_metadata(
        kGlobal, name, std::nullopt, common::bootstrap_model::TableState::Active));
    commit(std::move(tx));
  }
  ASSERT_TRUE(active());
  migrate(117);
  EXPECT_FALSE(active());
}

std::string old_job(std::string_view name, std::string_view state, std::string_view prev,
                    int64_t next) {
  return fmt::format(
      R"({{"name": "{}", "cronSpec": {{"udfPath": "crons:run", "udfArgs": null,
          "cronSchedule": {{"type": "interval", "seconds": {}}}}},
          "state": {{"type": "{}"}}, "prevTs": {}, "nextTs": {}}})",
      name, i64(3600), state, prev, i64(next));
}

TEST_P(MigrationsTest, Step119WritesOneNextRunPerJob) {
  namespace cj = migr_119::cron_jobs;
  const common::components::ComponentId child = make_child_component();
  const value::TableNamespace child_ns = model::modules::component_namespace(child);
  const auto root_missing = insert(kGlobal, "_cron_jobs", obj(old_job("a", "pending", "null", 10)));
  const auto root_running =
      insert(kGlobal, "_cron_jobs", obj(old_job("b", "inProgress", i64(5), 20)));
  const auto root_equal = insert(kGlobal, "_cron_jobs", obj(old_job("c", "pending", "null", 30)));
  const auto child_job = insert(child_ns, "_cron_jobs", obj(old_job("a", "pending", i64(1), 40)));
  // "b" has a differing next-run row, "c" an equal one.
  insert(kGlobal, "_cron_next_run",
         obj(fmt::format(R"({{"cronJobId": "{}", "state": {{"type": "pending"}}, "prevTs": null,
                              "nextTs": {}}})",
                         root_running.developer_id.encode(), i64(1))));
  const std::string equal_row =
      fmt::format(R"({{"cronJobId":"{}","nextTs":{},"prevTs":null,"state":{{"type":"pending"}}}})",
                  root_equal.developer_id.encode(), i64(30));
  insert(kGlobal, "_cron_next_run", obj(equal_row));
  const auto equal_before = rows<kNextRun>();

  migrate(119);
  auto root_rows = rows<kNextRun>();
  ASSERT_EQ(root_rows.size(), 3u);
  auto child_rows = rows<kNextRun>(child_ns);
  ASSERT_EQ(child_rows.size(), 1u);
  EXPECT_EQ(child_rows[0].second,
            fmt::format(R"({{"cronJobId":"{}","nextTs":{},"prevTs":{},"state":{{"type":"pending"}}}})",
                        child_job.developer_id.encode(), i64(40), i64(1)));
  bool saw_missing = false;
  for (const auto& [id, text] : root_rows) {
    if (text.find(root_missing.developer_id.encode()) != std::string::npos) {
      saw_missing = true;
      EXPECT_NE(text.find(R"("prevTs":null)"), std::string::npos) << text;
    }
    if (text.find(root_equal.developer_id.encode()) != std::string::npos) {
      EXPECT_EQ(text, equal_row);
      bool same_document = false;
      for (const auto& [before_id, before_text] : equal_before) {
        if (before_text == equal_row) same_document = before_id == id;
      }
      EXPECT_TRUE(same_document);
    }
  }
  EXPECT_TRUE(saw_missing);

  // The in-progress run reads through the live cron model: the executor can end it.
  {
    database::Transaction tx = begin();
    auto job = run(model::cron_jobs::CronModel(tx, common::components::ComponentId::root())
                       .get(root_running));
    ASSERT_TRUE(job.has_value());
    EXPECT_FALSE(job->state.is_pending());
    EXPECT_EQ(job->prev_ts, sync_types::Timestamp::from_u64(5));
    EXPECT_EQ(job->next_ts, sync_types::Timestamp::from_u64(20));
  }

  // Again: every row is as wanted, nothing is written (the in-progress ids stay).
  const auto before = latest();
  migrate(119);
  EXPECT_EQ(rows<kNextRun>(), root_rows);
  EXPECT_EQ(latest(), before);
}

// More jobs than one transaction may hold read intervals: the step still goes through.
TEST_P(MigrationsTest, Step119OverManyJobs) {
  constexpr int kJobs = 4200;
  for (int start = 0; start < kJobs; start += 1400) {
    database::Transaction tx = begin();
    database::bootstrap_model::SystemMetadataModel model(tx, kGlobal);
    for (int n = start; n < start + 1400; ++n) {
      (void)run(model.insert(value::TableName::from_str("_cron_jobs"),
                             obj(old_job(fmt::format("job{}", n), "pending", "null", n))));
    }
    commit(std::move(tx));
  }
  migrate(119);
  EXPECT_EQ(rows<kNextRun>().size(), static_cast<size_t>(kJobs));
}

TEST_P(MigrationsTest, Step121RewritesEveryRow) {
  const auto live = insert(kGlobal, "_log_sinks",
                           obj(R"({"status": {"type": "active"}, "config": {"type": "datadog",
                               "siteLocation": "US5", "ddApiKey": "k", "ddTags": ["t"], "x": 1}})"));
  const auto deleting = insert(kGlobal, "_log_sinks",
                               obj(R"({"status": {"type": "deleting"}, "config": {"type": "webhook",
                                   "url": "https://h.example.test"}})"));
  migrate(121);
  auto after = rows<kLogSinks>();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [id, text] : after) {
    if (id == live) {
      EXPECT_EQ(text, R"({"config":{"ddApiKey":"k","ddTags":["t"],"service":null,)"
                      R"("siteLocation":"US5","type":"datadog","version":"1"},"status":{"type":"active"}})");
    } else {
      EXPECT_EQ(id, deleting);
      EXPECT_EQ(text, R"({"config":{"format":"json","type":"webhook","url":"https://h.example.test/"},)"
                      R"("status":{"type":"deleting"}})");
    }
  }
  migrate(121);
  EXPECT_EQ(rows<kLogSinks>(), after);

  // A row no reader accepts fails the step with its id, and nothing is stored.
  const auto bad = insert(kGlobal, "_log_sinks", obj(R"({"status": {"type": "active"}})"));
  const std::string e = run_error(executor().perform_migration(121)).chain();
  EXPECT_NE(e.find("Failed to parse document id: " + bad.developer_id.encode()), std::string::npos) << e;
  EXPECT_NE(e.find("missing field `config`"), std::string::npos) << e;
}

TEST_P(MigrationsTest, Step124GivesTheLiveWebhookASecret) {
  const char* kHook = R"({{"status": {{"type": "{}"}}, "config": {{"type": "webhook",
                         "url": "https://h.example.test/", "format": "json"}}}})";
  insert(kGlobal, "_log_sinks",
         obj(R"({"status": {"type": "active"}, "config": {"type": "datadog", "siteLocation": "US1",
                 "ddApiKey": "k", "ddTags": []}})"));
  const auto before = rows<kLogSinks>();
  migrate(124);  // Datadog alone: nothing changes
  EXPECT_EQ(rows<kLogSinks>(), before);

  const auto tombstoned = insert(kGlobal, "_log_sinks", obj(fmt::format(fmt::runtime(kHook), "deleting")));
  const auto live = insert(kGlobal, "_log_sinks", obj(fmt::format(fmt::runtime(kHook), "active")));
  migrate(124);
  std::string secret;
  for (const auto& [id, text] : rows<kLogSinks>()) {
    if (id == tombstoned) {
      EXPECT_EQ(text.find("hmacSecret"), std::string::npos) << text;
    }
    if (id == live) {
      size_t at = text.find(R"("hmacSecret":")");
      ASSERT_NE(at, std::string::npos) << text;
      secret = text.substr(at + 14, 32);
    }
  }
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret[12], '4');
  migrate(124);  // a rerun keeps the secret
  bool kept = false;
  for (const auto& [id, text] : rows<kLogSinks>()) {
    if (id == live) kept = text.find(secret) != std::string::npos;
  }
  EXPECT_TRUE(kept);

  insert(kGlobal, "_log_sinks", obj(fmt::format(fmt::runtime(kHook), "pending")));
  const auto stored = rows<kLogSinks>();
  EXPECT_EQ(run_error(executor().perform_migration(124)).display(),
            "Multiple sinks found of the same type: Webhook");
  EXPECT_EQ(rows<kLogSinks>(), stored);
}

TEST_P(MigrationsTest, Step125ConvertsTheBackendState) {
  auto state = rows<kBackendState>();
  ASSERT_EQ(state.size(), 1u);
  replace(state[0].first, obj(R"({"state": "paused"})"));
  migrate(125);
  EXPECT_EQ(rows<kBackendState>()[0].second, R"({"system":"none","user":"paused"})");
  migrate(125);
  EXPECT_EQ(rows<kBackendState>()[0].second, R"({"system":"none","user":"paused"})");

  replace(state[0].first, obj(R"({"state": "Running"})"));
  EXPECT_NE(run_error(executor().perform_migration(125)).chain().find("Matching variant not found"),
            std::string::npos);
  {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal).delete_document(state[0].first));
    commit(std::move(tx));
  }
  EXPECT_EQ(run_error(executor().perform_migration(125)).display(), "Backend must have a state.");
}

INSTANTIATE_TEST_SUITE_P(Drivers, MigrationsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace migrations_test
}  // namespace
}  // namespace quorva::migrations_model
