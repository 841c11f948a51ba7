// The ops on real isolates: the name tables and their dispatch, time and randomness, and the
// console, through a small environment whose generator, clocks and log the tests hold.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>
#include <sstream>
#include <string>

#include "isolate/ops/op_table.h"
#include "isolate/tests/request_scope_util.h"
#include "metrics/reporting.h"

namespace quorva::isolate {
namespace {

using events::log_lines::LogLevel;
using testing::ScopeHarness;

TEST(OpTable, HoldsEveryNameOnceInDisjointTables) {
  std::set<std::string_view> sync;
  std::set<std::string_view> async;
  for (const ops::OpEntry& e : ops::op_entries()) {
    sync.insert(e.name);
    EXPECT_EQ(ops::find_op(e.name), &e) << e.name;
    EXPECT_EQ(ops::find_async_op(e.name), nullptr) << e.name;
  }
  for (const ops::AsyncOpEntry& e : ops::async_op_entries()) {
    async.insert(e.name);
    EXPECT_EQ(ops::find_async_op(e.name), &e) << e.name;
  }
  EXPECT_EQ(sync.size(), 46u);
  EXPECT_EQ(async, (std::set<std::string_view>{"fetch", "form/parseMultiPart", "storage/store",
                                               "storage/get", "stream/readPart", "sleep"}));
  for (std::string_view name : {"console/timeLog", "crypto/subtle/unwrapKey", "structuredClone",
                                "textEncoder/normalizeLabel", "url/stringifyUrlSearchParams"}) {
    EXPECT_TRUE(sync.contains(name)) << name;
  }
  // Exact bytes: no case folding, no prefixes.
  for (std::string_view name : {"Now", "now ", "no", "console/Message", "", "crypto/subtle/"}) {
    EXPECT_EQ(ops::find_op(name), nullptr) << name;
  }
}

// The sample count of `udf_op_seconds` for `op` with `status`, 0 when there is none.
uint64_t op_samples(std::string_view op, std::string_view status) {
  std::istringstream text(::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text());
  std::string line;
  const std::string op_label = "op=\"" + std::string(op) + "\"";
  const std::string status_label = "status=\"" + std::string(status) + "\"";
  while (std::getline(text, line)) {
    if (line.find("udf_op_seconds_count{") != std::string::npos &&
        line.find(op_label) != std::string::npos && line.find(status_label) != std::string::npos) {
      return std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  return 0;
}

TEST(OpDispatch, TimesKnownAndUnknownSynchronousOps) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("try { Quorva.op('quorva/noSuchOp') } catch (e) { e.message }"),
            "Unknown operation quorva/noSuchOp");
  EXPECT_EQ(op_samples("quorva/noSuchOp", "error"), 1u);
  const uint64_t before = op_samples("now", "success");
  EXPECT_EQ(h.eval("typeof Quorva.op('now', 'surplus', 'arguments')"), "number");
  EXPECT_EQ(op_samples("now", "success"), before + 1);
}

TEST(OpDispatch, ArgumentErrorsNameTheOpAndTheArgument) {
  ScopeHarness h;
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"Quorva.op('crypto/getRandomValues')",
       "op_crypto_get_random_values arg1: invalid type: expected a number"},
      {"Quorva.op('console/message', 'LOG')",
       "op_console_message arg2: invalid type: expected a sequence"},
      {"Quorva.op('console/message', 'LOG', ['a', 1])",
       "op_console_message arg2: invalid type: expected a string"},
      {"Quorva.op('console/timeLog', 'x', {})",
       "op_console_time_log arg2: invalid type: expected a sequence"},
      {"Quorva.op('console/trace', [], 'frames')",
       "op_console_trace arg2: invalid type: expected a sequence"},
      {"Quorva.op('console/timeEnd')", "op_console_time_end arg1: invalid type: expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.eval(std::string("try { ") + c.script + "; 'no error' } catch (e) { e.message }"),
              c.message)
        << c.script;
  }
  EXPECT_TRUE(h.log->lines.empty());
  // Not the script's mistake: the runtime passes only the five levels.
  ScopeHarness::Result r = h.run("Quorva.op('console/message', 'TRACE', ['x'])");
  EXPECT_TRUE(r.terminated);
  EXPECT_NE(h.system_error().find("Unknown log level"), std::string::npos);
}

TEST(OpDispatch, OpsNotBuiltEndTheRunWithADeveloperError) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"Quorva.op('crypto/subtle/encrypt', {}, {}, new Uint8Array(1))",
       "Not implemented: encrypt for SubtleCrypto. Consider calling an action defined in Node.js "
       "instead."},
      {"Quorva.op('crypto/subtle/unwrapKey')",
       "Not implemented: unwrapKey for SubtleCrypto. Consider calling an action defined in "
       "Node.js instead."},
      {"Quorva.asyncOp('fetch', {})",
       "Not implemented: fetch for Quorva.asyncOp. Consider calling an action defined in Node.js "
       "instead."},
  };
  for (const Case& c : cases) {
    ScopeHarness h;
    ScopeHarness::Result r = h.run(std::string("try { ") + c.script + " } catch (e) {} 'went on'");
    EXPECT_TRUE(r.terminated) << c.script << " gave " << r.text;
    std::optional<errors::JsError> js = h.developer_error();
    ASSERT_TRUE(js.has_value()) << c.script;
    EXPECT_EQ(js->message, c.message);
  }
}

TEST(TimeOps, ClocksInWholeAndTenthMilliseconds) {
  struct Case {
    runtime::Duration elapsed;
    const char* performance_now;
  };
  // The environment's clock shows 1000.9 s, its time origin 1000.123456789 s.
  const Case cases[] = {
      {std::chrono::nanoseconds(1'234'560'000), "1234.5"},
      {std::chrono::nanoseconds(40'000), "0"},
      {std::chrono::nanoseconds(0), "0"},
      {std::chrono::seconds(86'400), "86400000"},
  };
  for (const Case& c : cases) {
    ScopeHarness h;
    h.log->elapsed = c.elapsed;
    EXPECT_EQ(h.eval("String(Quorva.op('performance_now'))"), c.performance_now);
  }
  ScopeHarness h;
  EXPECT_EQ(h.eval("Quorva.op('now') + ' ' + Date.now() + ' ' + new Date().getTime()"),
            "1000900 1000900 1000900");
  EXPECT_EQ(h.eval("String(Quorva.op('performance_time_origin'))"), "1000123.4");
}

TEST(RandomOps, ASeedFixesEveryDraw) {
  const std::string draws =
      "JSON.stringify([Math.random(), Quorva.op('random'), Quorva.op('crypto/randomUUID'),"
      " Array.from(Quorva.op('crypto/getRandomValues', 7)), Quorva.op('crypto/randomUUID')])";
  ScopeHarness a;
  ScopeHarness b;
  const std::string first = a.eval(draws);
  EXPECT_EQ(first, b.eval(draws));
  EXPECT_NE(first, a.eval(draws));  // the generator moves on

  // The draws follow the generator's words: two per number, one byte of a word per UUID byte,
  // four bytes per word for random values.
  ScopeHarness h;
  chacha::ChaCha12Rng rng(std::array<uint8_t, 32>{7});
  const uint64_t x = rng.next_u64();
  EXPECT_EQ(h.eval("Quorva.op('random') === " + std::to_string(x >> 11) + " / 2 ** 53"), "true");
  std::array<uint32_t, 2> words{rng.next_u32(), rng.next_u32()};
  EXPECT_EQ(h.eval("Array.from(Quorva.op('crypto/getRandomValues', 6n)).join(',')"),
            fmt::format("{},{},{},{},{},{}", words[0] & 0xFF, (words[0] >> 8) & 0xFF,
                        (words[0] >> 16) & 0xFF, words[0] >> 24, words[1] & 0xFF,
                        (words[1] >> 8) & 0xFF));
}

TEST(RandomOps, UuidsCarryTheirVersionAndVariant) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("Array.from({ length: 200 }, () => Quorva.op('crypto/randomUUID'))"
                   ".every(u => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12}$/.test(u))"),
            "true");
}

TEST(RandomOps, RandomValuesUpToTheEntropyLimit) {
  ScopeHarness h;
  struct Case {
    const char* length;
    const char* expected;
  };
  const Case cases[] = {
      {"65536", "Uint8Array 65536"},
      {"0", "Uint8Array 0"},
      {"-3", "Uint8Array 0"},
      {"NaN", "Uint8Array 0"},
      {"2.9", "Uint8Array 2"},
      {"65537",
       "TypeError Byte length (65537) exceeds the number of bytes of entropy available via this "
       "API (65536)"},
      {"1e12",
       "TypeError Byte length (4294967295) exceeds the number of bytes of entropy available via "
       "this API (65536)"},
      // A BigInt gives its low 32 bits.
      {"2n ** 32n + 5n", "Uint8Array 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        h.eval(std::string("try { const v = Quorva.op('crypto/getRandomValues', ") + c.length +
               "); v.constructor.name + ' ' + v.length } catch (e) { e.name + ' ' + "
               "e.message }"),
        c.expected)
        << c.length;
  }
}

TEST(ConsoleOps, MessagesBecomeLinesWithTheirLevels) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("console.log('quorva', { app: [1, 2] }); console.error(); "
                   "console.warn(1, null, undefined); console.info('i'); console.debug('d'); "
                   "Object.keys(console).sort().join(',')"),
            "debug,error,info,log,time,timeEnd,timeLog,trace,warn");
  using Line = std::pair<LogLevel, std::vector<std::string>>;
  EXPECT_EQ(h.log->lines, (std::vector<Line>{
                              {LogLevel::Log, {"quorva", "{\n  app: [ 1, 2 ]\n}"}},
                              {LogLevel::Error, {}},
                              {LogLevel::Warn, {"1", "null", "undefined"}},
                              {LogLevel::Info, {"i"}},
                              {LogLevel::Debug, {"d"}},
                          }));
  EXPECT_EQ(h.eval("const d = Object.getOwnPropertyDescriptor(globalThis, 'console');"
                   "[d.enumerable, d.writable, d.configurable, String(console)].join()"),
            "false,true,true,[object console]");
}

TEST(ConsoleOps, TimersWarnOnMisuse) {
  ScopeHarness h;
  h.eval(
      "console.time(); console.time(undefined); console.timeLog(undefined, 'a', 2);"
      "console.timeEnd(); console.timeEnd(); console.timeLog('app'); console.time(null);"
      "console.timeEnd({ toString() { return 'null' } })");
  ASSERT_EQ(h.log->lines.size(), 6u);
  std::vector<std::string> texts;
  for (const auto& [level, messages] : h.log->lines) {
    std::string line(events::log_lines::to_string(level));
    for (const std::string& m : messages) line += " | " + m;
    texts.push_back(line);
  }
  // The timers read the wall clock: a run this short shows 0 or a few milliseconds.
  const auto elapsed_line = [](const std::string& line, const std::string& head,
                               const std::string& tail) {
    return line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_EQ(texts[0], "WARN | Timer 'default' already exists");
  EXPECT_TRUE(elapsed_line(texts[1], "INFO | default: ", "ms | a | 2")) << texts[1];
  EXPECT_TRUE(elapsed_line(texts[2], "INFO | default: ", "ms")) << texts[2];
  EXPECT_EQ(texts[3], "WARN | Timer 'default' does not exist");
  EXPECT_EQ(texts[4], "WARN | Timer 'app' does not exist");
  EXPECT_TRUE(elapsed_line(texts[5], "INFO | null: ", "ms")) << texts[5];
  EXPECT_TRUE(h.state().console_timers.empty());
}

TEST(ConsoleOps, TraceAddsTheStackWithoutRuntimeFrames) {
  ScopeHarness h;
  h.run("function caller() { console.trace('here', 2) } caller()", "quorva:/app.js");
  ASSERT_EQ(h.log->lines.size(), 1u);
  const auto& [level, messages] = h.log->lines[0];
  EXPECT_EQ(level, LogLevel::Log);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "here");
  EXPECT_EQ(messages[1], "2");
  // The module has no source map, so its frames are left out; the runtime's are dropped too.
  EXPECT_EQ(messages[2].find("udf-runtime"), std::string::npos) << messages[2];
}

}  // namespace
}  // namespace quorva::isolate
