// The older row layouts that the version steps read: what each reader accepts, the errors it
// gives for rows it refuses, and what its writer writes back.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "migrations_model/migr_119/cron_jobs/cron_jobs.h"
#include "migrations_model/migr_121/log_sinks/log_sinks.h"
#include "migrations_model/migr_124/log_sinks/log_sinks.h"
#include "migrations_model/migr_125/backend_state/backend_state.h"
#include "runtime/testing.h"
#include "value/value_json.h"

namespace quorva::migrations_model {
namespace {
namespace frozen_layouts_test {

using value::QuorvaObject;
using value::QuorvaValue;

// A document body from its internal JSON form ({"$integer": ...} for Int64, {"$bytes": ...}).
QuorvaObject obj(std::string_view json) { return value::json_deserialize(json).into_object(); }
std::string i64(int64_t v) { return value::json_serialize(QuorvaValue::int64(v)); }
std::string bytes(std::string_view text) {
  return value::json_serialize(
      QuorvaValue::bytes(std::vector<uint8_t>(text.begin(), text.end())));
}

// The error text of `f`, empty when it succeeds.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

struct Case {
  std::string name;
  std::string json;
  std::string error;  // empty: reads; otherwise a part of the message
};

void check(const std::vector<Case>& cases, const std::function<void(QuorvaObject)>& read) {
  for (const auto& c : cases) {
    std::string e = error_of([&] { read(obj(c.json)); });
    if (c.error.empty()) {
      EXPECT_EQ(e, "") << c.name;
    } else {
      EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
    }
  }
}

// ---- cron jobs before version 119

namespace cj = migr_119::cron_jobs;

std::string cron_job(std::string_view name, std::string_view spec_extra = "",
                     std::string_view job_extra = "") {
  return fmt::format(
      R"({{"name": "{}", "cronSpec": {{"udfPath": "crons:run", "udfArgs": null,
          "cronSchedule": {{"type": "interval", "seconds": {}}} {}}},
          "state": {{"type": "pending"}}, "nextTs": {} {}}})",
      name, i64(60), spec_extra, i64(5), job_extra);
}

TEST(FrozenCronJobsTest, Reader) {
  const std::string spec_base = R"("udfPath": "crons:run", )";
  auto job_with_spec = [&](std::string_view spec) {
    return fmt::format(R"({{"name": "a", "cronSpec": {{{}}}, "state": {{"type": "pending"}},
                           "nextTs": {}}})",
                       spec, i64(0));
  };
  auto job_with = [&](std::string_view state, std::string_view extra) {
    return fmt::format(R"({{"name": "a", "cronSpec": {{"udfPath": "c:f", "udfArgs": null,
                           "cronSchedule": {{"type": "hourly", "minuteUTC": {}}}}},
                           "state": {}, {} }})",
                       i64(1), state, extra);
  };
  const std::string next0 = fmt::format(R"("nextTs": {})", i64(0));
  std::vector<Case> cases = {
      {"plain", cron_job("a"), ""},
      {"empty name", cron_job(""), ""},
      {"punctuation", cron_job("a!#b"), ""},
      {"tab", cron_job("a\\tb"),
       "CronIdentifier a\tb has invalid character '\t': CronIdentifiers can only contain"},
      {"0x7f", cron_job("a\\u007fb"), "has invalid character '\x7f'"},
      {"accent", cron_job("caf\u00e9"), "has invalid character '\u00e9'"},
      {"system fields", cron_job("a", "", R"(, "_id": "x", "_creationTime": 1.0, "extra": 1)"), ""},
      {"prevTs null", cron_job("a", "", R"(, "prevTs": null)"), ""},
      {"prevTs float", cron_job("a", "", R"(, "prevTs": 1.5)"),
       "Invalid type: received Float64, expected Int64"},
      {"nextTs 0", job_with(R"({"type": "pending"})", next0), ""},
      {"nextTs -1", job_with(R"({"type": "pending"})", fmt::format(R"("nextTs": {})", i64(-1))),
       "out of range integral type conversion attempted"},
      {"state with extra key", job_with(R"({"type": "pending", "x": 1})", next0), ""},
      {"state string", job_with(R"("pending")", next0),
       "expected internally tagged enum CronJobState"},
      {"state capitalised", job_with(R"({"type": "Pending"})", next0),
       "unknown variant `Pending`, expected `pending` or `inProgress`"},
      {"state type int", job_with(fmt::format(R"({{"type": {}}})", i64(3)), next0),
       "expected String"},
      {"state without type", job_with("{}", next0), "missing field `type`"},
      {"no nextTs", job_with(R"({"type": "pending"})", R"("prevTs": null)"),
       "missing field `nextTs`"},
      {"udfArgs missing",
       job_with_spec(spec_base + R"("cronSchedule": {"type": "cron", "cronExpr": "x"})"),
       "missing field `udfArgs`"},
      {"udfArgs empty object",
       job_with_spec(spec_base + R"("udfArgs": )" + bytes("{}") +
                     R"(, "cronSchedule": {"type": "cron", "cronExpr": "x"})"),
       "Value must be an Array"},
      {"udfArgs empty array",
       job_with_spec(spec_base + R"("udfArgs": )" + bytes("[]") +
                     R"(, "cronSchedule": {"type": "cron", "cronExpr": "not a cron"})"),
       ""},
      {"udfArgs bad json",
       job_with_spec(spec_base + R"("udfArgs": )" + bytes("[1,") +
                     R"(, "cronSchedule": {"type": "cron", "cronExpr": "x"})"),
       "line 1"},
      {"daily out of range",
       job_with_spec(spec_base + R"("udfArgs": null, "cronSchedule": {"type": "daily", "hourUTC": )" +
                     i64(99) + R"(, "minuteUTC": )" + i64(-5) + "}"),
       ""},
      {"daily array",
       job_with_spec(spec_base + R"("udfArgs": null, "cronSchedule": ["daily", )" + i64(9) + ", " +
                     i64(30) + "]"),
       ""},
      {"daily array short",
       job_with_spec(spec_base + R"("udfArgs": null, "cronSchedule": ["daily", )" + i64(9) + "]"),
       "invalid length 1, expected struct variant SerializedCronSchedule::Daily with 2 elements"},
      {"weekly without field",
       job_with_spec(spec_base + R"("udfArgs": null, "cronSchedule": {"type": "weekly"})"),
       "missing field `dayOfWeek`"},
      {"cronSpec not object", R"({"name": "a", "cronSpec": "x"})", "expected Object"},
  };
  check(cases, [](QuorvaObject o) { (void)cj::CronJob::read_object(std::move(o)); });

  cj::CronJob daily = cj::CronJob::read_object(obj(
      job_with_spec(spec_base + R"("udfArgs": null, "cronSchedule": ["daily", )" + i64(9) + ", " +
                    i64(30) + "]")));
  EXPECT_EQ(daily.cron_spec.cron_schedule, cj::SerializedCronSchedule(cj::ScheduleDaily{9, 30}));
  EXPECT_EQ(daily.cron_spec.udf_path.to_string(), "crons.js:run");
  EXPECT_EQ(daily.cron_spec.udf_args.len(), 0u);
  EXPECT_FALSE(cj::CronJob::read_object(obj(cron_job("a"))).prev_ts.has_value());
}

TEST(FrozenCronJobsTest, NextRunRoundTripAndIndex) {
  auto rt = runtime::TestRuntime::make(3);
  const value::DeveloperDocumentId id(value::TableNumber::try_from(10001),
                                      value::InternalId(std::array<uint8_t, 16>{1, 2, 3}));
  for (std::optional<uint64_t> prev : {std::optional<uint64_t>(), std::optional<uint64_t>(7)}) {
    cj::CronNextRun run{id, cj::CronJobState::pending(),
                        prev ? std::optional(sync_types::Timestamp::from_u64(*prev)) : std::nullopt,
                        sync_types::Timestamp::from_u64(9)};
    QuorvaObject written = run.to_object();
    EXPECT_TRUE(written.contains("prevTs"));
    EXPECT_EQ(cj::CronNextRun::read_object(written), run);
  }
  // An in-progress state is written with both ids, and compares by its tag alone.
  cj::CronNextRun running{id, cj::state_for_write(cj::CronJobState::in_progress(), *rt),
                          std::nullopt, sync_types::Timestamp::from_u64(9)};
  QuorvaObject written = running.to_object();
  const QuorvaObject* state = written.get("state")->as_object();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->get("request_id")->as_string()->len(), 16u);
  EXPECT_EQ(state->get("execution_id")->as_string()->len(), 36u);
  EXPECT_EQ(cj::CronNextRun::read_object(written),
            (cj::CronNextRun{id, cj::CronJobState::in_progress(), std::nullopt,
                             sync_types::Timestamp::from_u64(9)}));

  EXPECT_NE(error_of([&] {
              (void)cj::CronNextRun::read_object(obj(
                  R"({"cronJobId": "nope", "state": {"type": "pending"}, "nextTs": )" + i64(1) +
                  "}"));
            }),
            "");
  const auto& index = cj::CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID();
  EXPECT_EQ(index.name().to_string(), "_cron_next_run.by_cron_job_id");
  ASSERT_EQ(index.fields().fields().size(), 1u);
  EXPECT_EQ(index.fields().fields()[0].to_string(), "cronJobId");
}

// ---- log sinks before versions 121 and 124

const std::string kDsn = "https://public:secret@sentry.example.test:9000/api/42";

template <typename Row>
Row read_row(QuorvaObject o) {
  return Row::from_serialized(
      value::from_value<typename Row::Serialized>(QuorvaValue(std::move(o))));
}

std::string sink(std::string_view config, std::string_view status = R"({"type": "active"})") {
  return fmt::format(R"({{"status": {}, "config": {}}})", status, config);
}
std::string datadog(std::string_view site, std::string_view extra = "") {
  return fmt::format(
      R"({{"type": "datadog", "siteLocation": "{}", "ddApiKey": "k", "ddTags": [] {}}})", site,
      extra);
}

TEST(FrozenLogSinksTest, Reader121) {
  namespace ls = migr_121::log_sinks;
  std::vector<Case> cases = {
      {"failed without reason", sink(R"({"type": "local", "path": "/l"})", R"({"type": "failed"})"),
       "missing field `reason`"},
      {"active with reason",
       sink(R"({"type": "local", "path": "/l"})", R"({"type": "active", "reason": "x"})"), ""},
      {"deleting", sink(R"({"type": "local", "path": "/l"})", R"({"type": "deleting"})"), ""},
      {"tombstoned", sink(R"({"type": "local", "path": "/l"})", R"({"type": "tombstoned"})"),
       "unknown variant `tombstoned`, expected one of `pending`, `failed`, `active`, `deleting`"},
      {"Active", sink(R"({"type": "local", "path": "/l"})", R"({"type": "Active"})"),
       "unknown variant `Active`"},
      {"status string", sink(R"({"type": "local", "path": "/l"})", R"("active")"),
       "expected internally tagged enum SerializedSinkState"},
      {"posthog", sink(R"({"type": "posthog"})"),
       "unknown variant `posthog`, expected one of `local`, `datadog`, `webhook`, `axiom`, "
       "`sentry`"},
      {"datadog no version", sink(datadog("US1_FED")), ""},
      {"datadog version 3", sink(datadog("US1", R"(, "version": "3")")),
       "Invalid LogEventFormatVersion: 3"},
      {"datadog lower site", sink(datadog("us1")),
       "Datadog site location is not a valid site location string"},
      {"datadog blank site", sink(datadog(" US1")), "not a valid site location string"},
      {"datadog site before version", sink(datadog("xx", R"(, "version": "3")")),
       "not a valid site location string"},
      {"datadog no tags",
       sink(R"({"type": "datadog", "siteLocation": "EU", "ddApiKey": "k"})"),
       "missing field `ddTags`"},
      {"webhook no format", sink(R"({"type": "webhook", "url": "https://h.example.test"})"), ""},
      {"webhook JSON",
       sink(R"({"type": "webhook", "url": "https://h.example.test", "format": "JSON"})"),
       "unknown variant `JSON`, expected `json` or `jsonl`"},
      {"webhook format int",
       sink(R"({"type": "webhook", "url": "https://h.example.test", "format": true})"),
       "expected string or map"},
      {"webhook no scheme", sink(R"({"type": "webhook", "url": "h.example.test/x"})"),
       "relative URL without a base"},
      {"axiom empty attributes",
       sink(R"({"type": "axiom", "apiKey": "k", "datasetName": "d", "attributes": []})"), ""},
      {"axiom attribute without value",
       sink(R"({"type": "axiom", "apiKey": "k", "datasetName": "d", "attributes": [{"key": "a"}]})"),
       "missing field `value`"},
      {"axiom no attributes", sink(R"({"type": "axiom", "apiKey": "k", "datasetName": "d"})"),
       "missing field `attributes`"},
      {"sentry version v2",
       sink(R"({"type": "sentry", "dsn": ")" + kDsn + R"(", "version": "v2"})"),
       "Invalid ExceptionFormatVersion: v2"},
      {"sentry bad dsn before version",
       sink(R"({"type": "sentry", "dsn": "nope", "version": "v2"})"), "Invalid DSN"},
      {"no status nor config", "{}", "missing field `status`"},
      {"both strings", R"({"status": "a", "config": "b"})",
       "expected internally tagged enum SerializedSinkConfig"},
  };
  check(cases, [](QuorvaObject o) { (void)read_row<ls::LogSinksRow>(std::move(o)); });

  // Written back: defaults made explicit, unknown keys dropped, the DSN whole.
  QuorvaObject dd = read_row<ls::LogSinksRow>(obj(sink(datadog("EU", R"(, "extra": 1)")))).to_object();
  EXPECT_EQ(value::json_serialize(dd),
            R"({"config":{"ddApiKey":"k","ddTags":[],"service":null,"siteLocation":"EU",)"
            R"("type":"datadog","version":"1"},"status":{"type":"active"}})");
  QuorvaObject hook = read_row<ls::LogSinksRow>(
                          obj(sink(R"({"type": "webhook", "url": "https://h.example.test"})",
                                   R"({"type": "deleting"})")))
                          .to_object();
  EXPECT_EQ(value::json_serialize(hook),
            R"({"config":{"format":"json","type":"webhook","url":"https://h.example.test/"},)"
            R"("status":{"type":"deleting"}})");
  for (const std::string& row :
       {sink(R"({"type": "sentry", "dsn": ")" + kDsn + R"(", "tags": {"a": "b"}})"),
        sink(R"({"type": "axiom", "apiKey": "k", "datasetName": "d", "attributes": [{"key": "a", "value": "b"}], "version": "2"})",
             R"({"type": "failed", "reason": "r"})")}) {
    auto first = read_row<ls::LogSinksRow>(obj(row));
    QuorvaObject once = first.to_object();
    auto second = read_row<ls::LogSinksRow>(once);
    EXPECT_TRUE(second == first) << row;
    EXPECT_EQ(value::json_serialize(second.to_object()), value::json_serialize(once)) << row;
  }
  QuorvaObject sentry =
      read_row<ls::LogSinksRow>(obj(sink(R"({"type": "sentry", "dsn": ")" + kDsn + R"("})")))
          .to_object();
  EXPECT_EQ(sentry.get("config")->as_object()->get("dsn")->as_string()->as_str(), kDsn);
}

TEST(FrozenLogSinksTest, Reader124) {
  namespace ls = migr_124::log_sinks;
  std::vector<Case> cases = {
      {"no format", sink(R"({"type": "webhook", "url": "https://h.example.test"})"),
       "missing field `format`"},
      {"neither url nor format", sink(R"({"type": "webhook"})"), "missing field `url`"},
      {"secret null",
       sink(R"({"type": "webhook", "url": "https://h.example.test", "format": "json", "hmacSecret": null})"),
       ""},
      {"url bytes",
       sink(R"({"type": "webhook", "url": )" + bytes("https://h.example.test") +
            R"(, "format": "jsonl"})"),
       ""},
      {"url bad bytes",
       sink(R"({"type": "webhook", "url": {"$bytes": "/w=="}, "format": "jsonl"})"),
       "invalid value: byte array, expected a string"},
      {"url int",
       sink(R"({"type": "webhook", "url": )" + i64(1) + R"(, "format": "jsonl"})"),
       "invalid type"},
      {"array short", sink(R"(["webhook", "https://h.example.test", "json"])"),
       "invalid length 2, expected struct SerializedWebhookConfig with 3 elements"},
      {"array full", sink(R"(["webhook", "https://h.example.test", "json", null])"), ""},
      {"datadog no version", sink(datadog("AP1")), ""},
  };
  check(cases, [](QuorvaObject o) { (void)read_row<ls::LogSinksRow>(std::move(o)); });

  for (const char* extra : {"", R"(, "hmacSecret": null)"}) {
    QuorvaObject written =
        read_row<ls::LogSinksRow>(
            obj(sink(std::string(R"({"type": "webhook", "url": "https://h.example.test", "format": "json")") +
                     extra + "}")))
            .to_object();
    EXPECT_TRUE(written.get("config")->as_object()->get("hmacSecret")->is_null()) << extra;
  }

  auto rt = runtime::TestRuntime::make(11);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = ls::generate_webhook_hmac_secret(*rt);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(ls::sink_type_name(ls::SinkType::Webhook), "Webhook");
}

// ---- backend state before version 125

TEST(FrozenBackendStateTest, Forms) {
  namespace bs = migr_125::backend_state;
  using P = bs::PersistedBackendState;
  const std::string kNoMatch = "data did not match any variant of untagged enum SerializedBackendState";
  struct StateCase {
    std::string json;
    std::optional<P> read;
    std::string error;
  };
  std::vector<StateCase> cases = {
      {R"({"state": "paused"})", P{P::Old{bs::OldState::Paused}}, ""},
      {R"({"system": "none", "user": "paused"})",
       P{P::New{bs::SystemStopState::None, bs::UserStopState::Paused}}, ""},
      {R"({"state": "running", "system": "none", "user": "none"})",
       P{P::Old{bs::OldState::Running}}, ""},
      {R"({"state": )" + i64(1) + "}", std::nullopt, kNoMatch},
      {R"({"system": "none"})", std::nullopt, kNoMatch},
      {R"({"state": "Running"})", std::nullopt, "Matching variant not found"},
  };
  for (const auto& c : cases) {
    std::optional<P> got;
    std::string e = error_of([&] { got = P::from_object(obj(c.json)); });
    EXPECT_EQ(e, c.error) << c.json;
    EXPECT_EQ(got, c.read) << c.json;
  }
  EXPECT_EQ(value::json_serialize(P{P::Old{bs::OldState::Paused}}.to_object()),
            R"({"state":"paused"})");
  EXPECT_EQ(value::json_serialize(
                P{P::New{bs::SystemStopState::None, bs::UserStopState::None}}.to_object()),
            R"({"system":"none","user":"none"})");
}

}  // namespace frozen_layouts_test
}  // namespace
}  // namespace quorva::migrations_model
