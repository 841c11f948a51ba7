// The cron jobs of a component brought in line with its pushed crons (added, updated, deleted,
// unchanged), with their next-run records and logs, in the root and in a child's namespace.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/cron_jobs/cron_model.h"
#include "model/cron_jobs/due_jobs.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::cron_jobs {
namespace {
namespace cron_model_test {

namespace cc = common::components;

CronSpec spec(std::string path, CronSchedule schedule, std::string args = "[]") {
  SerializedCronSpec s{std::move(path),
                       NullableBytes{std::vector<uint8_t>(args.begin(), args.end())},
                       std::move(schedule)};
  return CronSpec::try_from(std::move(s));
}

// The analysis of a crons module holding `crons` (none: no crons module at all).
modules::AnalyzeResults crons(std::optional<std::map<std::string, CronSpec>> crons) {
  modules::AnalyzeResults out;
  if (!crons) return out;
  modules::AnalyzedModule m;
  modules::CronSpecs specs;
  for (auto& [name, s] : *crons) specs.insert(CronIdentifier::from_str(name), s);
  m.cron_specs = std::move(specs);
  out.emplace(sync_types::CanonicalizedModulePath::from_str("crons.js"), std::move(m));
  return out;
}

class CronModelTest : public model::testing::StoreTest {
 protected:
  config::CronDiff apply(cc::ComponentId component, modules::AnalyzeResults analysis) {
    database::Transaction tx = begin();
    config::CronDiff diff = run(CronModel(tx, component).apply(std::move(analysis)));
    commit(std::move(tx));
    return diff;
  }
  std::map<std::string, std::pair<CronJobMetadata, CronNextRun>> jobs(cc::ComponentId component) {
    database::Transaction tx = begin();
    CronModel model(tx, component);
    std::map<std::string, std::pair<CronJobMetadata, CronNextRun>> out;
    for (auto& [name, row] : run(model.list_metadata())) {
      auto next = run(model.next_run(row->id().developer_id));
      EXPECT_TRUE(next.has_value()) << name.as_str();
      if (next) out.emplace(name.as_str(), std::make_pair(row->value(), (*next)->value()));
    }
    return out;
  }
  size_t count_logs(cc::ComponentId component, std::string name) {
    database::Transaction tx = begin();
    return run(database::query_system(tx, modules::component_namespace(component),
                                      CRON_JOB_LOGS_INDEX_BY_NAME_TS())
                   .eq_str(name)
                   .all())
        .size();
  }
  // A finished-run row of `name` scheduled for `ts`.
  void insert_log(cc::ComponentId component, std::string name, int64_t ts) {
    database::Transaction tx = begin();
    CronJobLog log{CronIdentifier::from_str(name),
                   sync_types::Timestamp::from_i64(ts),
                   sync_types::CanonicalizedUdfPath::from_str("jobs.js:run"),
                   sync_types::SerializedArgs::from_slice("[]"),
                   CronStatusErr{"boom"},
                   CronJobLogLines{},
                   0.5};
    (void)run(
        database::bootstrap_model::SystemMetadataModel(tx, modules::component_namespace(component))
            .insert_metadata_pending(CronJobLogsTable::table_name(), log.to_pending()));
    commit(std::move(tx));
  }
  std::vector<int64_t> log_times(cc::ComponentId component, std::string name) {
    database::Transaction tx = begin();
    std::vector<int64_t> out;
    for (auto& row : run(database::query_system(tx, modules::component_namespace(component),
                                                CRON_JOB_LOGS_INDEX_BY_NAME_TS())
                             .eq_str(name)
                             .all())) {
      out.push_back(static_cast<int64_t>((*row)->ts.nanos()));
    }
    return out;
  }
};

TEST_P(CronModelTest, AddsUpdatesDeletesAndLeavesEqualSpecsAlone) {
  const cc::ComponentId root = cc::ComponentId::root();
  log::CapturedLogs logs;
  const CronSchedule hourly{CronHourly{std::nullopt}};
  const CronSchedule daily{CronDaily{9, std::nullopt}};
  config::CronDiff first =
      apply(root, crons(std::map<std::string, CronSpec>{{"cleanup", spec("jobs:cleanup", hourly)},
                                                        {"digest", spec("jobs:digest", daily)},
                                                        {"report", spec("jobs:report", daily)}}));
  EXPECT_EQ(first, config::CronDiff::make({"cleanup", "digest", "report"}, {}, {}));
  EXPECT_TRUE(logs.contains(
      log::Level::info,
      R"(Crons Added: [CronIdentifier("cleanup"), CronIdentifier("digest"), CronIdentifier("report")], Updated: [], Deleted: [])"));
  auto before = jobs(root);
  ASSERT_EQ(before.size(), 3u);
  for (auto& [name, job] : before) {
    EXPECT_TRUE(job.second.state.is_pending()) << name;
    EXPECT_FALSE(job.second.prev_ts.has_value()) << name;
  }

  insert_log(root, "report", 1);
  insert_log(root, "report", 2);
  // cleanup unchanged; digest only its arguments; report dropped; weekly new.
  config::CronDiff second =
      apply(root, crons(std::map<std::string, CronSpec>{
                      {"cleanup", spec("jobs:cleanup", hourly)},
                      {"digest", spec("jobs:digest", daily, R"([{"to":"app"}])")},
                      {"weekly", spec("jobs:weekly", CronSchedule{CronWeekly{1, 8, 0}})}}));
  EXPECT_EQ(second, config::CronDiff::make({"weekly"}, {"digest"}, {"report"}));
  auto after = jobs(root);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after.contains("report"));
  EXPECT_EQ(count_logs(root, "report"), 0u);
  // Arguments only: the row is replaced, the next run stays.
  EXPECT_EQ(after.at("digest").second, before.at("digest").second);
  EXPECT_EQ(after.at("digest").first.cron_spec, spec("jobs:digest", daily, R"([{"to":"app"}])"));
  EXPECT_EQ(after.at("cleanup"), before.at("cleanup"));
}

TEST_P(CronModelTest, ScheduleChangeMovesTheNextRunOnlyWhenTheOldOneIsFar) {
  const cc::ComponentId root = cc::ComponentId::root();
  // The old daily schedule's second coming run is a day away: the next run moves.
  apply(root, crons(std::map<std::string, CronSpec>{
                  {"tick", spec("jobs:tick", CronSchedule{CronDaily{3, std::nullopt}})}}));
  CronNextRun before = jobs(root).at("tick").second;
  apply(root, crons(std::map<std::string, CronSpec>{
                  {"tick", spec("jobs:tick", CronSchedule{CronInterval{3600}})}}));
  CronNextRun after = jobs(root).at("tick").second;
  EXPECT_EQ(after.cron_job_id, before.cron_job_id);
  EXPECT_TRUE(after.state.is_pending());
  EXPECT_EQ(after.prev_ts, before.prev_ts);
  // An interval without a previous run is due now: the record moved from its daily time.
  EXPECT_LT(after.next_ts, before.next_ts);

  // From an interval whose second run is at most 30 s ahead, a new schedule leaves it alone.
  apply(root, crons(std::map<std::string, CronSpec>{
                  {"fast", spec("jobs:fast", CronSchedule{CronInterval{10}})}}));
  CronNextRun fast = jobs(root).at("fast").second;
  EXPECT_EQ(apply(root, crons(std::map<std::string, CronSpec>{
                            {"fast", spec("jobs:fast", CronSchedule{CronDaily{4, 0}})}})),
            config::CronDiff::make({}, {"fast"}, {}));
  EXPECT_EQ(jobs(root).at("fast").second, fast);
}

TEST_P(CronModelTest, NoCronsDeletesEveryJobOfTheComponentOnly) {
  const cc::ComponentId child = make_child_component();
  const cc::ComponentId root = cc::ComponentId::root();
  auto both = std::map<std::string, CronSpec>{
      {"a", spec("jobs:a", CronSchedule{CronHourly{5}})},
      {"b", spec("jobs:b", CronSchedule{CronExpression{"*/5 * * * *"}})}};
  apply(root, crons(both));
  apply(child, crons(both));
  insert_log(child, "a", 10);
  // A crons module whose crons are absent counts as none.
  modules::AnalyzeResults empty = crons(std::map<std::string, CronSpec>{});
  empty.begin()->second.cron_specs.reset();
  EXPECT_EQ(apply(child, std::move(empty)), config::CronDiff::make({}, {}, {"a", "b"}));
  EXPECT_TRUE(jobs(child).empty());
  EXPECT_EQ(count_logs(child, "a"), 0u);
  EXPECT_EQ(jobs(root).size(), 2u);
  EXPECT_EQ(apply(root, crons(std::nullopt)), config::CronDiff::make({}, {}, {"a", "b"}));
}

TEST_P(CronModelTest, LogRetentionKeepsTheNewest) {
  const cc::ComponentId root = cc::ComponentId::root();
  for (int64_t ts = 1; ts <= 7; ++ts) insert_log(root, "r", ts);
  insert_log(root, "other", 1);
  struct Case {
    uint64_t limit;
    std::vector<int64_t> left;
  };
  for (const Case& c : {Case{9, {1, 2, 3, 4, 5, 6, 7}}, Case{5, {3, 4, 5, 6, 7}},
                        Case{5, {3, 4, 5, 6, 7}}, Case{0, {}}}) {
    database::Transaction tx = begin();
    run(CronModel(tx, root).apply_job_log_retention(CronIdentifier::from_str("r"), c.limit));
    commit(std::move(tx));
    EXPECT_EQ(log_times(root, "r"), c.left) << c.limit;
  }
  EXPECT_EQ(count_logs(root, "other"), 1u);
}

TEST_P(CronModelTest, JobWithoutNextRunFailsToDelete) {
  const cc::ComponentId root = cc::ComponentId::root();
  apply(root, crons(std::map<std::string, CronSpec>{
                  {"lonely", spec("jobs:lonely", CronSchedule{CronHourly{std::nullopt}})}}));
  {
    database::Transaction tx = begin();
    CronModel model(tx, root);
    auto rows = run(model.list_metadata());
    auto next = run(model.next_run(rows.begin()->second->id().developer_id));
    ASSERT_TRUE(next.has_value());
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document((*next)->id()));
    // The executor's read of the job fails the same way.
    EXPECT_EQ(run_error(model.get(rows.begin()->second->id())).display(), "No next run found");
    commit(std::move(tx));
  }
  database::Transaction tx = begin();
  EXPECT_EQ(run_error(CronModel(tx, root).apply(crons(std::nullopt))).display(),
            "No next run found");
}

TEST_P(CronModelTest, GetJoinsTheRowWithItsNextRun) {
  const cc::ComponentId child = make_child_component();
  apply(child, crons(std::map<std::string, CronSpec>{
                   {"j", spec("jobs:j", CronSchedule{CronHourly{std::nullopt}})}}));
  database::Transaction tx = begin();
  CronModel model(tx, child);
  auto rows = run(model.list_metadata());
  std::optional<CronJob> job = run(model.get(rows.begin()->second->id()));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->component, child);
  EXPECT_EQ(job->name.as_str(), "j");
  EXPECT_EQ(job->cron_next_run(), (*run(model.next_run(job->id.developer_id)))->value());
}

TEST_P(CronModelTest, InsertedLogsCarryTheRunTimeAndAPendingResultResolvesAtCommit) {
  const cc::ComponentId root = cc::ComponentId::root();
  apply(root, crons(std::map<std::string, CronSpec>{
                  {"j", spec("jobs:j", CronSchedule{CronInterval{60}}, "[{\"a\":1}]")}}));
  std::optional<sync_types::Timestamp> committed;
  CronJob job = [&] {
    database::Transaction tx = begin();
    CronModel model(tx, root);
    std::optional<CronJob> j = run(model.get(run(model.list_metadata()).begin()->second->id()));
    return *j;
  }();
  // Six runs (one holding the commit-timestamp placeholder): the five newest remain.
  for (int64_t i = 0; i < 6; ++i) {
    CronJob at = job;
    at.next_ts = sync_types::Timestamp::from_i64(1000 + i);
    database::Transaction tx = begin();
    value::PendingValue result =
        i == 5 ? value::PendingValue::placeholder() : value::PendingValue(value::QuorvaValue::int64(i));
    run(CronModel(tx, root).insert_cron_job_log(at, CronStatusSuccess{CronResultDefault{result}},
                                                CronJobLogLines{{"line"}, false}, 0.25));
    committed = run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  EXPECT_EQ(log_times(root, "j"), (std::vector<int64_t>{1001, 1002, 1003, 1004, 1005}));
  database::Transaction tx = begin();
  auto rows = run(database::query_system(tx, value::TableNamespace::global(),
                                         CRON_JOB_LOGS_INDEX_BY_NAME_TS())
                      .eq_str("j")
                      .all());
  const CronJobLog& last = rows.back()->value();
  EXPECT_EQ(last.udf_path.to_string(), "jobs.js:j");
  EXPECT_EQ(last.udf_args.get(), "[{\"a\":1}]");
  EXPECT_EQ(last.log_lines, (CronJobLogLines{{"line"}, false}));
  EXPECT_EQ(last.status,
            CronJobStatus(CronStatusSuccess{CronResultDefault{value::PendingValue(
                value::QuorvaValue::int64(static_cast<int64_t>(committed->nanos())))}}));
  EXPECT_EQ(rows.front()->value().status,
            CronJobStatus(CronStatusSuccess{CronResultDefault{value::QuorvaValue::int64(1)}}));
}

class CronStreamTest : public CronModelTest {
 protected:
  // A cron job of `component` due at `next_ts` (seconds), through a push of one cron.
  void add_job(cc::ComponentId component, std::map<std::string, int64_t> due) {
    std::map<std::string, CronSpec> specs;
    for (const auto& [name, at] : due) specs.emplace(name, spec("jobs:" + name, CronSchedule{CronInterval{60}}));
    apply(component, crons(specs));
    database::Transaction tx = begin();
    CronModel model(tx, component);
    for (auto& [name, row] : run(model.list_metadata())) {
      CronNextRun next = (*run(model.next_run(row->id().developer_id)))->value();
      next.next_ts = sync_types::Timestamp::from_i64(due.at(name.as_str()) * 1'000'000'000);
      run(model.update_job_state(next));
    }
    commit(std::move(tx));
  }
  // The jobs the stream yields as "name@seconds", then "error: ..." when it fails.
  std::vector<std::string> stream(database::Transaction& tx, size_t limit = 100) {
    CronJobStream s = stream_cron_jobs_to_run(tx);
    std::vector<std::string> out;
    try {
      while (out.size() < limit) {
        std::optional<CronJob> job = run(s.next());
        if (!job) break;
        out.push_back(job->name.as_str() + "@" + std::to_string(job->next_ts.nanos() / 1'000'000'000) +
                      (job->component.is_root() ? "" : "/child"));
      }
    } catch (const errors::Error& e) {
      out.push_back("error: " + e.display());
      EXPECT_FALSE(run(s.next()).has_value());
    }
    return out;
  }
};

TEST_P(CronStreamTest, MergesNamespacesByNextRunThenNamespace) {
  const cc::ComponentId child = make_child_component();
  const cc::ComponentId root = cc::ComponentId::root();
  {
    database::Transaction tx = begin();
    EXPECT_TRUE(stream(tx).empty());
  }
  add_job(root, {{"a", 36000}, {"c", 36120}, {"tie", 40000}});
  add_job(child, {{"b", 36060}, {"tie", 40000}});
  database::Transaction tx = begin();
  EXPECT_EQ(stream(tx), (std::vector<std::string>{"a@36000", "b@36060/child", "c@36120",
                                                  "tie@40000", "tie@40000/child"}));
}

TEST_P(CronStreamTest, ReadsOneRowAheadPerNamespace) {
  const cc::ComponentId child = make_child_component();
  add_job(cc::ComponentId::root(), {{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}});
  add_job(child, {{"x", 15}, {"y", 50}});
  auto documents_read = [&](size_t k) {
    database::Transaction tx = begin();
    EXPECT_EQ(stream(tx, k).size(), k);
    return tx.reads().system_size().documents;
  };
  // Each item beyond the first reads one next-run row and its job row; the start reads the
  // first pair of each namespace.
  const uint64_t one = documents_read(1);
  EXPECT_EQ(documents_read(2), one + 2);
  EXPECT_EQ(documents_read(4), one + 6);
}

TEST_P(CronStreamTest, MissingJobRowEndsTheStreamWhereItFalls) {
  const cc::ComponentId root = cc::ComponentId::root();
  add_job(root, {{"a", 10}, {"b", 20}, {"c", 30}});
  auto orphan = [&](const std::string& name) {
    database::Transaction tx = begin();
    CronModel model(tx, root);
    auto rows = run(model.list_metadata());
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document(rows.at(CronIdentifier::from_str(name))->id()));
    commit(std::move(tx));
  };
  orphan("b");
  {
    database::Transaction tx = begin();
    EXPECT_EQ(stream(tx), (std::vector<std::string>{"a@10", "error: No cron job found"}));
  }
  orphan("a");
  database::Transaction tx = begin();
  EXPECT_EQ(stream(tx), (std::vector<std::string>{"error: No cron job found"}));
}

TEST_P(CronStreamTest, MalformedNextRunRowFailsWithItsId) {
  const cc::ComponentId root = cc::ComponentId::root();
  add_job(root, {{"a", 10}});
  std::string id;
  {
    database::Transaction tx = begin();
    CronModel model(tx, root);
    auto rows = run(model.list_metadata());
    auto next = *run(model.next_run(rows.begin()->second->id().developer_id));
    id = (*next).id().developer_id.encode();
    value::QuorvaObject bad = next->value().to_object().insert(
        value::FieldName::from_str("nextTs"), value::QuorvaValue::string("soon"));
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace(next->id(), bad));
    commit(std::move(tx));
  }
  database::Transaction tx = begin();
  EXPECT_EQ(stream(tx), (std::vector<std::string>{"error: Failed to parse document id: " + id}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, CronStreamTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

INSTANTIATE_TEST_SUITE_P(Drivers, CronModelTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace cron_model_test
}  // namespace
}  // namespace quorva::model::cron_jobs
