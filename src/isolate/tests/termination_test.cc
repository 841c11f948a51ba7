// The execution handle: which termination reason wins, how a recorded reason becomes the
// request's result, and the context stack of nested calls.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/termination.h"

namespace quorva::isolate {
namespace {
namespace termination_test {

using namespace std::chrono_literals;
using errors::JsError;
using errors::testing::catch_error;

struct CountingInterrupt final : Interrupt {
  std::atomic<int> interrupts{0};
  std::atomic<int> cancels{0};
  void interrupt() override { ++interrupts; }
  void cancel_interrupt() override { ++cancels; }
};

struct Fixture {
  std::shared_ptr<CountingInterrupt> interrupt = std::make_shared<CountingInterrupt>();
  ExecutionHandle handle{interrupt};
};

TEST(ExecutionHandle, IsolateLevelReasonWinsAndTheFirstOfALevelStays) {
  struct Case {
    const char* name;
    std::vector<TerminationReason> reasons;
    std::string recorded;
    int reports;
  };
  std::vector<Case> cases;
  cases.push_back({"timeout then out of memory",
                   {TerminationReason::user_timeout(1s), TerminationReason::out_of_memory()},
                   "Isolate(UserTimeout(1s))", 1});
  cases.push_back({"rejection then system timeout",
                   {TerminationReason::unhandled_promise_rejection(JsError("boom")),
                    TerminationReason::system_timeout(15s)},
                   "Isolate(SystemTimeout(15s))", 1});
  cases.push_back({"two context-level reasons",
                   {TerminationReason::uncatchable_developer_error(JsError("first")),
                    TerminationReason::unhandled_promise_rejection(JsError("second"))},
                   "Context(UncatchableDeveloperError(\"first\"))", 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::CapturedLogs logs;
    for (auto& r : c.reasons) f.handle.terminate(std::move(r));
    EXPECT_EQ(f.interrupt->interrupts.load(), static_cast<int>(c.reasons.size()));
    auto caught = catch_error([&] { f.handle.check_terminated(); });
    EXPECT_EQ(caught.message,
              "Optimistic termination check failed, ending execution early: " + c.recorded);
    size_t reports = 0;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::error &&
          r.message.find("termination after already terminated") != std::string::npos) {
        ++reports;
      }
    }
    EXPECT_EQ(reports, static_cast<size_t>(c.reports));
  }
}

TEST(ExecutionHandle, TakeTerminationErrorByReason) {
  {
    Fixture f;
    f.handle.terminate(TerminationReason::user_timeout(1s));
    auto js = f.handle.take_termination_error("m.js:f");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->message, "Function execution timed out (maximum duration: 1s)");
    EXPECT_FALSE(js->frames.has_value());
    // Isolate-level reasons stay recorded and keep the isolate unclean.
    ASSERT_TRUE(f.handle.is_not_clean());
    EXPECT_EQ(f.handle.is_not_clean()->label(), "user_timeout");
  }
  {
    Fixture f;
    f.handle.terminate(TerminationReason::system_timeout(15s));
    auto caught = catch_error([&] { (void)f.handle.take_termination_error("m.js:f"); });
    EXPECT_EQ(caught.tag, "SystemTimeoutError");
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.message, "Your request timed out performing too many system operations.");
    EXPECT_NE(caught.chain.find("Hit maximum total syscall duration (maximum duration: 15s)"),
              std::string::npos);
  }
  {
    Fixture f;
    log::CapturedLogs logs;
    f.handle.update_request_stream_bytes(1048576);
    f.handle.set_heap_stats_handle(SharedIsolateHeapStats::make());
    f.handle.terminate(TerminationReason::out_of_memory());
    auto js = f.handle.take_termination_error("http.js:route");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->message,
              "JavaScript execution ran out of memory (maximum memory usage: 64 MB): request stream "
              "size was 1048576 bytes");
    // The internal report names what ran and the heap figures; it never reaches the developer.
    EXPECT_TRUE(logs.contains(
        "Isolate ran out of memory during execution with request_stream_size: Some(1048576),  "
        "heap stats: Some(IsolateHeapStats { v8_total_heap_size: 0,"));
    EXPECT_TRUE(logs.contains("in \"http.js:route\""));
  }
  {
    Fixture f;
    f.handle.terminate(TerminationReason::system_error(errors::Error("disk on fire")));
    EXPECT_EQ(catch_error([&] { (void)f.handle.take_termination_error("x"); }).message, "disk on fire");
    EXPECT_EQ(catch_error([&] { (void)f.handle.take_termination_error("x"); }).message,
              "isolate terminated and reason already processed");
  }
  {
    Fixture f;
    EXPECT_FALSE(f.handle.take_termination_error("x"));
    EXPECT_EQ(f.interrupt->cancels.load(), 0);
  }
}

TEST(ExecutionHandle, ContextLevelReasonIsCollectedAndWithdrawn) {
  Fixture f;
  f.handle.terminate(TerminationReason::uncatchable_developer_error(JsError("first")));
  f.handle.terminate(TerminationReason::unhandled_promise_rejection(JsError("second")));
  auto js = f.handle.take_termination_error("x");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->message, "first");
  EXPECT_EQ(f.interrupt->cancels.load(), 1);
  f.handle.check_terminated();  // script may run again
  EXPECT_FALSE(f.handle.is_not_clean());
}

TEST(ExecutionHandle, ContextStack) {
  Fixture f;
  EXPECT_EQ(f.handle.push_context(false), 0u);
  EXPECT_EQ(f.handle.push_context(true), 1u);
  EXPECT_EQ(f.handle.push_context(false), 2u);  // a top-level push clears the stack
  EXPECT_EQ(f.handle.context_stack(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(f.handle.push_context(true), 3u);
  EXPECT_EQ(f.handle.push_context(true), 4u);
  auto caught = catch_error([&] { (void)f.handle.pop_context(3); });
  EXPECT_EQ(caught.message, "pop_context(3) called out of order. Stack: [2, 3, 4]");
  EXPECT_EQ(f.handle.context_stack(), (std::vector<uint64_t>{2, 3, 4}));

  // A nested function's uncatchable error ends only it: the caller keeps running.
  f.handle.terminate(TerminationReason::uncatchable_developer_error(JsError("nested failed")));
  auto js = f.handle.pop_context(4);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->message, "nested failed");
  EXPECT_EQ(f.interrupt->cancels.load(), 1);
  f.handle.check_terminated();
  // An isolate-level reason is not collected by a pop.
  f.handle.terminate(TerminationReason::out_of_memory());
  EXPECT_FALSE(f.handle.pop_context(3));
  EXPECT_TRUE(f.handle.is_not_clean());
}

TEST(ExecutionHandle, TraceEventsNameTheReason) {
  struct Collector : common::tracing::SpanReporter {
    std::vector<common::tracing::SpanRecord> spans;
    void report(std::vector<common::tracing::SpanRecord> s) override {
      for (auto& r : s) spans.push_back(std::move(r));
    }
  };
  auto collector = std::make_shared<Collector>();
  common::tracing::set_span_reporter(collector);
  {
    auto root = common::tracing::Span::new_root("request");
    common::tracing::LocalParentGuard guard(root);
    Fixture f;
    EXPECT_FALSE(f.handle.take_termination_error("x"));  // nothing recorded: no event
    f.handle.terminate(TerminationReason::unhandled_promise_rejection(JsError("r")));
    (void)f.handle.take_termination_error("x");
    f.handle.terminate(TerminationReason::user_timeout(1s));
    (void)f.handle.take_termination_error("x");
  }
  common::tracing::set_span_reporter(nullptr);
  ASSERT_EQ(collector->spans.size(), 1u);
  const auto& events = collector->spans[0].events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "context_terminated");
  EXPECT_EQ(events[0].properties[0], (std::pair<std::string, std::string>{"reason", "UnhandledPromiseRejection"}));
  EXPECT_EQ(events[1].name, "isolate_terminated");
  EXPECT_EQ(events[1].properties[0], (std::pair<std::string, std::string>{"reason", "UserTimeout"}));
}

TEST(IsolateNotClean, TextsAndSizes) {
  EXPECT_EQ(human_readable_size(100663296), "96 MiB");
  EXPECT_EQ(human_readable_size(33051967), "31.52 MiB");
  EXPECT_EQ(human_readable_size(512), "512 B");
  EXPECT_EQ(human_readable_size(1536), "1.50 KiB");
  EXPECT_EQ(IsolateNotClean::too_much_memory_carry_over("31.52 MiB", "96 MiB").display(),
            "Possible memory leak: not enough room for user heap. Total available size 31.52 MiB out "
            "of 96 MiB.");
  EXPECT_EQ(IsolateNotClean::detached_context(3).display(),
            "Possible memory leak: 3 contexts have not been garbage collected.");
  EXPECT_EQ(IsolateNotClean::of(IsolateNotClean::Kind::OutOfMemory).display(), "Isolate ran out of memory");
  EXPECT_EQ(IsolateNotClean::detached_context(3).label(), "detached_context");
}

}  // namespace termination_test
}  // namespace
}  // namespace quorva::isolate
