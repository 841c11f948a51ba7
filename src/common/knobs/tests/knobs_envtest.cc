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
constinit Knob<readers::Seconds> TEST_SECONDS{"QUORVA_TEST_UNSET", 3600};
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

}  // namespace
}  // namespace quorva::common::knobs
