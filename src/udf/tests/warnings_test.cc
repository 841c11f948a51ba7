// Limit warnings (thresholds, texts, metric labels, the order of a run's warnings) and
// system-call traces.
#include "udf/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udf/metrics.h"
#include "udf/syscall_trace.h"

namespace quorva::udf {
namespace {
namespace warnings_test {

using sync_types::Duration;

std::function<std::string()> text(std::string t) {
  return [t] { return t; };
}

uint64_t warning_count(const std::string& limit, const std::string& path) {
  return FUNCTION_LIMIT_WARNING_TOTAL->with_label_values({limit, path})->value.get();
}

TEST(WarningsTest, RaisedExactlyAboveTheThresholdUpToTheLimit) {
  struct Case {
    uint64_t count;
    bool warns;
  };
  // 4096 * 0.8 = 3276.8, so the threshold is 3276.
  for (const Case& c : {Case{3276, false}, Case{3277, true}, Case{4096, true}, Case{4097, false}}) {
    auto w = approaching_limit_warning(c.count, 4096, "TooManyReads", text("Many reads"),
                                       std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(w.has_value(), c.warns) << c.count;
  }
}

TEST(WarningsTest, MessageTextsAndCodes) {
  auto docs = approaching_limit_warning(25601, 32000, "TooManyDocumentsRead",
                                        text("Many documents read in a single function execution"),
                                        kConsiderDetails, std::nullopt, std::nullopt);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->level, events::log_lines::LogLevel::Warn);
  EXPECT_EQ(docs->code, "warning:TooManyDocumentsRead");
  EXPECT_EQ(docs->messages,
            std::vector<std::string>{
                "Many documents read in a single function execution (actual: 25601, limit: "
                "32000). Consider using smaller limits in your queries, paginating your queries, "
                "or using indexed queries with a selective index range expressions."});

  auto bytes = approaching_limit_warning(900, 1000, "TooManyBytesRead", text("Many bytes"),
                                         std::nullopt, " bytes", std::nullopt);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->messages[0], "Many bytes (actual: 900 bytes, limit: 1000 bytes).");

  auto scheduled = scheduled_arg_size_warning(5000000, std::nullopt);
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(scheduled->code, "warning:ScheduledFunctionsArgumentsTooLarge");
  EXPECT_EQ(scheduled->messages[0],
            "Large arguments for a single scheduled function from this mutation. This will "
            "become a hard error in the future (actual: 5000000 bytes, limit: 4194304 bytes).");
  auto near = scheduled_arg_size_warning(3355444, std::nullopt);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->messages[0],
            "Large arguments for a single scheduled function from this mutation (actual: "
            "3355444 bytes, limit: 4194304 bytes).");
  EXPECT_FALSE(scheduled_arg_size_warning(3355443, std::nullopt).has_value());

  // The message is built only for a raised warning.
  bool built = false;
  (void)approaching_limit_warning(
      1, 1000, "TooManyWrites",
      [&] {
        built = true;
        return std::string("x");
      },
      std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(built);
}

TEST(WarningsTest, DurationWarnings) {
  const Duration limit = Duration::from_secs(1);
  auto slow =
      approaching_duration_limit_warning(Duration::from_millis(900), limit, "UserTimeout",
                                         "Function execution took a long time", std::nullopt);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->messages[0],
            "Function execution took a long time. (maximum duration: 1s, actual duration: "
            "900ms).");
  EXPECT_FALSE(approaching_duration_limit_warning(Duration::from_millis(800), limit, "UserTimeout",
                                                  "x", std::nullopt));
  EXPECT_FALSE(approaching_duration_limit_warning(Duration::from_millis(1001), limit, "UserTimeout",
                                                  "x", std::nullopt));
  EXPECT_FALSE(approaching_duration_limit_warning(Duration::from_secs(5), Duration(), "UserTimeout",
                                                  "x", std::nullopt));
}

TEST(WarningsTest, MetricLabelsNameSystemFunctionsOnly) {
  const std::string sys = "_system/frontend/tables.js:list";
  uint64_t none_before = warning_count("TooManyWrites", "none");
  uint64_t sys_before = warning_count("TooManyWrites", sys);
  (void)approaching_limit_warning(15000, 16000, "TooManyWrites", text("w"), std::nullopt,
                                  std::nullopt, std::nullopt);
  (void)approaching_limit_warning(15000, 16000, "TooManyWrites", text("w"), std::nullopt,
                                  std::nullopt, sync_types::CanonicalizedUdfPath::from_str(sys));
  (void)approaching_limit_warning(10, 16000, "TooManyWrites", text("w"), std::nullopt, std::nullopt,
                                  std::nullopt);
  EXPECT_EQ(warning_count("TooManyWrites", "none") - none_before, 1u);
  EXPECT_EQ(warning_count("TooManyWrites", sys) - sys_before, 1u);
}

std::vector<std::string> codes(const std::vector<SystemWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.code.substr(std::string("warning:").size()));
  return out;
}

TEST(WarningsTest, RunWarningsComeInTableOrder) {
  RunMeasures m;
  m.args_size = 16000000;
  m.documents_read = 30000;
  m.read_intervals = 4000;
  m.bytes_read = 16000000;
  m.documents_written = 15000;
  m.bytes_written = 16000000;
  m.functions_scheduled = 900;
  m.scheduled_args_total = 16000000;
  m.scheduled_args_largest = 5000000;
  m.biggest_writes = RunMeasures::BiggestWrites{"doc1", 1000000, "doc2", 14};
  m.result_size = 16000000;
  m.user_time = Duration::from_millis(900);
  m.user_time_limit = Duration::from_secs(1);
  std::vector<SystemWarning> all = query_mutation_limit_warnings(m, std::nullopt);
  EXPECT_EQ(codes(all), (std::vector<std::string>{
                            "TooLargeFunctionArguments", "TooManyDocumentsRead", "TooManyReads",
                            "TooManyBytesRead", "TooManyWrites", "TooManyBytesWritten",
                            "TooManyFunctionsScheduled", "ScheduledFunctionsArgumentsTooLarge",
                            "ScheduledFunctionsArgumentsTooLarge", "ValueTooLarge", "TooNested",
                            "TooLargeFunctionResult", "UserTimeout"}));
  EXPECT_EQ(all[9].messages[0],
            "Large document written with ID \"doc1\" (actual: 1000000 bytes, limit: 1048576 "
            "bytes).");
  EXPECT_EQ(all[10].messages[0],
            "Deeply nested document written with ID \"doc2\" (actual: 14 levels, limit: 16 "
            "levels).");

  // A run that threw and wrote only deletions, with no time limit: none of those checks.
  m.biggest_writes.reset();
  m.result_size.reset();
  m.user_time_limit = Duration();
  EXPECT_EQ(codes(query_mutation_limit_warnings(m, std::nullopt)).size(), 9u);
  EXPECT_TRUE(query_mutation_limit_warnings(RunMeasures{}, std::nullopt).empty());
}

TEST(WarningsTest, IntoLogLineIsASystemLine) {
  auto w = approaching_limit_warning(3277, 4096, "TooManyReads", text("Many reads"), std::nullopt,
                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(w.has_value());
  events::log_lines::LogLine line =
      std::move(*w).into_log_line(runtime::UnixTimestamp::from_secs(5));
  const auto* s = line.structured();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->level, events::log_lines::LogLevel::Warn);
  ASSERT_TRUE(s->system_metadata.has_value());
  EXPECT_EQ(s->system_metadata->code, "warning:TooManyReads");
  EXPECT_EQ(s->joined_messages(), "Many reads (actual: 3277, limit: 4096).");
  EXPECT_EQ(s->timestamp, runtime::UnixTimestamp::from_secs(5));
}

TEST(SyscallTraceTest, CountsFailuresAndTimesPerName) {
  SyscallTrace t;
  t.log_async_syscall("1.0/get", Duration::from_millis(2), true);
  uint64_t after_first = t.heap_size();
  t.log_async_syscall("1.0/get", Duration::from_millis(3), false);
  t.log_async_syscall("1.0/get", Duration(0, 999'999'999), true);
  t.log_async_syscall("1.0/insert", std::chrono::milliseconds(1), true);
  const SyscallStats& get = t.calls().at("1.0/get");
  EXPECT_EQ(get.invocations, 3u);
  EXPECT_EQ(get.errors, 1u);
  EXPECT_EQ(get.total_duration, Duration(1, 4'999'999));
  EXPECT_EQ(t.calls().begin()->first, "1.0/get");
  // The name's heap bytes count once, however often it is called.
  SyscallTrace one;
  one.log_async_syscall("1.0/get", Duration(), true);
  EXPECT_EQ(after_first, one.heap_size());

  SyscallTrace merged;
  merged.merge(t);
  EXPECT_EQ(merged, t);
  merged.merge(t);
  EXPECT_EQ(merged.calls().at("1.0/get").invocations, 6u);
  EXPECT_EQ(merged.calls().at("1.0/insert").total_duration, Duration::from_millis(2));

  SyscallTrace::Map plain{{std::string(40, 'n'), SyscallStats{1, 0, Duration()}}};
  SyscallTrace from_map(plain);
  EXPECT_GE(from_map.heap_size(), 40u);

  SyscallTrace full(SyscallTrace::Map{{"x", SyscallStats{UINT32_MAX, 0, Duration()}}});
  EXPECT_THROW(full.log_async_syscall("x", Duration(), true), errors::Error);
  EXPECT_EQ(full.calls().at("x").invocations, UINT32_MAX);
}

}  // namespace warnings_test
}  // namespace
}  // namespace quorva::udf
