#include "base/log/log.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/log/escape.h"

#include <gtest/gtest.h>

namespace quorva::log {
namespace {
namespace log_test {

// A sink's owner frees what the sink uses once `remove_sink` returns (a captured log's records):
// a line being written meanwhile on another thread must have finished with it by then.
TEST(Log, ARemovedSinkIsNotCalledAfterRemovalReturns) {
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    while (!stop.load()) emit(Level::info, "quorva::test", "line");
  });
  int late_calls = 0;
  for (int i = 0; i < 300; ++i) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto called = std::make_shared<std::atomic<bool>>(false);
    const int id = add_sink([removed, late, called](const Record&) {
      called->store(true);
      // A slow sink: a removal that does not wait for it lands in the middle.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (removed->load()) ++*late;
    });
    while (!called->load()) std::this_thread::yield();
    remove_sink(id);
    removed->store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    late_calls += late->load();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(late_calls, 0);
}

TEST(Log, ControlCharactersAreEscapedForTheTerminal) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"m\x1b[31m:send"s, "m\\u{1b}[31m:send"},
      {"a\0b"s, "a\\0b"},
      {"over\rwrite", "over\\rwrite"},
      {"bell\a del\x7f", "bell\\u{7} del\\u{7f}"},
      {"csi \xc2\x9b" "2J", "csi \\u{9b}2J"},  // U+009B, the one-byte CSI
      {"lone \x9b byte", "lone \\x9b byte"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"lines\nand\ttabs", "lines\nand\ttabs"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      // The bidirectional controls: raw, this one shows the line as "reportexe.txt".
      {"report\xe2\x80\xaetxt.exe", "report\\u{202e}txt.exe"},
      {"alm \xd8\x9c lrm \xe2\x80\x8e rlm \xe2\x80\x8f",
       "alm \\u{61c} lrm \\u{200e} rlm \\u{200f}"},
      {"lre \xe2\x80\xaa pdf \xe2\x80\xac lri \xe2\x81\xa6 pdi \xe2\x81\xa9",
       "lre \\u{202a} pdf \\u{202c} lri \\u{2066} pdi \\u{2069}"},
      // Their neighbours are text: a joiner, the first superscript.
      {"zwj \xe2\x80\x8d sup \xe2\x81\xb0", "zwj \xe2\x80\x8d sup \xe2\x81\xb0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
    EXPECT_EQ(needs_escaping(c.in), c.in != c.out) << c.in;
  }
}

TEST(Log, CapturedRecordsCarryTargetLevelAndSpanFields) {
  CapturedLogs logs;
  auto outer = make_span("request", {{"request_id", "r1"}});
  {
    SpanGuard g1(outer);
    auto inner = make_span("udf", {{"udf_path", "a.js:f"}});
    SpanGuard g2(inner);
    info("cmd_util::env", "value {}", 42);
  }
  warn("common::errors", "outside");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "cmd_util::env");
  EXPECT_EQ(records[0].message, "value 42");
  EXPECT_EQ(records[0].level, Level::info);
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].first, "request_id");
  EXPECT_EQ(records[0].fields[1].second, "a.js:f");
  EXPECT_TRUE(records[1].fields.empty());
  EXPECT_TRUE(logs.contains(Level::warn, "outside"));
  EXPECT_FALSE(logs.contains(Level::error, "outside"));
}

TEST(Log, SpansAreCarriedIntoOtherThreadsExplicitly) {
  CapturedLogs logs;
  SpanRef captured;
  {
    SpanGuard g(make_span("task", {{"name", "worker"}}));
    captured = current_span();
  }
  EXPECT_EQ(current_span(), nullptr);
  std::thread t([captured] {
    SpanGuard g(captured);
    info("runtime", "in thread");
  });
  t.join();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].second, "worker");
}

TEST(Log, TargetOverridesMatchWholePathSegments) {
  set_default_level(Level::warn);
  set_target_level("cmd_util", Level::debug);
  EXPECT_TRUE(enabled(Level::debug, "cmd_util::env"));
  EXPECT_TRUE(enabled(Level::debug, "cmd_util"));
  EXPECT_FALSE(enabled(Level::info, "cmd_utility"));
  EXPECT_TRUE(enabled(Level::warn, "cmd_utility"));
  EXPECT_FALSE(enabled(Level::trace, "cmd_util"));
  // A new default drops the overrides: their levels no longer count anywhere.
  set_default_level(Level::info);
  EXPECT_FALSE(enabled(Level::debug, "cmd_util"));
  EXPECT_TRUE(enabled(Level::info, "cmd_util"));
  set_target_level("cmd_util", Level::trace);
  EXPECT_TRUE(enabled(Level::trace, "cmd_util::env"));
  EXPECT_FALSE(enabled(Level::debug, "cmd"));
  set_default_level(Level::info);
}

}  // namespace log_test
}  // namespace
}  // namespace quorva::log
