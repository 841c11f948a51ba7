// The knob table against an environment set by ctest for this process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"

namespace quorva::common::knobs {
namespace {

using namespace std::chrono_literals;
using log::CapturedLogs;
using log::Level;

// Knobs local to this test, for the conversions the table does not use yet.
constinit Knob<readers::SizeZeroAsOne> TEST_ZERO_AS_ONE{"QUORVA_TEST_ZERO", 8};
constinit Knob<readers::SizeClampU32> TEST_CLAMPED{"QUORVA_TEST_BIG", 16};
constinit Knob<readers::Seconds> TEST_SECONDS{"QUORVA_TEST_UNSET", {3600}};
constinit Knob<readers::Text> TEST_TEXT{"QUORVA_TEST_EMPTY", "a-default-longer-than-fifteen"};
constinit Knob<readers::Text> TEST_TEXT_DEFAULT{"QUORVA_TEST_UNSET",
                                                "a-default-longer-than-fifteen"};
constinit Knob<readers::NonZeroU32> TEST_NON_ZERO{"QUORVA_TEST_ZERO",
                                                  cmd_util::env::NonZero<uint32_t>{5}};
constinit Knob<readers::Size> TEST_RACED{"QUORVA_TEST_RACED", 1};

TEST(Knobs, TableValuesFromTheEnvironment) {
  CapturedLogs logs;
  EXPECT_EQ(RUNTIME_WORKER_THREADS.get(), 8u);                    // set to 8
  EXPECT_EQ(RUNTIME_STACK_SIZE.get(), 4194304u);                  // set equal to the default
  EXPECT_TRUE(RUNTIME_DISABLE_LIFO_SLOT.get());                   // TRUE is refused
  EXPECT_FALSE(SHOW_PII_IN_ERRORS.get());                         // unset
  EXPECT_EQ(ISOLATE_QUEUE_SIZE.get(), 2000u);                     // unset
  EXPECT_EQ(ISOLATE_QUEUE_IDLE_TIMEOUT.get(), 1500ms);            // _MS set to 1500
  EXPECT_EQ(ISOLATE_QUEUE_CONGESTED_TIMEOUT.get(), 200ms);        // only the knob's name is set
  EXPECT_EQ(CODEL_QUEUE_IDLE_EXPIRATION_MILLIS.get(), 5000ms);    // unset
  EXPECT_EQ(CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS.get(), 0ms);  // set to 0
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) messages.push_back(r.message);
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "Overriding RUNTIME_WORKER_THREADS to 8 from environment",
          "Invalid value TRUE for RUNTIME_DISABLE_LIFO_SLOT, falling back to true: ParseBoolError",
          "Overriding ISOLATE_QUEUE_IDLE_TIMEOUT_MS to 1500 from environment",
          "Overriding CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS to 0 from environment",
      }));
}

TEST(Knobs, ReadOnceAndFixedForTheProcess) {
  (void)RUNTIME_WORKER_THREADS.get();
  ASSERT_EQ(setenv("RUNTIME_WORKER_THREADS", "3", 1), 0);
  CapturedLogs logs;
  EXPECT_EQ(RUNTIME_WORKER_THREADS.get(), 8u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(Knobs, Conversions) {
  EXPECT_EQ(TEST_ZERO_AS_ONE.get(), 1u);
  EXPECT_EQ(TEST_CLAMPED.get(), 4294967295u);
  EXPECT_EQ(TEST_SECONDS.get(), 3600s);
  EXPECT_EQ(TEST_TEXT.get(), "");
  EXPECT_EQ(TEST_TEXT_DEFAULT.get(), "a-default-longer-than-fifteen");
  EXPECT_EQ(TEST_NON_ZERO.get().value, 5u);
}

TEST(Knobs, ConcurrentFirstReadsInitialiseOnce) {
  CapturedLogs logs;
  std::vector<std::thread> threads;
  std::vector<size_t> seen(16);
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&, i] { seen[i] = TEST_RACED.get(); });
  for (auto& t : threads) t.join();
  for (size_t v : seen) EXPECT_EQ(v, 77u);
  EXPECT_EQ(logs.records().size(), 1u);
}

std::vector<std::string> messages_of(const CapturedLogs& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) out.push_back(r.message);
  return out;
}

TEST(Knobs, TableEdgeCases) {
  CapturedLogs logs;
  EXPECT_EQ(MYSQL_TIMEOUT.get(), 19u);  // only MYSQL_TIMEOUT_SECONDS is read; 19 is the default
  EXPECT_EQ(INDEX_BACKFILL_CHUNK_SIZE->get(), 1024u);
  EXPECT_EQ(EXPORT_STORAGE_GET_CONCURRENCY.get(), 1u);
  EXPECT_EQ(EXPORT_MAX_INFLIGHT_PREFETCH_BYTES.get(), 4294967295u);
  EXPECT_EQ(MAX_SESSION_CLEANUP_DURATION.get(), std::nullopt);
  EXPECT_TRUE(REUSE_ISOLATES.get());
  EXPECT_EQ(ORVENDALE_CLUSTER_NAME.get(), "");
  EXPECT_EQ(MAX_USER_MODULES.get(), 4096u);
  EXPECT_EQ(MAX_EXPIRED_SNAPSHOT_AGE.get(), std::chrono::seconds(2592000));
  EXPECT_EQ(DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS.get(), 2ns);
  EXPECT_EQ(
      messages_of(logs),
      (std::vector<std::string>{
          "Invalid value 0 for INDEX_BACKFILL_CHUNK_SIZE, falling back to 1024: ParseIntError { "
          "kind: Zero }",
          "Overriding EXPORT_STORAGE_GET_CONCURRENCY to 0 from environment",
          "Overriding EXPORT_MAX_INFLIGHT_PREFETCH_BYTES to 10000000000 from environment",
          "Overriding MAX_SESSION_CLEANUP_DURATION_HOURS to 0 from environment",
          "Invalid value 1 for REUSE_ISOLATES, falling back to true: ParseBoolError",
          "Overriding ORVENDALE_CLUSTER_NAME to \"\" from environment",
          "Invalid value  for MAX_USER_MODULES, falling back to 4096: ParseIntError { kind: Empty }",
          "Invalid value 106751991167301 for MAX_EXPIRED_SNAPSHOT_AGE_DAYS, falling back to 30: "
          "ParseIntError { kind: PosOverflow }",
          "Overriding DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS to 1.5e-9 from environment",
      }));
}

TEST(Knobs, DerivedKnobs) {
  // Raised to DATA_SYNC_PAGE_SIZE_LIMIT.
  EXPECT_EQ(DATA_SYNC_MAX_ROWS_READ.get(), 100000u);
  // Raised to V8_ACTION_USER_TIMEOUT; revalidation (5000 from the environment) lowered to expiry.
  EXPECT_EQ(ADMIN_IDENTITY_EXPIRATION_DELAY.get(), 3600s);
  EXPECT_EQ(ADMIN_IDENTITY_REVALIDATION_DELAY.get(), 3600s);
}

TEST(Knobs, ProductionSamplingDefaultKeptOverAnInvalidVariable) {
  CapturedLogs logs;
  EXPECT_TRUE(IS_PROD.get());  // set, even though empty
  const auto& config = REQUEST_TRACE_SAMPLE_CONFIG.get();
  EXPECT_EQ(config, SamplingConfig::from_str(kProdTraceSampleConfig));
  const char* kProd =
      "SamplingConfig { by_regex: [(None, \"/api/push_config\", 0.1), (None, "
      "\"velkorn/load-instance\", 0.01), (None, \"usage_tracking_worker/send_usage\", 0.01), "
      "(None, \"commit\", 0.01), (None, \".*\", 1e-5)] }";
  EXPECT_EQ(config.debug(), kProd);
  EXPECT_EQ(messages_of(logs),
            (std::vector<std::string>{"Invalid value a:b:c=0.1 for REQUEST_TRACE_SAMPLE_CONFIG, "
                                      "falling back to " +
                                      std::string(kProd) + ": Too many parts a:b:c=0.1"}));
  EXPECT_EQ(config.fraction_for("i", "/api/push_config"), 0.1);
  EXPECT_EQ(config.fraction_for("i", "pre_commit_check"), 0.01);
  EXPECT_EQ(config.fraction_for("i", "other"), 0.00001);
}

// Durations given as decimal seconds that no duration holds fall back to the default.
constinit Knob<readers::F64Seconds> SECS_NAN{"QUORVA_TEST_SECS_NAN", {1.0}};
constinit Knob<readers::F64Seconds> SECS_NEG{"QUORVA_TEST_SECS_NEG", {1.0}};
constinit Knob<readers::F64Seconds> SECS_NEG_INF{"QUORVA_TEST_SECS_NEG_INF", {1.0}};
constinit Knob<readers::F64Seconds> SECS_INF{"QUORVA_TEST_SECS_INF", {1.0}};
constinit Knob<readers::F64Seconds> SECS_HUGE{"QUORVA_TEST_SECS_HUGE", {1.0}};
constinit Knob<readers::F64Seconds> SECS_JUST_OVER{"QUORVA_TEST_SECS_JUST_OVER", {1.0}};
constinit Knob<readers::F64Seconds> SECS_ALMOST{"QUORVA_TEST_SECS_ALMOST", {1.0}};
constinit Knob<readers::HoursOrNone> HOURS_BIG{"QUORVA_TEST_HOURS_BIG", {2}};
constinit Knob<readers::Millis> MILLIS_BIG{"QUORVA_TEST_BIG_COUNT", {3}};

TEST(Knobs, UnrepresentableDurationsFallBackWithTheWarning) {
  CapturedLogs logs;
  for (const auto* knob : {&SECS_NAN, &SECS_NEG, &SECS_NEG_INF, &SECS_INF, &SECS_HUGE,
                           &SECS_JUST_OVER}) {
    EXPECT_EQ(knob->get(), 1s) << knob->var();
  }
  EXPECT_EQ(SECS_ALMOST.get(), 9223372036s);
  EXPECT_EQ(HOURS_BIG.get(), std::optional<std::chrono::seconds>(7200s));
  EXPECT_EQ(MILLIS_BIG.get(), 3ms);
  const char* overflow = "TryFromFloatSecsError { kind: OverflowOrNan }";
  const char* negative = "TryFromFloatSecsError { kind: Negative }";
  EXPECT_EQ(messages_of(logs),
            (std::vector<std::string>{
                std::string("Invalid value nan for QUORVA_TEST_SECS_NAN, falling back to 1.0: ") +
                    overflow,
                std::string("Invalid value -1 for QUORVA_TEST_SECS_NEG, falling back to 1.0: ") +
                    negative,
                std::string("Invalid value -inf for QUORVA_TEST_SECS_NEG_INF, falling back to "
                            "1.0: ") + negative,
                std::string("Invalid value inf for QUORVA_TEST_SECS_INF, falling back to 1.0: ") +
                    overflow,
                std::string("Invalid value 1e300 for QUORVA_TEST_SECS_HUGE, falling back to 1.0: ") +
                    overflow,
                std::string("Invalid value 9223372037 for QUORVA_TEST_SECS_JUST_OVER, falling back "
                            "to 1.0: ") + overflow,
                "Overriding QUORVA_TEST_SECS_ALMOST to 9223372036.0 from environment",
                "Invalid value 2562047788015216 for QUORVA_TEST_HOURS_BIG, falling back to 2: "
                "ParseIntError { kind: PosOverflow }",
                "Invalid value 9223372036854775808 for QUORVA_TEST_BIG_COUNT, falling back to 3: "
                "ParseIntError { kind: PosOverflow }",
            }));
}

}  // namespace
}  // namespace quorva::common::knobs
