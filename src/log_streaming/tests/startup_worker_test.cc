// The sink startup worker over a real database (SQLite): `_log_sinks` rows become running sinks
// and back, with their states recorded: pending rows start, active rows of a new process restart
// without verification, tombstoned rows are deleted and their sinks stopped, a kind that cannot
// start fails with its reason, and the deployment information reaches the sinks' metadata.
#include "log_streaming/log_manager.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "log_streaming/tests/scripted_fetch.h"
#include "metrics/reporting.h"
#include "model/backend_info/backend_info.h"
#include "model/log_sinks/log_sinks.h"
#include "model/log_sinks/types/webhook.h"
#include "model/tests/state_test_util.h"

namespace quorva::log_streaming {
namespace {
namespace startup_worker_test {

using model::log_sinks::LocalSinkConfig;
using model::log_sinks::LogSinksModel;
using model::log_sinks::LogSinksTable;
using model::log_sinks::SinkConfig;
using model::log_sinks::SinkState;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class StartupWorkerTest : public model::testing::StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<LogSinksTable>();
    create_table<model::backend_info::BackendInfoTable>();
    file_ = (fs::temp_directory_path() / ("quorva-startup-worker-" + std::to_string(::getpid()) +
                                          ".jsonl"))
                .string();
    fs::remove(file_);
  }
  void TearDown() override {
    stop();
    fs::remove(file_);
    StateDb::TearDown();
  }

  void start() {
    fetch_->rt = rt_.get();
    started_ = LogManager::start_with_handles(LogManagerArgs{
        .runtime = rt_,
        .database = *db_,
        .fetch_client = fetch_,
        .usage_counter = std::make_shared<database::NoopUsageCounter>(),
        .deployment_name = "quorva-test",
        .deployment_region = "local",
    });
    settle();
  }
  void stop() {
    if (started_.client) run(started_.client->shutdown_and_join());
    started_ = {};
    rt_->run_until_idle();
  }
  // Lets the worker finish its passes (each commit wakes it once more).
  void settle() {
    for (int i = 0; i < 5; ++i) {
      rt_->run_until_idle();
      rt_->advance(std::chrono::milliseconds(1));
    }
  }
  value::DeveloperDocumentId add(SinkConfig config) {
    database::Transaction tx = begin();
    value::DeveloperDocumentId id = run(LogSinksModel(tx).add_or_update(std::move(config)));
    commit(std::move(tx));
    return id;
  }
  std::vector<model::log_sinks::LogSinkDocPtr> rows() {
    database::Transaction tx = begin();
    return run(LogSinksModel(tx).get_all());
  }
  SinkState state_of(const value::DeveloperDocumentId& id) {
    for (const auto& row : rows()) {
      if (row->id().developer_id == id) return row->value().status;
    }
    ADD_FAILURE() << "no row " << id.encode();
    return SinkState{};
  }
  void stream(int64_t n) {
    std::vector<LogEvent> events;
    events.push_back(LogEvent{runtime::UnixTimestamp::from_secs(1),
                              events::log_streaming::CustomAudit{json::Value(n)}});
    started_.client->send_logs(std::move(events));
    rt_->advance(std::chrono::milliseconds(*common::knobs::LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS));
    rt_->run_until_idle();
  }

  std::string file_;
  LogManager::Started started_;
  std::shared_ptr<testing::ScriptedFetch> fetch_ = std::make_shared<testing::ScriptedFetch>();
};

SinkConfig webhook() {
  return SinkConfig(model::log_sinks::WebhookConfig{
      .url = *url::Url::parse("http://127.0.0.1:9/hook"),
      .format = model::log_sinks::WebhookFormat::Json,
      .hmac_secret = "quorva-secret",
  });
}

uint64_t startup_failures(std::string_view outcome, std::string_view kind = "webhook") {
  const std::string text = quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string needle = fmt::format(
      "log_sink_egress_failures_total{{outcome=\"{}\",phase=\"startup\",sink_type=\"{}\"}} ",
      outcome, kind);
  const size_t at = text.find(needle);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + needle.size()));
}

TEST_F(StartupWorkerTest, APendingWebhookIsVerifiedOnceAndARestartSendsNothing) {
  using S = testing::ScriptedFetch::Step;
  struct Case {
    const char* name;
    std::vector<S> script;
    // Empty for a start that succeeds.
    std::string reason;
    std::string outcome;
  };
  const Case cases[] = {
      {"refused", {{S::Status, 401}}, "endpoint rejected the request with 401 Unauthorized",
       "rejected"},
      {"failing", std::vector<S>(3, {S::Status, 503}),
       "gave up after 3 attempts, last failure: endpoint returned 503 Service Unavailable",
       "transient"},
      {"hanging", {{S::Hang}}, "Timed out verifying the log stream endpoint", "transient"},
      {"accepted", {{S::Status, 200}}, "", ""},
  };
  start();
  for (const Case& c : cases) {
    fetch_->script.assign(c.script.begin(), c.script.end());
    fetch_->requests.clear();
    fetch_->bodies.clear();
    const uint64_t before = c.outcome.empty() ? 0 : startup_failures(c.outcome);
    const value::DeveloperDocumentId id = add(webhook());
    settle();
    rt_->advance(std::chrono::seconds(16));
    settle();
    const SinkState state = state_of(id);
    if (c.reason.empty()) {
      EXPECT_EQ(state, SinkState(model::log_sinks::SinkActive{})) << c.name;
      EXPECT_EQ(started_.client->running_sink_count(), 1u) << c.name;
      EXPECT_EQ(fetch_->requests.size(), 1u) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<model::log_sinks::SinkFailed>(state)) << c.name;
      EXPECT_EQ(std::get<model::log_sinks::SinkFailed>(state).reason, c.reason) << c.name;
      EXPECT_EQ(startup_failures(c.outcome), before + 1) << c.name;
      EXPECT_EQ(started_.client->running_sink_count(), 0u) << c.name;
    }
  }
  ASSERT_FALSE(fetch_->bodies.empty());
  EXPECT_NE(fetch_->bodies[0].find(R"("message":"Quorva connection test")"), std::string::npos);

  // A new process starts the active webhook without contacting it.
  stop();
  fetch_->requests.clear();
  log::CapturedLogs logs;
  start();
  EXPECT_EQ(started_.client->running_sink_count(), 1u);
  EXPECT_TRUE(fetch_->requests.empty());
  EXPECT_TRUE(logs.contains(log::Level::info, "Starting WebhookSink"));
  EXPECT_FALSE(logs.contains("WebhookSink verified!"));
}

// A stream removed or edited while its start-up check runs (the endpoint refuses, so the check
// retries for seconds) leaves the manager running: no restart, the other stream gets every event,
// and the next pass takes the row as it now is.
TEST_F(StartupWorkerTest, AStreamChangedDuringItsCheckLeavesTheOthersStreaming) {
  using S = testing::ScriptedFetch::Step;
  log::CapturedLogs logs;
  start();
  const value::DeveloperDocumentId local = add(SinkConfig(LocalSinkConfig{file_}));
  settle();
  ASSERT_EQ(state_of(local), SinkState(model::log_sinks::SinkActive{}));
  struct Case {
    const char* name;
    // What another writer does to the row meanwhile.
    std::function<void(const value::DeveloperDocumentId&)> change;
    // Whether a webhook runs afterwards (the edited row, checked again and accepted).
    bool webhook_runs;
  };
  const Case cases[] = {
      {"removed",
       [&](const value::DeveloperDocumentId& id) {
         database::Transaction tx = begin();
         run(LogSinksModel(tx).patch_status(id, model::log_sinks::SinkTombstoned{}));
         commit(std::move(tx));
       },
       false},
      {"edited",
       [&](const value::DeveloperDocumentId& id) {
         database::Transaction tx = begin();
         auto changed = std::get<model::log_sinks::WebhookConfig>(webhook());
         changed.format = model::log_sinks::WebhookFormat::Jsonl;
         run(LogSinksModel(tx).patch_config(id, changed));
         run(LogSinksModel(tx).patch_status(id, model::log_sinks::SinkPending{}));
         commit(std::move(tx));
       },
       true},
  };
  int64_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three refused attempts, then whatever comes next is accepted.
    fetch_->script.assign(3, {S::Fail});
    fetch_->requests.clear();
    const value::DeveloperDocumentId hook = add(webhook());
    rt_->run_until_idle();
    // The check has begun and waits to try again.
    ASSERT_EQ(fetch_->requests.size(), 1u);
    c.change(hook);
    // The check fails while this event waits in the manager for its batch.
    stream(++sent);
    settle();
    EXPECT_FALSE(logs.contains(log::Level::error, "LogManager failed"));
    EXPECT_EQ(count_lines(read_file(file_)), static_cast<size_t>(sent));
    EXPECT_EQ(state_of(local), SinkState(model::log_sinks::SinkActive{}));
    if (c.webhook_runs) {
      EXPECT_EQ(state_of(hook), SinkState(model::log_sinks::SinkActive{}));
      EXPECT_EQ(started_.client->running_sink_count(), 2u);
    } else {
      EXPECT_EQ(rows().size(), 1u);
      EXPECT_EQ(started_.client->running_sink_count(), 1u);
    }
    // Neither outcome was recorded for the row as it was: it never became Failed.
    EXPECT_FALSE(logs.contains("Moving sink Webhook to Failed state"));
  }
}

TEST_F(StartupWorkerTest, PendingPostHogRowsCheckTheirTokenAtTheDefaultHost) {
  using S = testing::ScriptedFetch::Step;
  const model::log_sinks::PostHogLogsConfig logs{.api_key = "phc_secret_key"};
  const model::log_sinks::PostHogErrorTrackingConfig errors_only{.api_key = "phc_secret_key"};
  struct Case {
    const char* name;
    SinkConfig config;
    std::string_view kind;
    uint16_t status;
  };
  const Case cases[] = {
      {"logs refused", SinkConfig(logs), "postHogLogs", 401},
      {"error tracking refused", SinkConfig(errors_only), "postHogErrorTracking", 401},
      {"logs accepted", SinkConfig(logs), "postHogLogs", 200},
      {"error tracking accepted", SinkConfig(errors_only), "postHogErrorTracking", 200},
  };
  start();
  for (const Case& c : cases) {
    fetch_->script.assign({S{S::Status, c.status}});
    fetch_->requests.clear();
    fetch_->bodies.clear();
    const uint64_t before = startup_failures("rejected", c.kind);
    const value::DeveloperDocumentId id = add(c.config);
    settle();
    ASSERT_EQ(fetch_->requests.size(), 1u) << c.name;
    EXPECT_EQ(fetch_->requests[0].url, "https://us.i.posthog.com/decide?v=3") << c.name;
    EXPECT_EQ(fetch_->bodies[0], R"({"api_key":"phc_secret_key","distinct_id":"quorva-verification"})")
        << c.name;
    const SinkState state = state_of(id);
    if (c.status == 200) {
      EXPECT_EQ(state, SinkState(model::log_sinks::SinkActive{})) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<model::log_sinks::SinkFailed>(state)) << c.name;
    // The reason never holds the key.
    EXPECT_EQ(std::get<model::log_sinks::SinkFailed>(state).reason,
              "Failed to verify PostHog project token: endpoint rejected the request with 401 "
              "Unauthorized")
        << c.name;
    EXPECT_EQ(startup_failures("rejected", c.kind), before + 1) << c.name;
  }
}

TEST_F(StartupWorkerTest, APendingRowStartsAndARestartPassesThroughRestarting) {
  log::CapturedLogs logs;
  start();
  // An empty table: the three counts, nothing else.
  EXPECT_TRUE(logs.contains(log::Level::info, "Found 0 sink(s) in `Tombstoned` state"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Found 0 sink(s) in Pending state."));
  EXPECT_TRUE(logs.contains(log::Level::info, "Found 0 inactive sink(s)."));
  EXPECT_EQ(started_.client->running_sink_count(), 0u);

  const value::DeveloperDocumentId id = add(SinkConfig(LocalSinkConfig{file_}));
  settle();
  EXPECT_EQ(state_of(id), SinkState(model::log_sinks::SinkActive{}));
  EXPECT_EQ(started_.client->running_sink_count(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::info, "Starting log sink Local(" + file_ + ")"));
  stream(1);
  EXPECT_EQ(count_lines(read_file(file_)), 1u);

  // A new process: the active row is first marked restarting, then started again.
  stop();
  logs.clear();
  start();
  EXPECT_TRUE(logs.contains(
      log::Level::info,
      "Found log sink with Active status that has not started. Updating to Restarting status and "
      "restarting: Local(" + file_ + ")"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Found 1 sink(s) in Pending state."));
  EXPECT_EQ(state_of(id), SinkState(model::log_sinks::SinkActive{}));
  EXPECT_EQ(started_.client->running_sink_count(), 1u);
  stream(2);
  EXPECT_EQ(count_lines(read_file(file_)), 2u);
}

TEST_F(StartupWorkerTest, ReplacingAndTombstoningChangeTheRunningSink) {
  start();
  const value::DeveloperDocumentId first = add(SinkConfig(LocalSinkConfig{file_}));
  settle();
  const std::string second_file = file_ + ".2";
  fs::remove(second_file);
  // Adding another of the kind tombstones the first row: deleted, and the new sink replaces it.
  const value::DeveloperDocumentId second = add(SinkConfig(LocalSinkConfig{second_file}));
  settle();
  std::vector<model::log_sinks::LogSinkDocPtr> now = rows();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->id().developer_id, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(started_.client->running_sink_count(), 1u);
  stream(1);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(count_lines(read_file(second_file)), 1u);

  // Tombstoned: the row goes and the sink stops; later events reach nothing.
  {
    database::Transaction tx = begin();
    run(LogSinksModel(tx).patch_status(second, model::log_sinks::SinkTombstoned{}));
    commit(std::move(tx));
  }
  settle();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(started_.client->running_sink_count(), 0u);
  stream(2);
  EXPECT_EQ(count_lines(read_file(second_file)), 1u);
  fs::remove(second_file);
}

TEST_F(StartupWorkerTest, AKindThatCannotStartFailsWithItsReasonAndStaysFailed) {
  start();
  log::CapturedLogs logs;
  const value::DeveloperDocumentId id = add(SinkConfig(
      model::log_sinks::PostHogLogsConfig{.api_key = "phc_secret_key", .host = "not a url"}));
  settle();
  const SinkState state = state_of(id);
  ASSERT_TRUE(std::holds_alternative<model::log_sinks::SinkFailed>(state));
  const std::string reason = std::get<model::log_sinks::SinkFailed>(state).reason;
  // Its host makes no URL: an error without a public message, reported, and the row's reason is
  // the public text of such errors.
  EXPECT_EQ(reason, "Your request couldn't be completed. Try again later.");
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Moving sink PostHogLogs to Failed state. Reason: " + reason));
  EXPECT_EQ(started_.client->running_sink_count(), 0u);
  // A failed row is left alone by later passes.
  add(SinkConfig(LocalSinkConfig{file_}));
  settle();
  EXPECT_EQ(state_of(id), state);
}

TEST_F(StartupWorkerTest, DeploymentInformationReachesTheMetadata) {
  start();
  LoggingDeploymentMetadata before = started_.metadata->get();
  EXPECT_EQ(before, (LoggingDeploymentMetadata{.deployment_name = "quorva-test",
                                               .deployment_region = "local"}));
  // A change of the deployment information row wakes the worker, which copies it in.
  using model::testing::i64;
  using model::testing::str;
  insert_committed<model::backend_info::BackendInfoTable>(model::testing::obj({
      {"org", i64(1)},
      {"project", i64(2)},
      {"instance", i64(3)},
      {"deploymentType", str("prod")},
      {"deploymentRef", str("quorva-ref")},
      {"projectName", str("app")},
      {"projectSlug", str("app-slug")},
  }));
  settle();
  EXPECT_EQ(started_.metadata->get(),
            (LoggingDeploymentMetadata{.deployment_name = "quorva-test",
                                       .deployment_type = common::types::DeploymentType::Prod,
                                       .deployment_ref = "quorva-ref",
                                       .project_name = "app",
                                       .project_slug = "app-slug",
                                       .deployment_region = "local"}));
}

}  // namespace startup_worker_test
}  // namespace
}  // namespace quorva::log_streaming
