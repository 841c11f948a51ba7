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

using log_sinks::DatadogSinkConfig;
using log_sinks::LocalSinkConfig;
using log_sinks::LogSinksModel;
using log_sinks::LogSinksRow;
using log_sinks::LogSinksTable;
using log_sinks::LogTopic;
using log_sinks::PostHogErrorTrackingSinkConfig;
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

TEST(LogSinksRowTest, ReadingConfigurations) {
  struct Case {
    const char* name;
    value::QuorvaValue config;
    std::optional<SinkConfig> parsed;
    std::string error;
  };
  DatadogSinkConfig datadog;
  datadog.dd_api_key = str("k");
  datadog.topics = log_sinks::TopicSet{LogTopic::Console, LogTopic::Exception};
  DatadogSinkConfig no_topics;
  no_topics.site_location = str("US1");
  DatadogSinkConfig empty_topics;
  empty_topics.topics = log_sinks::TopicSet{};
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
       o({{"type", str("datadog")},
          {"ddApiKey", str("k")},
          {"topics", arr({str("exception"), str("console"), str("console")})}}),
       SinkConfig{datadog}, ""},
      {"no topics stays absent", o({{"type", str("datadog")}, {"siteLocation", str("US1")}}),
       SinkConfig{no_topics}, ""},
      {"empty topics stay empty", o({{"type", str("datadog")}, {"topics", arr({})}}),
       SinkConfig{empty_topics}, ""},
      {"topic in other case", o({{"type", str("webhook")}, {"topics", arr({str("Console")})}}),
       std::nullopt, "Matching variant not found"},
      {"topic cut short", o({{"type", str("axiom")}, {"topics", arr({str("consol")})}}),
       std::nullopt, "Matching variant not found"},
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
  // Written back: known settings and topics kept (in topic order), unknown fields dropped.
  EXPECT_EQ(SinkConfig{datadog}.to_object(),
            obj({{"type", str("datadog")},
                 {"ddApiKey", str("k")},
                 {"topics", arr({str("console"), str("exception")})}}));
  EXPECT_EQ(SinkConfig{LocalSinkConfig{"/p"}}.to_object(), local_config("/p"));
}

TEST(LogSinksRowTest, KindsAndDisplay) {
  const SinkConfig local = LocalSinkConfig{"/var/log/q.log"};
  EXPECT_EQ(local.display(), "Local(/var/log/q.log)");
  EXPECT_EQ(local.kind_name(), "local");
  DatadogSinkConfig datadog;
  datadog.dd_api_key = str("secret-key");
  const SinkConfig dd = datadog;
  EXPECT_EQ(dd.sink_type(), SinkType::Datadog);
  EXPECT_EQ(dd.display().find("secret-key"), std::string::npos);
  const SinkConfig et = PostHogErrorTrackingSinkConfig{};
  EXPECT_EQ(et.sink_type(), SinkType::PostHogErrorTracking);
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
    DatadogSinkConfig c;
    c.dd_api_key = str(key);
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
