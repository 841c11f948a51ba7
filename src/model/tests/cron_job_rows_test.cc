// The stored rows of `_cron_jobs` and `_cron_next_run`, which the dashboard reads as they are.
#include <gtest/gtest.h>

#include "model/cron_jobs/job_rows.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "errors/testing.h"
#include "value/value_json.h"

namespace quorva::model::cron_jobs {
namespace {
namespace cron_job_rows_test {

using errors::testing::catch_error;

const std::string kJobId = [] {
  return value::DeveloperDocumentId(value::TableNumber::try_from(531), value::InternalId())
      .encode();
}();

// A `_cron_next_run` object; `state`, `prev` and `next` are value-JSON fragments ("" leaves the
// field out).
value::QuorvaObject next_run_object(std::string state, std::string prev, std::string next,
                                    std::string id = kJobId) {
  std::string text = R"({"cronJobId":")" + id + R"(","state":)" + state + R"(,"_id":"x")";
  if (!prev.empty()) text += R"(,"prevTs":)" + prev;
  if (!next.empty()) text += R"(,"nextTs":)" + next;
  return value::object_from_internal_json(json::parse(text + "}"));
}

TEST(CronJobRowsTest, NextRunRecords) {
  const std::string ts = R"({"$integer":"AAAAAAAAAAA="})";   // Int64 0
  const std::string neg = R"({"$integer":"//////////8="})";  // Int64 -1
  struct Case {
    value::QuorvaObject object;
    std::string error;  // empty: converts; "*": fails with the id's own decoding error
  };
  for (const Case& c : {
           Case{next_run_object(R"({"type":"pending","extra":1})", "", ts), ""},
           Case{next_run_object(R"({"type":"pending"})", "null", ts), ""},
           Case{next_run_object(R"({"type":"done"})", "", ts),
                "unknown variant `done`, expected `pending` or `inProgress`"},
           Case{next_run_object(R"({})", "", ts), "missing field `type`"},
           Case{next_run_object(R"({"type":"inProgress","request_id":"r"})", "", ts),
                "missing field `execution_id`"},
           Case{next_run_object(R"({"type":"pending"})", "", neg),
                "out of range integral type conversion attempted"},
           Case{next_run_object(R"({"type":"pending"})", "", ""), "missing field `nextTs`"},
           Case{next_run_object(R"({"type":"pending"})", "", ts, "nope"), "*"},
       }) {
    std::optional<CronNextRun> read;
    auto caught = catch_error([&] {
      read = CronNextRun::from_serialized(value::from_value<SerializedCronNextRun>(c.object));
    });
    const std::string text = value::json_serialize(c.object);
    if (c.error.empty()) {
      ASSERT_FALSE(caught.thrown) << text << ": " << caught.message;
      EXPECT_FALSE(read->prev_ts.has_value());
      // Written back, prevTs is there as Null.
      EXPECT_TRUE(read->to_object().get("prevTs")->is_null()) << text;
    } else {
      EXPECT_TRUE(caught.thrown) << text;
      if (c.error != "*") {
        EXPECT_NE(caught.message.find(c.error), std::string::npos) << caught.message;
      }
    }
  }
}

TEST(CronJobRowsTest, InProgressStateKeepsItsIds) {
  const std::string execution = "0123abcd-0000-4000-8000-00000000beef";
  value::QuorvaObject object = next_run_object(
      R"({"type":"inProgress","request_id":"req-1","execution_id":")" + execution + R"("})", "",
      R"({"$integer":"AQAAAAAAAAA="})");
  CronNextRun read = CronNextRun::from_serialized(value::from_value<SerializedCronNextRun>(object));
  const value::QuorvaObject written = read.to_object();
  const value::QuorvaObject& state = *written.get("state")->as_object();
  EXPECT_EQ(state.get("type")->into_string(), "inProgress");
  EXPECT_EQ(state.get("request_id")->into_string(), "req-1");
  EXPECT_EQ(state.get("execution_id")->into_string(), execution);
  EXPECT_EQ(read.next_ts.nanos(), 1u);
  EXPECT_EQ(CronNextRun::from_serialized(
                value::from_value<SerializedCronNextRun>(value::QuorvaValue(written))),
            read);
}

TEST(CronJobRowsTest, JobRowsIgnoreExtraFields) {
  value::QuorvaObject object = value::object_from_internal_json(json::parse(
      R"({"name":"nightly","_creationTime":1.0,"old":true,"cronSpec":{"udfPath":"jobs.js:run",)"
      R"("udfArgs":{"$bytes":"W10="},"cronSchedule":{"type":"hourly","minuteUTC":null}}})"));
  CronJobMetadata job =
      CronJobMetadata::from_serialized(value::from_value<SerializedCronJobMetadata>(object));
  EXPECT_EQ(job.name.as_str(), "nightly");
  EXPECT_EQ(CronJobMetadata::from_serialized(
                value::from_value<SerializedCronJobMetadata>(value::QuorvaValue(job.to_object()))),
            job);
  EXPECT_TRUE(catch_error([] {
                (void)value::from_value<SerializedCronJobMetadata>(
                    value::object_from_internal_json(json::parse(R"({"name":"n"})")));
              }).message.find("missing field `cronSpec`") != std::string::npos);
}

}  // namespace cron_job_rows_test
}  // namespace
}  // namespace quorva::model::cron_jobs
