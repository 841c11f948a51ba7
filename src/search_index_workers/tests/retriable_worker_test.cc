// The retry loop on the test runtime's manual clock: which failures are expected, the error line,
// the backoff's bounds across resets, the start delay, and the jittered poll sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "errors/error_metadata.h"
#include "runtime/testing.h"
#include "search_index_workers/retriable_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {
namespace {
namespace retriable_worker_test {

using namespace std::chrono_literals;

errors::Error occ() {
  return errors::Error(
      errors::ErrorMetadata::system_occ(std::nullopt, std::nullopt, errors::ErrorText("conflict")));
}
errors::Error overloaded() {
  return errors::Error(errors::ErrorMetadata::overloaded("Busy", "too busy"));
}
errors::Error operational() {
  return errors::Error(errors::ErrorMetadata::operational_internal_server_error());
}
errors::Error plain() { return errors::Error("disk on fire"); }

TEST(RetryLoop, WhichFailuresAreExpected) {
  struct Case {
    std::string name;
    std::vector<std::function<errors::Error()>> failures;
    // Whether each failure is expected, in order.
    std::vector<bool> expected;
  };
  std::vector<Case> cases = {
      {"five conflicts", {occ, occ, occ, occ, occ}, {true, true, true, true, false}},
      {"an overload resets the conflicts",
       {occ, occ, occ, occ, overloaded, occ, occ, occ, occ, occ},
       {true, true, true, true, true, true, true, true, true, false}},
      {"operational failures count as overloads", {operational, overloaded}, {true, true}},
      {"other failures are never expected", {plain, occ, plain}, {false, true, false}},
  };
  // Twenty overloads are expected, the twenty-first and later are not.
  Case many{"twenty-one overloads", {}, {}};
  for (int i = 0; i < 22; ++i) {
    many.failures.push_back(i % 2 ? overloaded : operational);
    many.expected.push_back(i < 20);
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    FailureCounts counts;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(count_failure(c.failures[i](), counts, 4), c.expected[i])
          << c.name << ", failure " << i;
    }
  }
  // Plain failures change neither count.
  FailureCounts counts{3, 7};
  EXPECT_FALSE(count_failure(plain(), counts, 4));
  EXPECT_EQ(counts.occ, 3u);
  EXPECT_EQ(counts.overloaded, 7u);
}

// The parts of "{} died, num_failures: {}. Backing off for {}ms (max: {}ms), expected: {}: {}".
struct ErrorLine {
  bool ok = false;
  unsigned failures = 0;
  unsigned delay_ms = 0;
  unsigned max_ms = 0;
  std::string expected;
  std::string rest;
};
ErrorLine parse_error_line(const std::string& name, const std::string& message) {
  ErrorLine l;
  const std::string head = name + " died, num_failures: ";
  if (message.rfind(head, 0) != 0) return l;
  char word[6] = {};
  int consumed = -1;
  if (std::sscanf(message.c_str() + head.size(),
                  "%u. Backing off for %ums (max: %ums), expected: %5[a-z]: %n", &l.failures,
                  &l.delay_ms, &l.max_ms, word, &consumed) != 4 ||
      consumed < 0) {
    return l;
  }
  l.ok = true;
  l.expected = word;
  l.rest = message.substr(head.size() + static_cast<size_t>(consumed));
  return l;
}

// A worker that plays one scripted call per `work_loop`: optionally resets the backoff, then fails
// with the given error or returns; after the script it waits for ever.
class ScriptedWorker final : public RetriableWorker {
 public:
  struct Call {
    std::function<errors::Error()> failure;  // none: return successfully
    bool reset = false;
  };
  ScriptedWorker(std::vector<Call> script) : script_(std::move(script)) {}

  runtime::Future<void> work_loop(std::string_view, runtime::RuntimePtr rt,
                                  sync_types::Backoff& backoff) override {
    times.push_back(rt->monotonic_now());
    if (times.size() > script_.size()) {
      co_await rt->wait(std::chrono::hours(10'000));
      co_return;
    }
    const Call& call = script_[times.size() - 1];
    if (call.reset) backoff.reset();
    if (call.failure) throw call.failure();
  }

  std::vector<runtime::Instant> times;

 private:
  std::vector<Call> script_;
};

TEST(RetryLoop, LogsEveryFailureAndBacksOffWithinItsBounds) {
  auto rt = runtime::TestRuntime::make(7);
  log::CapturedLogs logs;
  using Call = ScriptedWorker::Call;
  auto worker = std::make_shared<ScriptedWorker>(std::vector<Call>{
      {occ}, {plain}, {occ}, {occ}, {nullptr}, {occ, true}, {occ}, {plain}, {plain}, {plain},
      {plain}, {plain}, {plain}, {plain}, {plain}});
  const runtime::Instant start = rt->monotonic_now();
  auto handle = rt->spawn("loop", retry_loop_expect_occs_and_overloaded(
                                      "VectorLiveFlusher", rt, 5s, 500ms, 30s, worker));
  rt->block_on(rt->wait(std::chrono::hours(1'000)));
  handle->shutdown();
  rt->run_until_idle();

  ASSERT_EQ(worker->times.size(), 16u);
  EXPECT_EQ(worker->times[0] - start, 5s);
  EXPECT_TRUE(logs.contains(log::Level::info, "Starting VectorLiveFlusher"));

  // The delay before call i+1 is below min(500ms * 2^(n-1), 30s) for the n-th failure since the
  // last reset; a successful return retries at once.
  struct Gap {
    size_t after_call;
    std::chrono::milliseconds below;
  };
  const std::vector<Gap> gaps = {{0, 500ms},    {1, 1000ms},   {2, 2000ms},   {3, 4000ms},
                                 {5, 500ms},    {6, 1000ms},   {7, 2000ms},   {8, 4000ms},
                                 {9, 8000ms},   {10, 16000ms}, {11, 30000ms}, {12, 30000ms},
                                 {13, 30000ms}, {14, 30000ms}};
  for (const Gap& g : gaps) {
    const auto gap = worker->times[g.after_call + 1] - worker->times[g.after_call];
    EXPECT_LT(gap, g.below) << "after call " << g.after_call;
  }
  EXPECT_EQ(worker->times[5], worker->times[4]);

  std::vector<std::string> lines;
  for (const log::Record& r : logs.records()) {
    if (r.level == log::Level::error && r.message.find("num_failures") != std::string::npos)
      lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 14u);
  // Failure counts follow the backoff (reset by the worker at call 5, not by the success); the
  // conflict counts are reset by the success.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"1", "true"}, {"2", "false"}, {"3", "true"}, {"4", "true"}, {"1", "true"}, {"2", "true"},
      {"3", "false"}, {"4", "false"}, {"5", "false"}, {"6", "false"}, {"7", "false"},
      {"8", "false"}, {"9", "false"}, {"10", "false"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const ErrorLine l = parse_error_line("VectorLiveFlusher", lines[i]);
    ASSERT_TRUE(l.ok) << lines[i];
    EXPECT_EQ(std::to_string(l.failures), want[i].first) << lines[i];
    EXPECT_EQ(l.max_ms, 30000u) << lines[i];
    EXPECT_EQ(l.expected, want[i].second) << lines[i];
    EXPECT_EQ(l.rest.rfind("VectorLiveFlusher died: ", 0), 0u) << lines[i];
  }
  EXPECT_NE(lines[1].find("VectorLiveFlusher died: disk on fire"), std::string::npos);
}

TEST(RetryLoop, FifthConflictInARowIsUnexpected) {
  auto rt = runtime::TestRuntime::make(3);
  log::CapturedLogs logs;
  using Call = ScriptedWorker::Call;
  auto worker =
      std::make_shared<ScriptedWorker>(std::vector<Call>{{occ}, {occ}, {occ}, {occ}, {occ}});
  auto handle = rt->spawn("loop", retry_loop_expect_occs_and_overloaded(
                                      "TextCompactor", rt, 0s, 60s, 600s, worker));
  rt->block_on(rt->wait(std::chrono::hours(1'000)));
  handle->shutdown();
  rt->run_until_idle();
  std::vector<std::string> expected;
  for (const log::Record& r : logs.records()) {
    const ErrorLine l = parse_error_line("TextCompactor", r.message);
    if (l.ok) {
      expected.push_back(l.expected);
      EXPECT_EQ(l.max_ms, 600000u);
    }
  }
  EXPECT_EQ(expected, (std::vector<std::string>{"true", "true", "true", "true", "false"}));
  ASSERT_EQ(worker->times.size(), 6u);
  EXPECT_LT(worker->times[1] - worker->times[0], 60s);
}

TEST(Jitter, BetweenHalfAndOneAndAHalfTimes) {
  struct Case {
    runtime::Duration d;
    uint32_t random;
    runtime::Duration want;
  };
  const std::vector<Case> cases = {
      {20s, 0, 10s},
      {20s, 1u << 31, 20s},
      {3s, 0, 1500ms},
      {3s, 1u << 31, 3s},
      {1500ms, 0, 750ms},
      // The low 8 bits are not used.
      {20s, 0xFF, 10s},
  };
  for (const Case& c : cases) EXPECT_EQ(jittered(c.d, c.random), c.want) << c.d.count();
  const runtime::Duration top = jittered(20s, UINT32_MAX);
  EXPECT_LT(top, 30s);
  EXPECT_GT(top, 29999ms);

  auto rt = runtime::TestRuntime::make(11);
  for (int i = 0; i < 20; ++i) {
    const runtime::Instant before = rt->monotonic_now();
    rt->block_on(timeout_with_jitter(rt, 20s));
    const auto slept = rt->monotonic_now() - before;
    EXPECT_GE(slept, 10s);
    EXPECT_LT(slept, 30s);
  }
}

}  // namespace retriable_worker_test
}  // namespace
}  // namespace quorva::search_index_workers
