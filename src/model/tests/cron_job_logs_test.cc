// The stored form of cron run logs: written field by field and read back by hand, with the
// messages that name the field and list what was not yet read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/cron_jobs/job_logs.h"
#include "value/value_json.h"

namespace quorva::model::cron_jobs {
namespace {
namespace cron_job_logs_test {

using value::FieldName;
using value::QuorvaObject;
using value::QuorvaValue;

CronJobLog sample(CronJobStatus status) {
  return CronJobLog{CronIdentifier::from_str("nightly"),
                    sync_types::Timestamp::from_i64(1'700'000'000'000'000'000),
                    sync_types::CanonicalizedUdfPath::from_str("jobs.js:run"),
                    sync_types::SerializedArgs::from_slice("[{\"n\":1}]"),
                    std::move(status),
                    CronJobLogLines{{"a", "b"}, true},
                    1.5};
}

QuorvaObject stored(const CronJobLog& log) {
  return *std::move(log.to_pending()).try_into_concrete().as_object();
}

QuorvaObject with(QuorvaObject o, std::string_view field, QuorvaValue v) {
  return o.insert(FieldName::from_str(field), std::move(v));
}
QuorvaObject without(QuorvaObject o, std::string_view field) {
  value::FieldMap m = std::move(o).into_map();
  auto it = m.find(field);
  if (it != m.end()) m.erase(it);
  return QuorvaObject::try_from(std::move(m));
}

std::string read_error(const QuorvaObject& o) {
  try {
    (void)CronJobLog::from_object(o);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "read";
}

TEST(CronJobLogTest, RoundTripsEveryStatus) {
  for (const CronJobStatus& status : {
           CronJobStatus(CronStatusSuccess{CronResultDefault{QuorvaValue::string("abc")}}),
           CronJobStatus(CronStatusSuccess{CronResultTruncated{"abc..."}}),
           CronJobStatus(CronStatusErr{"Uncaught Error: boom"}),
           CronJobStatus(CronStatusCanceled{3}),
       }) {
    const CronJobLog log = sample(status);
    EXPECT_EQ(CronJobLog::from_object(stored(log)), log);
  }
  // A result is stored as its JSON text, quotes and all.
  const QuorvaObject row = stored(sample(CronStatusSuccess{CronResultDefault{QuorvaValue::string("abc")}}));
  const QuorvaObject& result = *row.get("status")->as_object()->get("result")->as_object();
  EXPECT_EQ(result.get("value")->as_string()->as_str(), "\"abc\"");
  EXPECT_EQ(row.get("udfArgs")->as_bytes()->len(), 9u);
  // Empty log lines are fine.
  CronJobLog empty = sample(CronStatusErr{"x"});
  empty.log_lines = CronJobLogLines{};
  EXPECT_EQ(CronJobLog::from_object(stored(empty)), empty);
}

TEST(CronJobLogTest, PlaceholderResultIsWrittenAsAPendingValue) {
  const CronJobLog log =
      sample(CronStatusSuccess{CronResultDefault{value::PendingValue::placeholder()}});
  value::PendingValue row = log.to_pending();
  EXPECT_FALSE(row.is_resolved());
  // After commit the value reads back as the resolved value, not as text.
  const QuorvaValue resolved = row.resolve(uint64_t{77});
  const CronJobLog read = CronJobLog::from_object(*resolved.as_object());
  EXPECT_EQ(read.status, CronJobStatus(CronStatusSuccess{CronResultDefault{QuorvaValue::int64(77)}}));
}

TEST(CronJobLogTest, ReadersNameTheBadFieldAndWhatWasLeft) {
  const QuorvaObject good = with(stored(sample(CronStatusErr{"e"})), "_id", QuorvaValue::string("x"));
  const QuorvaObject status = *good.get("status")->as_object();
  const QuorvaObject default_result = *stored(sample(CronStatusSuccess{CronResultDefault{QuorvaValue::int64(1)}}))
                                           .get("status")
                                           ->as_object()
                                           ->get("result")
                                           ->as_object();
  auto with_status = [&](QuorvaObject s) { return with(good, "status", QuorvaValue(std::move(s))); };
  auto with_result = [&](QuorvaObject r) {
    value::FieldMap s;
    s.emplace(FieldName::from_str("type"), QuorvaValue::string("success"));
    s.emplace(FieldName::from_str("result"), QuorvaValue(std::move(r)));
    return with_status(QuorvaObject::try_from(std::move(s)));
  };
  struct Case {
    std::string name;
    QuorvaObject row;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no name", without(good, "name"), "Missing or invalid `name` field for CronJobLog: {"},
      {"ts -1", with(good, "ts", QuorvaValue::int64(-1)), "Missing or invalid `ts` field for CronJobLog: "},
      {"ts float", with(good, "ts", QuorvaValue::float64(1)), "Missing or invalid `ts` field"},
      {"bad path", with(good, "udfPath", QuorvaValue::string("")), "Failed to deserialize udf_path "},
      {"args as string", with(good, "udfArgs", QuorvaValue::string("[]")),
       "Missing or invalid `udfArgs` field for CronJobLog: "},
      {"args not json", with(good, "udfArgs", QuorvaValue::bytes({'{'})), ""},
      {"no status", without(good, "status"), "Missing or invalid `status` field for CronJobLog: "},
      {"no log lines", without(good, "logLines"), "Missing or invalid `logLines` field for CronJobLog: "},
      {"time as int", with(good, "executionTime", QuorvaValue::int64(1)),
       "Missing or invalid `executionTime` field for CronJobLog: "},
      {"status error", with_status(with(status, "type", QuorvaValue::string("error"))),
       "Invalid CronJobStatus `type`: error"},
      {"status no type", with_status(without(status, "type")),
       "Missing or invalid `type` field for CronJobStatus: "},
      {"err without text", with_status(without(status, "error")),
       "Missing or invalid `error` field for CronJobStatus: "},
      {"canceled count float",
       with_status(with(with(status, "type", QuorvaValue::string("canceled")), "num_canceled",
                        QuorvaValue::float64(3))),
       "Missing or invalid `num_canceled` field for CronJobStatus: "},
      {"success without result", with_status(with(status, "type", QuorvaValue::string("success"))),
       "Missing or invalid `result` field for CronJobStatus: "},
      {"default without value", with_result(without(default_result, "value")),
       "Missing `value` field for CronJobResult: {}"},
      {"default value not json", with_result(with(default_result, "value", QuorvaValue::string("{"))), ""},
      {"result tag", with_result(with(default_result, "type", QuorvaValue::string("full"))),
       "Invalid CronJobResult `type`: full"},
      {"truncated without text", with_result(with(default_result, "type", QuorvaValue::string("truncated"))),
       "Missing or invalid `truncated_log` field for CronJobResult: "},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.row);
    EXPECT_NE(error, "read") << c.name;
    EXPECT_TRUE(error.starts_with(c.prefix)) << c.name << ": " << error;
  }
  // The message lists the fields still unread, not those already taken.
  const std::string no_status = read_error(without(good, "status"));
  for (std::string_view left : {"\"logLines\"", "\"executionTime\"", "\"_id\""}) {
    EXPECT_NE(no_status.find(left), std::string::npos) << left;
  }
  for (std::string_view taken : {"\"name\"", "\"ts\"", "\"udfPath\"", "\"udfArgs\""}) {
    EXPECT_EQ(no_status.find(taken), std::string::npos) << taken;
  }
  // A `default` value of another kind than String is the value itself.
  const QuorvaObject object_value = with_result(with(default_result, "value", QuorvaValue::int64(5)));
  EXPECT_EQ(CronJobLog::from_object(object_value).status,
            CronJobStatus(CronStatusSuccess{CronResultDefault{QuorvaValue::int64(5)}}));
  // Log lines must be strings.
  value::FieldMap lines;
  lines.emplace(FieldName::from_str("logLines"), QuorvaValue::array({QuorvaValue::int64(1)}));
  lines.emplace(FieldName::from_str("isTruncated"), QuorvaValue::boolean(false));
  EXPECT_EQ(read_error(with(good, "logLines", QuorvaValue::object(std::move(lines)))),
            "Value must be a string");
}

}  // namespace cron_job_logs_test
}  // namespace
}  // namespace quorva::model::cron_jobs
