#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "model/cron_jobs/types.h"

namespace quorva::model::cron_jobs {
namespace {
namespace cron_exported_json_test {

json::Value definition(const std::string& schedule, const std::string& args = "[]",
                       const std::string& name = "\"jobs:run\"") {
  return json::parse(R"({"name": )" + name + R"(, "args": )" + args + R"(, "schedule": )" +
                     schedule + "}");
}

TEST(CronExportedJson, BuildsSchedules) {
  struct Case {
    const char* schedule;
    CronSchedule expected;
  };
  const Case cases[] = {
      {R"({"type": "interval", "minutes": 5})", CronInterval{300}},
      {R"({"type": "interval", "hours": 2})", CronInterval{7200}},
      {R"({"type": "interval", "seconds": null, "minutes": 1})", CronInterval{60}},
      {R"(["interval", 30, null, null])", CronInterval{30}},
      {R"({"type": "hourly"})", CronHourly{}},
      {R"({"type": "hourly", "minuteUTC": null})", CronHourly{}},
      {R"({"type": "hourly", "minuteUTC": 59, "extra": {"x": [1]}})", CronHourly{59}},
      {R"(["hourly"])", CronHourly{}},
      {R"({"hourUTC": 9, "type": "daily"})", CronDaily{9, std::nullopt}},
      {R"(["daily", null, 9])", CronDaily{9, std::nullopt}},
      {R"({"type": "weekly", "dayOfWeek": "sunday", "hourUTC": 8, "minuteUTC": 15})",
       CronWeekly{0, 8, 15}},
      {R"({"type": "weekly", "dayOfWeek": {"saturday": null}, "hourUTC": 8})",
       CronWeekly{6, 8, {}}},
      {R"({"type": "weekly", "dayOfWeek": {"monday": {}}, "hourUTC": 8})", CronWeekly{1, 8, {}}},
      {R"({"type": "monthly", "day": 31, "hourUTC": 0})", CronMonthly{31, 0, {}}},
      {R"({"type": "cron", "cron": "*/5  * * * *"})", CronExpression{"*/5  * * * *"}},
      {R"({"type": "cron", "cron": "0 0 29 2 *"})", CronExpression{"0 0 29 2 *"}},
  };
  for (const Case& c : cases) {
    CronSpec spec = CronSpec::from_exported_json(definition(c.schedule));
    EXPECT_EQ(spec.cron_schedule, c.expected) << c.schedule;
    EXPECT_EQ(spec.udf_path.to_string(), "jobs.js:run");
    EXPECT_EQ(spec.udf_args.get(), "[]");
  }
}

TEST(CronExportedJson, RefusesDefinitions) {
  struct Case {
    std::string schedule;
    std::string message;     // the outermost message; "{}" stands for the pretty definition
    std::string cause = {};  // the reader's error under "Invalid JSON"
  };
  const Case cases[] = {
      {R"({"type": "interval", "seconds": 1, "minutes": 1})",
       "Exactly one of (seconds, minutes, hours) should be specified"},
      {R"({"type": "interval"})", "Exactly one of (seconds, minutes, hours) should be specified"},
      {R"({"type": "interval", "seconds": 0})", "Interval must be an integer greater than 0"},
      {R"({"type": "interval", "seconds": -5})", "Interval must be an integer greater than 0"},
      {R"({"type": "interval", "hours": 9223372036854775807})",
       "Interval of 9223372036854775807 hours is too large"},
      {R"({"type": "hourly", "minuteUTC": 60})", "minuteUTC must be 0-59 in {}"},
      {R"({"type": "hourly", "minuteUTC": -1})", "minuteUTC must be 0-59 in {}"},
      {R"({"type": "daily", "minuteUTC": 75, "hourUTC": 30})", "minuteUTC must be 0-59 in {}"},
      {R"({"type": "daily", "hourUTC": 24})", "hourUTC must be 0-23 in {}"},
      {R"({"type": "monthly", "day": 0, "hourUTC": 1})", "day of month must be 1-31 in {}"},
      {R"({"type": "monthly", "day": 32, "hourUTC": 1})", "day of month must be 1-31 in {}"},
      {R"({"type": "cron", "cron": "61 * * * *"})", "Failed to parse cron expression"},
      {R"({"type": "cron", "cron": "0 0 30 2 *"})",
       R"(The cron spec "0 0 30 2 *" will never match any time)"},
      {R"({"type": "weekly", "dayOfWeek": "Monday", "hourUTC": 1})", "Invalid JSON",
       "unknown variant `Monday`, expected one of `sunday`, `monday`, `tuesday`, `wednesday`, "
       "`thursday`, `friday`, `saturday`"},
      {R"({"type": "yearly"})", "Invalid JSON",
       "unknown variant `yearly`, expected one of `interval`, `hourly`, `daily`, `weekly`, "
       "`monthly`, `cron`"},
      {R"({"type": "interval", "seconds": 5.0})", "Invalid JSON"},
      {R"({"type": "interval", "seconds": 9223372036854775808})", "Invalid JSON"},
      {R"({"type": "daily", "minuteUTC": 1})", "Invalid JSON", "missing field `hourUTC`"},
      {R"(["daily", 9])", "Invalid JSON",
       "invalid length 1, expected struct variant ScheduleJson::Daily with 2 elements"},
      {R"(["interval", 30])", "Invalid JSON",
       "invalid length 1, expected struct variant ScheduleJson::Interval with 3 elements"},
      {R"(["cron", "* * * * *", 1])", "Invalid JSON", "invalid length 2"},
      {R"("daily")", "Invalid JSON"},
  };
  for (const Case& c : cases) {
    const json::Value def = definition(c.schedule);
    std::string expected = c.message;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, json::to_pretty_string(def));
    }
    try {
      CronSpec::from_exported_json(def);
      ADD_FAILURE() << "accepted " << c.schedule;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), expected) << c.schedule;
      EXPECT_EQ(e.find<CronValidationError>() != nullptr, expected == "Invalid JSON" ||
                                                              expected.starts_with("Exactly") ||
                                                              expected.starts_with("Interval must"))
          << c.schedule;
      if (!c.cause.empty()) {
        EXPECT_NE(e.chain().find(c.cause), std::string::npos) << e.chain();
      }
    }
  }
}

TEST(CronExportedJson, QuotesTheWholeDefinitionPretty) {
  try {
    CronSpec::from_exported_json(definition(R"({"type": "hourly", "minuteUTC": 60})", "[1]"));
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), R"(minuteUTC must be 0-59 in {
  "name": "jobs:run",
  "args": [
    1
  ],
  "schedule": {
    "type": "hourly",
    "minuteUTC": 60
  }
})");
  }
}

TEST(CronExportedJson, PathAndArguments) {
  const std::string hourly = R"({"type": "hourly"})";
  CronSpec bare = CronSpec::from_exported_json(definition(hourly, "[]", "\"jobs\""));
  EXPECT_EQ(bare.udf_path.to_string(), "jobs.js:default");

  CronSpec args = CronSpec::from_exported_json(
      definition(hourly, R"([{"b": 1, "a": {"$integer": "AQAAAAAAAAA="}}])"));
  EXPECT_EQ(args.udf_args.get(), R"([{"a":{"$integer":"AQAAAAAAAAA="},"b":1.0}])");

  auto message = [&](const std::string& d) {
    try {
      CronSpec::from_exported_json(json::parse(d));
      return std::string("accepted");
    } catch (const errors::Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message(R"({"name": "jobs:run", "args": {}, "schedule": {"type": "hourly"}})"),
            "Value must be an Array");
  EXPECT_EQ(message(R"({"name": "jobs:run", "schedule": {"type": "hourly"}})"), "Invalid JSON");
  EXPECT_EQ(message(R"(["jobs:run", [], {"type": "hourly"}])"), "accepted");
  EXPECT_EQ(message(R"(["jobs:run", []])"), "Invalid JSON");

  // The size limit is on the argument array's value size: a string of n bytes inside an array is
  // n + 2 + 2 bytes.
  const size_t limit = 1 << 20;
  auto sized = [&](size_t total) {
    return R"({"name": "jobs:run", "args": [")" + std::string(total - 4, 'x') +
           R"("], "schedule": {"type": "hourly"}})";
  };
  EXPECT_EQ(message(sized(limit)), "accepted");
  EXPECT_EQ(message(sized(limit + 1)), "Cron job args too large (1048577 > maximum size 1048576)");
}

}  // namespace cron_exported_json_test
}  // namespace
}  // namespace quorva::model::cron_jobs
