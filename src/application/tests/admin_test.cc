// The application's administrative operations over a whole application on SQLite: pausing and
// resuming with their audit events, table shapes at a timestamp, the environment variable checks
// and list helpers, and the management of log sinks with their audit events and row states.
#include "application/admin.h"

#include <gtest/gtest.h>

#include <fstream>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/application.h"
#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/log/log.h"
#include "errors/testing.h"
#include "metrics/reporting.h"
#include "model/backend_state/backend_state.h"
#include "model/log_sinks/log_sinks.h"

namespace quorva::application {
namespace {
namespace admin_test {

using common::types::UserStopState;
using errors::testing::catch_error;
using model::log_sinks::SinkConfig;
using model::testing::Driver;

Identity admin() {
  return Identity::InstanceAdmin{
      common::identity::AdminIdentity{"quorva-test",
                                      common::identity::AdminIdentityPrincipal{
                                          common::identity::AdminIdentityPrincipal::Member{{7}}},
                                      {}}};
}

SinkConfig datadog(std::string service) {
  model::log_sinks::DatadogConfig config;
  config.service = std::move(service);
  return config;
}

std::string state_name(const model::log_sinks::SinkState& s) {
  return std::string(model::log_sinks::SinkState::kVariantNames[s.index()]);
}

class AdminTest : public testing::ApplicationFixture {
 protected:
  // Whether the log manager follows `_log_sinks`, with a local log sink whose lines count what
  // was streamed. Off, the rows stay as the facade wrote them.
  virtual bool streams() const { return false; }
  void SetUp() override {
    ApplicationFixture::SetUp();
    ApplicationInputs in = inputs(storages());
    if (streams()) {
      in.local_log_sink_path = stream_file();
    } else {
      in.follow_log_sinks = false;
    }
    app_.emplace(run(Application::create(std::move(in))));
  }
  std::string stream_file() const { return dir_.path() + "/stream.jsonl"; }
  void TearDown() override {
    if (app_) run(app_->shutdown());
    app_.reset();
    ApplicationFixture::TearDown();
  }

  std::vector<std::string> audit() {
    database::Transaction tx = begin();
    return run(testing::audit_rows(tx));
  }
  UserStopState stop_state() {
    database::Transaction tx = begin();
    return run(model::backend_state::BackendStateModel(tx).get_backend_state())->value().user;
  }
  // Every `_log_sinks` row as listed, by id.
  std::map<std::string, LogSinkWithId> sinks() {
    database::Transaction tx = begin();
    std::map<std::string, LogSinkWithId> out;
    for (LogSinkWithId& s :
         log_sinks_with_ids(run(model::log_sinks::LogSinksModel(tx).get_all()))) {
      out.emplace(s.id.encode(), std::move(s));
    }
    return out;
  }
  std::string add(SinkConfig config, Identity identity = admin()) {
    return run(app_->add_log_sink(std::move(identity), RequestMetadata{"127.0.0.1", "curl/8"},
                                  std::move(config)))
        .encode();
  }
  // Audit-log events that reached the local log sink's file.
  uint64_t streamed() const {
    std::ifstream in(stream_file());
    uint64_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find(R"("topic":"audit_log")") != std::string::npos;
    }
    return n;
  }
  // One aggregation interval (5 s) and the sink's start lie between a commit and its line.
  void wait_streamed(uint64_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (streamed() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "streamed " << streamed() << " of " << n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  template <typename F>
  errors::testing::Caught refusal(F&& f) {
    return catch_error([&] { (void)run(f()); });
  }

  std::optional<Application> app_;
};

class AdminStreamTest : public AdminTest {
 protected:
  bool streams() const override { return true; }
};

TEST_P(AdminStreamTest, PauseAndResumeRecordOneEventPerChange) {
  struct Step {
    const char* what;
    Identity identity;
    UserStopState state;
    // The refusal's tag, or none.
    std::optional<std::string> refused;
    UserStopState after;
    std::vector<std::string> audit;
  };
  const std::string pause = "pause_deployment {}";
  const std::string unpause = "unpause_deployment {}";
  const Step steps[] = {
      {"resume a running deployment",
       admin(),
       UserStopState::None,
       std::nullopt,
       UserStopState::None,
       {}},
      {"pause", admin(), UserStopState::Paused, std::nullopt, UserStopState::Paused, {pause}},
      {"pause again", admin(), UserStopState::Paused, std::nullopt, UserStopState::Paused, {pause}},
      {"a user asks for the state already set",
       Identity::unknown(),
       UserStopState::Paused,
       std::nullopt,
       UserStopState::Paused,
       {pause}},
      {"a user resumes",
       Identity::unknown(),
       UserStopState::None,
       "SystemIdentityRequired",
       UserStopState::Paused,
       {pause}},
      {"the system resumes",
       Identity::system(),
       UserStopState::None,
       std::nullopt,
       UserStopState::None,
       {pause, unpause}},
  };
  const uint64_t streamed_before = streamed();
  for (const Step& step : steps) {
    auto caught = catch_error([&] { run(app_->set_user_stop_state(step.identity, step.state)); });
    EXPECT_EQ(caught.tag, step.refused) << step.what << ": " << caught.message;
    EXPECT_EQ(caught.thrown, step.refused.has_value()) << step.what;
    EXPECT_EQ(stop_state(), step.after) << step.what;
    EXPECT_EQ(audit(), step.audit) << step.what;
  }
  // Each committed event also went to the log streams, and only those.
  wait_streamed(streamed_before + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(streamed(), streamed_before + 2);

  // The gate follows the stored state.
  run(app_->set_user_stop_state(admin(), UserStopState::Paused));
  EXPECT_EQ(refusal([&] { return app_->bail_if_not_running(); }).tag, "BackendIsNotRunning");
  run(app_->set_user_stop_state(admin(), UserStopState::None));
  run(app_->bail_if_not_running());
}

// The samples of table_summary_bootstrap_seconds_count with status "success".
double bootstrap_successes() {
  std::istringstream text(quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text());
  double sum = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find("table_summary_bootstrap_seconds_count{") != std::string::npos &&
        line.find(R"(status="success")") != std::string::npos) {
      sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return sum;
}

TEST_P(AdminTest, TableShapesAtTheirTimestampOrCaughtUp) {
  // The table summary worker publishes shapes once it has bootstrapped.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app_->database().table_shapes() == nullptr) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no shapes published";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const database::table_summary::TableShapesPtr published = app_->database().table_shapes();
  const auto published_ts = common::types::RepeatableTimestamp::new_validated(published->ts());

  // At the published timestamp: the published shapes themselves, nothing rebuilt. (The worker
  // times its own bootstrap just after publishing, so the metric is read only further on.)
  {
    log::CapturedLogs logs;
    EXPECT_EQ(run(app_->table_shapes_at(published_ts)), published);
    EXPECT_FALSE(logs.contains("Catching up table shapes"));
  }

  // After a commit: rebuilt for the later timestamp, timed, and not published.
  run(app_->set_user_stop_state(admin(), UserStopState::Paused));
  const common::types::RepeatableTimestamp now = app_->database().now_ts_for_reads();
  ASSERT_GT(now.ts(), published->ts());
  const double timed = bootstrap_successes();
  log::CapturedLogs logs;
  const database::table_summary::TableShapesPtr caught_up = run(app_->table_shapes_at(now));
  ASSERT_NE(caught_up, nullptr);
  EXPECT_EQ(caught_up->ts(), now.ts());
  EXPECT_TRUE(logs.contains(log::Level::info,
                            fmt::format("Catching up table shapes from published ts {} to {}",
                                        published->ts().display(), now.display())));
  EXPECT_EQ(bootstrap_successes(), timed + 1);
  EXPECT_NE(app_->database().table_shapes(), caught_up);
}

TEST_P(AdminStreamTest, AddingALogSinkStreamsItsAuditEvent) {
  const uint64_t streamed_before = streamed();
  const std::string a = add(datadog("first"));
  wait_streamed(streamed_before + 1);
  std::ifstream in(stream_file());
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("topic":"audit_log")") != std::string::npos) last = line;
  }
  EXPECT_NE(last.find(R"("audit_log_action":"create_integration")"), std::string::npos) << last;
  EXPECT_NE(last.find(a), std::string::npos) << last;
}

TEST_P(AdminTest, LogSinksChangeTheirRowsWithOneEventEach) {
  const std::string a = add(datadog("first"));
  EXPECT_EQ(audit(), (std::vector<std::string>{R"(create_integration {"id":")" + a +
                                               R"(","type":"datadog"})"}));
  EXPECT_EQ(state_name(sinks().at(a).status), "pending");

  // A second sink of the same kind tombstones the first in the same commit.
  const std::string b = add(datadog("second"));
  {
    auto rows = sinks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(state_name(rows.at(a).status), "deleting");
    EXPECT_EQ(state_name(rows.at(b).status), "pending");
    EXPECT_EQ(rows.at(b).config, datadog("second"));
  }
  EXPECT_EQ(audit().back(), R"(create_integration {"id":")" + b + R"(","type":"datadog"})");
  EXPECT_EQ(run(app_->must_get_log_sink_by_id(b)).config, datadog("second"));

  // The tombstoned sink cannot be read, removed or reset to pending, but its configuration can be
  // patched (the row is still there).
  EXPECT_EQ(refusal([&] { return app_->must_get_log_sink_by_id(a); }).tag, "LogStreamDoesntExist");
  const value::DeveloperDocumentId a_id = value::DeveloperDocumentId::from_str(a);
  const auto removed_a = refusal([&] { return app_->remove_log_sink_by_id(admin(), {}, a_id); });
  EXPECT_EQ(removed_a.tag, "LogStreamDoesntExist");
  EXPECT_EQ(removed_a.message,
            "No log stream with the given id " + a + " exists for this deployment.");
  run(app_->patch_log_sink_config(admin(), {}, a, datadog("patched")));
  EXPECT_EQ(state_name(sinks().at(a).status), "deleting");
  EXPECT_EQ(sinks().at(a).config, datadog("patched"));
  EXPECT_EQ(audit().back(), R"(update_integration {"id":")" + a + R"(","type":"datadog"})");

  const size_t events = audit().size();
  EXPECT_EQ(refusal([&] { return app_->reset_log_sink_to_pending(a_id); }).tag,
            "LogStreamDoesntExist");
  EXPECT_EQ(state_name(sinks().at(a).status), "deleting");
  // A live sink is set back to pending, without an audit event.
  const value::DeveloperDocumentId b_live = value::DeveloperDocumentId::from_str(b);
  {
    database::Transaction tx = begin();
    run(model::log_sinks::LogSinksModel(tx).patch_status(b_live,
                                                         model::log_sinks::SinkActive{}));
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  run(app_->reset_log_sink_to_pending(b_live));
  EXPECT_EQ(state_name(sinks().at(b).status), "pending");
  EXPECT_EQ(sinks().at(b).config, datadog("second"));
  EXPECT_EQ(audit().size(), events);

  // Removing tombstones the row and records its kind; a second remove finds nothing.
  const value::DeveloperDocumentId b_id = value::DeveloperDocumentId::from_str(b);
  run(app_->remove_log_sink_by_id(admin(), {}, b_id));
  EXPECT_EQ(state_name(sinks().at(b).status), "deleting");
  EXPECT_EQ(audit().back(), R"(delete_integration {"id":")" + b + R"(","type":"datadog"})");
  EXPECT_EQ(refusal([&] { return app_->remove_log_sink_by_id(admin(), {}, b_id); }).tag,
            "LogStreamDoesntExist");
  EXPECT_EQ(refusal([&] { return app_->must_get_log_sink_by_id(b); }).tag, "LogStreamDoesntExist");

  // Ids that name nothing, ids that are no ids, and callers that may not write audit events:
  // refused, and nothing changes.
  const auto rows_before = sinks();
  const size_t audit_before = audit().size();
  const value::DeveloperDocumentId missing(a_id.table(), value::InternalId());
  struct Refusal {
    const char* what;
    std::function<runtime::Future<void>()> call;
    std::string tag;
  };
  const Refusal refusals[] = {
      {"patch a missing sink",
       [&] { return app_->patch_log_sink_config(admin(), {}, missing.encode(), datadog("x")); },
       "LogStreamDoesntExist"},
      {"remove a missing sink", [&] { return app_->remove_log_sink_by_id(admin(), {}, missing); },
       "LogStreamDoesntExist"},
      {"reset a missing sink", [&] { return app_->reset_log_sink_to_pending(missing); },
       "LogStreamDoesntExist"},
      {"patch with an id that is no id",
       [&] { return app_->patch_log_sink_config(admin(), {}, "not-an-id", datadog("x")); },
       "InvalidLogStreamId"},
      {"read with an id that is no id",
       [&]() -> runtime::Future<void> {
         std::string id = "not-an-id";
         (void)co_await app_->must_get_log_sink_by_id(std::move(id));
       },
       "InvalidLogStreamId"},
      {"a user adds",
       [&]() -> runtime::Future<void> {
         Identity user = Identity::unknown();
         RequestMetadata none;
         SinkConfig config = datadog("x");
         (void)co_await app_->add_log_sink(std::move(user), std::move(none), std::move(config));
       },
       "SystemIdentityRequired"},
      {"a user patches",
       [&] { return app_->patch_log_sink_config(Identity::unknown(), {}, a, datadog("x")); },
       "SystemIdentityRequired"},
  };
  for (const Refusal& r : refusals) {
    auto caught = refusal(r.call);
    EXPECT_EQ(caught.tag, r.tag) << r.what << ": " << caught.message;
  }
  EXPECT_EQ(refusal(refusals[3].call).message, "The log stream id is invalid");
  EXPECT_EQ(sinks().size(), rows_before.size());
  for (const auto& [id, row] : rows_before) EXPECT_EQ(sinks().at(id), row) << id;
  EXPECT_EQ(audit().size(), audit_before);
}

TEST_P(AdminTest, AddsStopAtFiveLiveSinks) {
  const SinkConfig kinds[] = {
      model::log_sinks::LocalSinkConfig{dir_.path() + "/app.log"},
      datadog("app"),
      model::log_sinks::WebhookConfig{.url = *url::Url::parse("http://127.0.0.1:9/hook"),
                                      .format = model::log_sinks::WebhookFormat::Json,
                                      .hmac_secret = "quorva-secret"},
      model::log_sinks::AxiomConfig{},
      model::log_sinks::SentryConfig{.dsn = sentry::Dsn::parse("http://public@127.0.0.1:9/1")},
  };
  std::vector<std::string> ids;
  for (const SinkConfig& k : kinds) ids.push_back(add(k));
  const size_t events = audit().size();

  // A sixth kind, or a replacement of a live kind: refused alike.
  for (const SinkConfig& k :
       {SinkConfig(model::log_sinks::PostHogLogsConfig{}), datadog("replacement")}) {
    auto caught = catch_error([&] { (void)add(k); });
    EXPECT_EQ(caught.tag, "LogSinkQuotaExceeded") << k.kind_name();
    EXPECT_EQ(caught.message,
              "Cannot add more LogSinks, the quota for this project has been reached.");
  }
  EXPECT_EQ(sinks().size(), 5u);
  EXPECT_EQ(audit().size(), events);

  // Tombstoned rows do not count.
  run(app_->remove_log_sink_by_id(admin(), {}, value::DeveloperDocumentId::from_str(ids[2])));
  const std::string posthog = add(model::log_sinks::PostHogLogsConfig{});
  EXPECT_EQ(audit().back(),
            R"(create_integration {"id":")" + posthog + R"(","type":"postHogLogs"})");
  EXPECT_EQ(sinks().size(), 6u);
}

TEST_P(AdminTest, ConcurrentAddsOfOneKindLeaveOneLiveSink) {
  const auto both = [&]() -> runtime::Future<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    RequestMetadata none;
    Identity first = admin(), second = admin();
    SinkConfig one = datadog("one"), two = datadog("two");
    runtime::Future<value::DeveloperDocumentId> a = app_->add_log_sink(first, none, one);
    runtime::Future<value::DeveloperDocumentId> b = app_->add_log_sink(second, none, two);
    (void)co_await (std::move(a) && std::move(b));
  };
  run(both());
  size_t live = 0;
  for (const auto& [id, row] : sinks()) live += !row.status.is_tombstoned();
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(audit().size(), 2u);
}

// Clearing tables asks for the import right first, then swaps in the empty tables with one
// `clear_tables` event carrying the request's client.
TEST_P(AdminTest, ClearingTablesNeedsTheImportRight) {
  using common::components::ComponentPath;
  const std::vector<std::pair<ComponentPath, value::TableName>> tables{
      {ComponentPath::root(), value::TableName::from_str("notes")}};
  const size_t events = audit().size();
  auto refused = refusal([&] { return app_->clear_tables(Identity::unknown(), tables, {}, nullptr); });
  EXPECT_TRUE(refused.thrown);
  EXPECT_EQ(refused.tag, "BadDeployKey");
  EXPECT_EQ(audit().size(), events);

  EXPECT_EQ(run(app_->clear_tables(admin(), tables, RequestMetadata{"127.0.0.1", "curl/8"},
                                   nullptr)),
            0u);
  const std::vector<std::string> rows = audit();
  ASSERT_EQ(rows.size(), events + 1);
  EXPECT_EQ(rows.back().rfind("clear_tables", 0), 0u) << rows.back();
  database::Transaction tx = begin();
  EXPECT_TRUE(tx.table_mapping()
                  .namespace_view(value::TableNamespace::global())
                  .name_exists(value::TableName::from_str("notes")));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AdminTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, AdminStreamTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

// ---- The pure helpers

common::components::EnvVarValidator validator(std::string json) {
  return common::components::EnvVarValidator::try_from({std::move(json), std::nullopt});
}

TEST(EnvVarValidationTest, OnlyDeclaredIdentifiersAreChecked) {
  using common::env_vars::EnvVarName;
  using common::env_vars::EnvVarValue;
  common::components::EnvVarValidatorMap validators;
  validators.emplace(sync_types::Identifier::from_str("MODE"),
                     validator(R"({"type":"union","value":[{"type":"literal","value":"dev"},)"
                               R"({"type":"literal","value":"prod"}]})"));
  validators.emplace(sync_types::Identifier::from_str("NAME"), validator(R"({"type":"string"})"));
  struct Case {
    std::map<std::string, std::string> vars;
    // The refusal's message, or empty.
    std::string refused;
  };
  const std::string long_name(70, 'A');
  const Case cases[] = {
      {{{"MODE", "prod"}, {"NAME", "anything"}}, ""},
      // No validator declared, or a name no identifier can be: not checked.
      {{{"OTHER", "x"}, {"_", "x"}, {long_name, "x"}}, ""},
      {{{"MODE", "staging"}}, "Environment variable MODE does not match its declared validator: "},
      // The first failure in name order.
      {{{"NAME", "x"}, {"MODE", "test"}, {"Z", "y"}},
       "Environment variable MODE does not match its declared validator: "},
  };
  for (const Case& c : cases) {
    std::map<EnvVarName, EnvVarValue> vars;
    for (const auto& [name, value] : c.vars) {
      vars.emplace(EnvVarName::from_str(name), EnvVarValue::from_str(value));
    }
    auto caught = catch_error([&] { validate_env_var_values(vars, validators); });
    if (c.refused.empty()) {
      EXPECT_FALSE(caught.thrown) << caught.message;
      continue;
    }
    EXPECT_EQ(caught.tag, "InvalidEnvironmentVariable");
    EXPECT_TRUE(caught.bad_request);
    EXPECT_TRUE(caught.message.starts_with(c.refused)) << caught.message;
    // The validator's own text follows.
    EXPECT_GT(caught.message.size(), c.refused.size()) << caught.message;
  }
}

TEST(EnvVarChangeListsTest, UnsetNamesAndIntersections) {
  using model::environment_variables::EnvVarChange;
  auto name = [](std::string_view n) { return common::env_vars::EnvVarName::from_str(n); };
  const std::vector<EnvVarChange> changes = {
      {EnvVarChange::Unset{name("B")}},
      {EnvVarChange::Set{{name("A"), common::env_vars::EnvVarValue::from_str("1")}}},
      {EnvVarChange::Unset{name("C")}},
      {EnvVarChange::Unset{name("B")}},
  };
  EXPECT_EQ(unset_env_var_names(changes), (std::vector<std::string>{"B", "C", "B"}));

  struct Case {
    std::vector<std::string> first, second, out;
  };
  const Case cases[] = {
      {{"B", "C", "B"}, {"B"}, {"B", "B"}},
      {{"a", "A"}, {"A"}, {"A"}},
      {{"X", "Y"}, {}, {}},
      {{}, {"X"}, {}},
      {{"Y", "X"}, {"X", "Y"}, {"Y", "X"}},
  };
  for (const Case& c : cases) EXPECT_EQ(intersect_names(c.first, c.second), c.out);
}

}  // namespace admin_test
}  // namespace
}  // namespace quorva::application
