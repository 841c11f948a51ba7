// Log sinks: the stored forms of a sink's state and configuration (tags, reasons, topics, the
// errors of malformed rows) and the model's reads and writes (one live row per kind, tombstones,
// lookups by id, patches, start-up registration).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "model/log_sinks/log_sinks.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace log_sinks_test {

using log_sinks::LocalSinkConfig;
using log_sinks::LogSinksModel;
using log_sinks::LogSinksRow;
using log_sinks::LogSinksTable;
using log_sinks::LogTopic;
using log_sinks::SinkActive;
using log_sinks::SinkConfig;
using log_sinks::SinkFailed;
using log_sinks::SinkPending;
using log_sinks::SinkState;
using log_sinks::SinkTombstoned;
using log_sinks::SinkType;

value::QuorvaValue o(std::vector<std::pair<std::string, value::QuorvaValue>> fields) {
  return value::QuorvaValue(obj(std::move(fields)));
}
value::QuorvaValue arr(std::vector<value::QuorvaValue> items) {
  return value::QuorvaValue(value::QuorvaArray::try_from(std::move(items)));
}
value::QuorvaObject local_config(std::string path) {
  return obj({{"type", str("local")}, {"path", str(std::move(path))}});
}
value::QuorvaObject row_of(value::QuorvaValue status, value::QuorvaValue config) {
  return obj({{"status", std::move(status)}, {"config", std::move(config)}});
}
value::QuorvaValue state(const char* tag) { return o({{"type", str(tag)}}); }

const std::string kStateTags = "one of `pending`, `restarting`, `failed`, `active`, `deleting`";
const std::string kConfigTags =
    "one of `local`, `datadog`, `webhook`, `axiom`, `sentry`, `postHogLogs`, "
    "`postHogErrorTracking`";

TEST(LogSinksRowTest, StatesRoundTripThroughTheirTags) {
  const std::vector<std::pair<SinkState, value::QuorvaObject>> forms = {
      {SinkPending{}, obj({{"type", str("pending")}})},
      {log_sinks::SinkRestarting{}, obj({{"type", str("restarting")}})},
      {SinkFailed{""}, obj({{"type", str("failed")}, {"reason", str("")}})},
      {SinkActive{}, obj({{"type", str("active")}})},
      {SinkTombstoned{}, obj({{"type", str("deleting")}})},
  };
  for (const auto& [s, stored] : forms) {
    EXPECT_EQ(s.to_object(), stored);
    LogSinksRow row{s, LocalSinkConfig{"/var/log/app.log"}};
    auto back = read_stored<LogSinksRow>(row.to_object());
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.record, row);
  }
}

TEST(LogSinksRowTest, ReadingRowsAndStates) {
  const value::QuorvaValue local = value::QuorvaValue(local_config("/tmp/sink.log"));
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<LogSinksRow> row;
    std::string error;
  };
  const LocalSinkConfig path{"/tmp/sink.log"};
  const std::vector<Case> cases = {
      {"extra row field is skipped",
       obj({{"status", state("active")}, {"config", local}, {"x", i64(1)}}),
       LogSinksRow{SinkActive{}, path}, ""},
      {"pending with a reason ignores it",
       row_of(o({{"type", str("pending")}, {"reason", str("r")}}), local),
       LogSinksRow{SinkPending{}, path}, ""},
      {"deleting is the tombstone", row_of(state("deleting"), local),
       LogSinksRow{SinkTombstoned{}, path}, ""},
      {"state as an array", row_of(arr({str("failed"), str("boom")}), local),
       LogSinksRow{SinkFailed{"boom"}, path}, ""},
      {"tombstoned is no tag", row_of(state("tombstoned"), local), std::nullopt,
       "unknown variant `tombstoned`, expected " + kStateTags},
      {"failed without reason", row_of(state("failed"), local), std::nullopt,
       "missing field `reason`"},
      {"state as a bare string", row_of(str("active"), local), std::nullopt,
       "invalid type: string \"active\", expected internally tagged enum SerializedSinkState"},
      {"tag as a number", row_of(o({{"type", i64(3)}}), local), std::nullopt,
       "Invalid type: received Int64, expected String"},
      {"no status, no config", obj({{"x", i64(1)}}), std::nullopt, "missing field `status`"},
      {"no config", obj({{"status", state("active")}}), std::nullopt, "missing field `config`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_stored<LogSinksRow>(c.body);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.record, c.row);
  }
}

// A Datadog configuration object with its required settings and `extra` beside them.
value::QuorvaValue datadog_object(std::vector<std::pair<std::string, value::QuorvaValue>> extra) {
  std::vector<std::pair<std::string, value::QuorvaValue>> fields = {{"type", str("datadog")},
                                                                    {"siteLocation", str("US1")},
                                                                    {"ddApiKey", str("k")},
                                                                    {"ddTags", arr({})},
                                                                    {"version", str("2")}};
  for (auto& f : extra) fields.push_back(std::move(f));
  return o(std::move(fields));
}

log_sinks::DatadogConfig datadog_settings(std::optional<log_sinks::TopicSet> topics) {
  return log_sinks::DatadogConfig{.site_location = log_sinks::DatadogSiteLocation::US1,
                                  .dd_api_key = "k",
                                  .dd_tags = {},
                                  .version = events::log_streaming::LogEventFormatVersion::V2,
                                  .service = std::nullopt,
                                  .topics = std::move(topics)};
}

TEST(LogSinksRowTest, ReadingConfigurations) {
  struct Case {
    const char* name;
    value::QuorvaValue config;
    std::optional<SinkConfig> parsed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"local", value::QuorvaValue(local_config("/a b/c.log")), LocalSinkConfig{"/a b/c.log"}, ""},
      {"local with an extra field",
       o({{"type", str("local")}, {"path", str("/p")}, {"level", str("x")}}), LocalSinkConfig{"/p"},
       ""},
      {"local as an array", arr({str("local"), str("/p")}), LocalSinkConfig{"/p"}, ""},
      {"local array without path", arr({str("local")}), std::nullopt,
       "invalid length 0, expected struct variant SerializedSinkConfig::Local with 1 element"},
      {"empty array", arr({}), std::nullopt, "missing field `type`"},
      {"local without path", o({{"type", str("local")}}), std::nullopt, "missing field `path`"},
      {"path without type", o({{"path", str("/p")}}), std::nullopt, "missing field `type`"},
      {"numeric tag", o({{"type", i64(7)}, {"path", str("/p")}}), std::nullopt,
       "Invalid type: received Int64, expected String"},
      {"capitalised tag", o({{"type", str("Local")}, {"path", str("/p")}}), std::nullopt,
       "unknown variant `Local`, expected " + kConfigTags},
      {"topics collapse and are ordered",
       datadog_object({{"topics", arr({str("exception"), str("console"), str("console")})}}),
       SinkConfig{datadog_settings(log_sinks::TopicSet{LogTopic::Console, LogTopic::Exception})},
       ""},
      {"no topics stays absent", datadog_object({}), SinkConfig{datadog_settings(std::nullopt)},
       ""},
      {"empty topics stay empty", datadog_object({{"topics", arr({})}}),
       SinkConfig{datadog_settings(log_sinks::TopicSet{})}, ""},
      {"topic in other case", datadog_object({{"topics", arr({str("Console")})}}), std::nullopt,
       "Matching variant not found"},
      {"topic cut short", datadog_object({{"topics", arr({str("consol")})}}), std::nullopt,
       "Matching variant not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_stored<LogSinksRow>(row_of(state("pending"), c.config));
    EXPECT_EQ(out.error, c.error);
    if (c.parsed) {
      ASSERT_TRUE(out.record.has_value());
      EXPECT_EQ(out.record->config, *c.parsed);
    }
  }
  // Written back: the settings and topics (in topic order), unknown fields dropped.
  EXPECT_EQ(
      SinkConfig{datadog_settings(log_sinks::TopicSet{LogTopic::Exception, LogTopic::Console})}
          .to_object(),
      *datadog_object(
           {{"service", value::QuorvaValue()}, {"topics", arr({str("console"), str("exception")})}})
           .as_object());
  EXPECT_EQ(SinkConfig{LocalSinkConfig{"/p"}}.to_object(), local_config("/p"));
}

// Every kind's settings are checked by its own conversion when a row is read: a row that does not
// make a sink of its kind is refused as a whole (and so never reaches the log manager), and a read
// row is written back in its kind's form. Displays name the kind around its settings' display.
TEST(LogSinksRowTest, EachKindIsCheckedWhenARowIsRead) {
  struct Case {
    const char* name;
    value::QuorvaValue config;
    // Empty when the row is refused.
    std::string display;
    std::string error;
  };
  const std::string dsn = "https://public@sentry.example/1";
  const std::vector<Case> cases = {
      {"datadog", datadog_object({}), "Datadog(DatadogConfig { version: V2, ... })", ""},
      {"datadog without its site",
       o({{"type", str("datadog")}, {"ddApiKey", str("k")}, {"ddTags", arr({})}}), "",
       "missing field `siteLocation`"},
      {"datadog on an unknown site", datadog_object({{"siteLocation", str("us1")}}), "",
       "unknown variant `us1`, expected one of `US1`, `US3`, `US5`, `EU`, `US1_FED`, `AP1`"},
      {"datadog of version 3", datadog_object({{"version", str("3")}}), "",
       "Invalid LogEventFormatVersion: 3"},
      {"webhook",
       o({{"type", str("webhook")},
          {"url", str("https://hooks.example")},
          {"format", str("jsonl")},
          {"hmacSecret", str("s")}}),
       "Webhook(WebhookConfig { url: ... })", ""},
      {"webhook without a secret",
       o({{"type", str("webhook")},
          {"url", str("https://hooks.example/")},
          {"format", str("json")}}),
       "", "missing field `hmacSecret`"},
      {"webhook with a relative URL",
       o({{"type", str("webhook")},
          {"url", str("/hook")},
          {"format", str("json")},
          {"hmacSecret", str("s")}}),
       "", "invalid URL"},
      {"webhook format in capitals",
       o({{"type", str("webhook")},
          {"url", str("https://hooks.example/")},
          {"format", str("JSON")},
          {"hmacSecret", str("s")}}),
       "", "unknown variant `JSON`, expected `json` or `jsonl`"},
      {"axiom of version 1",
       o({{"type", str("axiom")},
          {"apiKey", str("k")},
          {"datasetName", str("d")},
          {"attributes", arr({})}}),
       "Axiom(AxiomConfig { version:V1 ... })", ""},
      {"axiom without attributes",
       o({{"type", str("axiom")}, {"apiKey", str("k")}, {"datasetName", str("d")}}), "",
       "missing field `attributes`"},
      {"sentry", o({{"type", str("sentry")}, {"dsn", str(dsn)}, {"version", str("2")}}),
       "Sentry(SentryConfig { dsn: ..., version: 2 })", ""},
      {"sentry without a DSN", o({{"type", str("sentry")}, {"version", str("2")}}), "",
       "missing field `dsn`"},
      {"posthog logs", o({{"type", str("postHogLogs")}, {"apiKey", str("k")}}),
       "PostHogLogs(PostHogLogsConfig { host: \"https://us.i.posthog.com\" })", ""},
      {"posthog logs without a key", o({{"type", str("postHogLogs")}}), "",
       "missing field `apiKey`"},
      {"posthog error tracking",
       o({{"type", str("postHogErrorTracking")},
          {"apiKey", str("k")},
          {"host", str("https://ph.example")}}),
       "PostHogErrorTracking(PostHogErrorTrackingConfig { host: \"https://ph.example\" })", ""},
      {"posthog error tracking without a key", o({{"type", str("postHogErrorTracking")}}), "",
       "missing field `apiKey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_stored<LogSinksRow>(row_of(state("active"), c.config));
    EXPECT_EQ(out.error, c.error);
    if (!c.error.empty()) continue;
    ASSERT_TRUE(out.record.has_value());
    EXPECT_EQ(out.record->config.display(), c.display);
    // What is written reads back as the same settings.
    auto again = read_stored<LogSinksRow>(out.record->to_object());
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.record, out.record);
  }
  // The kinds' own forms: a missing version is written as "1", a URL in its serialized form.
  auto axiom = read_stored<LogSinksRow>(row_of(state("active"), cases[8].config));
  ASSERT_TRUE(axiom.record.has_value());
  EXPECT_EQ(axiom.record->config.to_object().get("version")->as_string()->to_string(), "1");
  auto webhook = read_stored<LogSinksRow>(row_of(state("active"), cases[4].config));
  ASSERT_TRUE(webhook.record.has_value());
  EXPECT_EQ(webhook.record->config.to_object().get("url")->as_string()->to_string(),
            "https://hooks.example/");
}

TEST(LogSinksRowTest, KindsAndDisplay) {
  const SinkConfig local = LocalSinkConfig{"/var/log/q.log"};
  EXPECT_EQ(local.display(), "Local(/var/log/q.log)");
  EXPECT_EQ(local.kind_name(), "local");
  log_sinks::DatadogConfig datadog = datadog_settings(std::nullopt);
  datadog.dd_api_key = "secret-key";
  const SinkConfig dd = datadog;
  EXPECT_EQ(dd.sink_type(), SinkType::Datadog);
  EXPECT_EQ(dd.display().find("secret-key"), std::string::npos);
  const SinkConfig et = log_sinks::PostHogErrorTrackingConfig{.api_key = "secret-key"};
  EXPECT_EQ(et.sink_type(), SinkType::PostHogErrorTracking);
  EXPECT_EQ(et.display().find("secret-key"), std::string::npos);
  EXPECT_EQ(log_sinks::as_str(et.sink_type()), "postHogErrorTracking");
  EXPECT_EQ(log_sinks::debug_name(et.sink_type()), "PostHogErrorTracking");
  EXPECT_LT(SinkType::Local, SinkType::PostHogErrorTracking);
}

TEST(LogSinksTableTest, Definition) {
  const auto& table = database::erased_system_table<LogSinksTable>();
  EXPECT_EQ(table->table_name().to_string(), "_log_sinks");
  EXPECT_TRUE(table->indexes().empty());
  EXPECT_NO_THROW(table->validate_document(
      doc_of(row_of(state("active"), value::QuorvaValue(local_config("/p"))))));
  EXPECT_THROW(table->validate_document(doc_of(obj({{"status", str("active")}}))), errors::Error);
}

class LogSinksModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<LogSinksTable>();
  }

  // (id, state, kind) of every row, in id order.
  std::vector<std::tuple<value::DeveloperDocumentId, SinkState, std::string>> rows(
      database::Transaction& tx) {
    std::vector<std::tuple<value::DeveloperDocumentId, SinkState, std::string>> out;
    for (const auto& r : run(LogSinksModel(tx).get_all())) {
      out.emplace_back(r->id().developer_id, r->value().status,
                       std::string(r->value().config.kind_name()));
    }
    return out;
  }

  static SinkConfig datadog(const char* key) {
    log_sinks::DatadogConfig c = datadog_settings(std::nullopt);
    c.dd_api_key = key;
    return c;
  }
};

TEST_F(LogSinksModelTest, AddReplacesTheLiveRowOfItsKind) {
  database::Transaction tx = begin();
  EXPECT_TRUE(run(LogSinksModel(tx).get_all()).empty());
  value::DeveloperDocumentId first = run(LogSinksModel(tx).add_or_update(datadog("a")));
  value::DeveloperDocumentId local =
      run(LogSinksModel(tx).add_or_update(LocalSinkConfig{"/tmp/q.log"}));
  value::DeveloperDocumentId second = run(LogSinksModel(tx).add_or_update(datadog("b")));
  commit(std::move(tx));

  tx = begin();
  auto all = rows(tx);
  ASSERT_EQ(all.size(), 3u);
  std::map<value::DeveloperDocumentId, SinkState> states;
  for (const auto& [id, s, kind] : all) states.emplace(id, s);
  EXPECT_EQ(states.at(first), SinkState{SinkTombstoned{}});
  EXPECT_EQ(states.at(second), SinkState{SinkPending{}});
  EXPECT_EQ(states.at(local), SinkState{SinkPending{}});
  auto live = run(LogSinksModel(tx).get_by_provider(SinkType::Datadog));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->id().developer_id, second);
  EXPECT_EQ(run(LogSinksModel(tx).get_by_provider_including_tombstoned(SinkType::Datadog)).size(),
            2u);
  EXPECT_FALSE(run(LogSinksModel(tx).get_by_provider(SinkType::Webhook)).has_value());

  // A tombstoned row is still found by id, and any state may be written over it.
  auto tomb = run(LogSinksModel(tx).must_get_including_tombstoned(first));
  EXPECT_TRUE(tomb->value().status.is_tombstoned());
  run(LogSinksModel(tx).patch_status(first, SinkActive{}));
  EXPECT_THROW(run(LogSinksModel(tx).get_by_provider(SinkType::Datadog)), errors::Error);
  errors::Error two = run_error(LogSinksModel(tx).add_or_update(datadog("c")));
  EXPECT_EQ(two.display(), "Multiple sinks found of the same type: Datadog");
}

TEST_F(LogSinksModelTest, PatchesTouchOneFieldAndMissingIdsAreNotFound) {
  database::Transaction tx = begin();
  value::DeveloperDocumentId id = run(LogSinksModel(tx).add_or_update(datadog("a")));
  run(LogSinksModel(tx).patch_status(id, SinkFailed{"no route"}));
  run(LogSinksModel(tx).patch_config(id, datadog("z")));
  auto row = run(LogSinksModel(tx).must_get_including_tombstoned(id));
  EXPECT_EQ(row->value().status, SinkState{SinkFailed{"no route"}});
  EXPECT_EQ(row->value().config, datadog("z"));

  // A deleted row and an id of another table are missing alike, and nothing is written.
  value::DeveloperDocumentId other =
      insert_raw<LogSinksTable>(tx, row_of(state("active"), value::QuorvaValue(local_config("/p"))))
          .developer_id;
  run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
          .delete_document(run(LogSinksModel(tx).must_get_including_tombstoned(other))->id()));
  const value::DeveloperDocumentId foreign(value::TableNumber::try_from(600), id.internal_id());
  for (const auto& missing : {other, foreign}) {
    errors::Error e = run_error(LogSinksModel(tx).patch_status(missing, SinkActive{}));
    EXPECT_EQ(tag_of(e), "LogStreamDoesntExist");
    EXPECT_EQ(e.display(), "No log stream with the given id " + missing.encode() +
                               " exists for this deployment.");
    EXPECT_EQ(errors::http_status(e), 404) << e.chain();
  }
  EXPECT_EQ(rows(tx).size(), 1u);
}

TEST_F(LogSinksModelTest, StartupRegistrationDeletesTheLiveRowOutright) {
  database::Transaction tx = begin();
  value::DeveloperDocumentId old_local =
      run(LogSinksModel(tx).add_or_update(LocalSinkConfig{"/a"}));
  run(LogSinksModel(tx).patch_status(old_local, SinkActive{}));
  value::DeveloperDocumentId dd = run(LogSinksModel(tx).add_or_update(datadog("a")));
  commit(std::move(tx));

  tx = begin();
  run(LogSinksModel(tx).add_on_startup(LocalSinkConfig{"/b"}));
  auto all = rows(tx);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& [id, s, kind] : all) {
    EXPECT_NE(id, old_local);
    EXPECT_EQ(s, SinkState{SinkPending{}});
    if (kind == "local") {
      EXPECT_EQ(run(LogSinksModel(tx).must_get_including_tombstoned(id))->value().config,
                SinkConfig{LocalSinkConfig{"/b"}});
    } else {
      EXPECT_EQ(id, dd);
    }
  }
}

}  // namespace log_sinks_test
}  // namespace
}  // namespace quorva::model::testing
