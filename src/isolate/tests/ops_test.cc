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
namespace ops_test {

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

TEST(OpDispatch, UnsupportedAlgorithmsEndTheRunWithADeveloperError) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"Quorva.op('crypto/subtle/importKey', 'raw', new Uint8Array(16), 'AES-KW', false, "
       "['wrapKey'])",
       "Not implemented: crypto.subtle.importKey for AES-KW. Consider calling an action defined "
       "in Node.js instead."},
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
  h.eval("console.time('quorva'); console.time('app'); console.time('app')");
  EXPECT_EQ(h.state().console_timers_heap_size, 9u);
  h.eval("console.timeEnd('quorva'); console.timeEnd('app'); console.timeEnd('app')");
  EXPECT_EQ(h.state().console_timers_heap_size, 0u);
  h.log->lines.clear();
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

TEST(CryptoOps, DigestsOfTheFourShaAlgorithms) {
  ScopeHarness h;
  h.eval(
      "globalThis.hex = (b) => Array.from(new Uint8Array(b), x => x.toString(16).padStart(2, "
      "'0')).join('');"
      "globalThis.abc = new Uint8Array([0x61, 0x62, 0x63]);"
      // A stand-in for the runtime's DOMException class, which this runtime build lacks.
      "globalThis.DOMException = class extends Error {"
      "  constructor(m, n) { super(m); this.name = n } };");
  struct Case {
    const char* call;
    const char* expected;
  };
  // The published test vectors of the message "abc" and of the empty message.
  const Case cases[] = {
      {"hex(Quorva.op('crypto/subtle/digest', 'SHA-1', abc))",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"hex(Quorva.op('crypto/subtle/digest', { name: 'sha-256' }, abc.buffer))",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hex(Quorva.op('crypto/subtle/digest', 'Sha-384', new DataView(abc.buffer)))",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
      {"hex(Quorva.op('crypto/subtle/digest', 'SHA-512', new Uint8Array(0)))",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "e"
       "ec2f63b931bd47417a81a538327af927da3e"},
      // A view reads only its own bytes.
      {"hex(Quorva.op('crypto/subtle/digest', 'SHA-1', new Uint8Array([0, 0x61, 0x62, 0x63, "
       "0]).subarray(1, 4)))",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Quorva.op('crypto/subtle/digest', 'SHA-1', abc) instanceof ArrayBuffer", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.eval(c.call), c.expected) << c.call;

  const Case errors[] = {
      {"'MD5', abc",
       "Error unknown variant `MD5`, expected one of `SHA-1`, `SHA-256`, `SHA-384`, `SHA-512`"},
      {"'SHA256', abc",
       "Error unknown variant `SHA256`, expected one of `SHA-1`, `SHA-256`, `SHA-384`, "
       "`SHA-512`"},
      {"7, abc", "Error invalid type: integer `7`, expected a string or object with a `name` key"},
      {"{}, abc", "Error missing field `name`"},
      {"'SHA-1', 'abc'", "Error invalid type: string \"abc\", expected a buffer"},
  };
  for (const Case& c : errors) {
    EXPECT_EQ(h.eval(std::string("try { Quorva.op('crypto/subtle/digest', ") + c.call +
                     "); 'no error' } catch (e) { e.name + ' ' + e.message }"),
              c.expected)
        << c.call;
  }
}

TEST(CloneOps, CopiesWhatTheSerializerTakes) {
  ScopeHarness h;
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"const m = new Map([['d', new Date(5)], ['b', new Uint8Array([1, 2])]]);"
       "const c = structuredClone(m, undefined);"
       "[c !== m, c instanceof Map, c.get('d').getTime(), c.get('d') !== m.get('d'),"
       " Array.from(c.get('b')).join('-'), c.get('b').buffer !== m.get('b').buffer].join()",
       "true,true,5,true,1-2,true"},
      {"const o = { a: 1 }; o.self = o; const c = structuredClone(o); c.self === c && c !== o",
       "true"},
      {"structuredClone([1n, -0, NaN, 'x', null, undefined]).map(String).join()",
       "1,0,NaN,x,null,undefined"},
      {"Object.is(structuredClone(-0), -0)", "true"},
      {"const e = structuredClone(new RangeError('r')); e instanceof RangeError && e.message", "r"},
      {"try { structuredClone({ f() {} }) } catch (e) { e.constructor.name + ': ' + e.message }",
       "TypeError: f() {} could not be cloned."},
      {"try { structuredClone(Symbol('app')) } catch (e) { e.constructor.name }", "TypeError"},
      {"try { structuredClone(new SharedArrayBuffer(4)) } catch (e) { e.constructor.name + ': ' + "
       "e.message }",
       "TypeError: #<SharedArrayBuffer> could not be cloned."},
      // An exception thrown by the value's own getter reaches the script unchanged.
      {"try { structuredClone({ get a() { throw new RangeError('mine') } }) } catch (e) { "
       "e.constructor.name + ': ' + e.message }",
       "RangeError: mine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.eval(std::string("{ ") + c.script + " }"), c.expected) << c.script;
  }
}

TEST(CloneOps, TransferEndsTheRun) {
  ScopeHarness h;
  ScopeHarness::Result r = h.run("try { structuredClone({}, []) } catch (e) {} 'went on'");
  EXPECT_TRUE(r.terminated) << r.text;
  std::optional<errors::JsError> js = h.developer_error();
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->message, "structuredClone with transfer not supported");
}

TEST(ValidationOps, ChecksAgainstTheExportedValidators) {
  ScopeHarness h;
  h.log->table_mapping.insert(value::TabletId{{1}}, value::TableNamespace::global(),
                              value::TableNumber::try_from(10001),
                              value::TableName::from_str("app"));
  h.log->table_mapping.insert(value::TabletId{{2}}, value::TableNamespace::global(),
                              value::TableNumber::try_from(10002),
                              value::TableName::from_str("_quorva_hidden"));
  const std::string object_of_string =
      R"({"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}})";
  struct Case {
    std::string op;
    std::string validator;
    std::string value;
    const char* expected;  // the answer's JSON, or the message it threw
  };
  const Case cases[] = {
      {"validateArgs", object_of_string, R"([{"name":"quorva"}])", R"({"valid":true})"},
      // Text that is not a list is the single argument.
      {"validateArgs", object_of_string, R"({"name":"quorva"})", R"({"valid":true})"},
      {"validateArgs", R"({"type":"any"})", "[1, 2]", R"({"valid":true})"},
      {"validateArgs", R"({"type":"object","value":{}})", "{}", R"({"valid":true})"},
      {"validateReturns", R"({"type":"null"})", "null", R"({"valid":true})"},
      {"validateReturns", "null", R"({"any":[1]})", R"({"valid":true})"},
      {"validateReturns", R"({"type":"id","tableName":"app"})", R"("x")",
       R"({"valid":false,"message":)"},
  };
  for (const Case& c : cases) {
    std::string answer = h.eval("JSON.stringify(Quorva.op('" + c.op + "', " +
                                json::to_string(json::Value(c.validator)) + ", " +
                                json::to_string(json::Value(c.value)) + "))");
    EXPECT_EQ(answer.substr(0, std::string(c.expected).size()), c.expected) << c.value;
  }
  // A failing check: "valid" first, then the message.
  EXPECT_EQ(h.eval("const r = Quorva.op('validateArgs', '" + object_of_string +
                   "', '[{\"name\": 5}]'); Object.keys(r).join() + ' ' + (r.message.length > 0)"),
            "valid,message true");
  EXPECT_EQ(h.eval("JSON.stringify(Quorva.op('getTableMapping'))"),
            R"({"10001":"app","10002":"_quorva_hidden"})");
  EXPECT_EQ(h.eval("try { Quorva.op('validateArgs', 5, '[]') } catch (e) { e.message }"),
            "op_validate_args arg1: expected string, got number");
}

TEST(ValidationOps, UnreadableValidatorsEndTheRun) {
  ScopeHarness h;
  ScopeHarness::Result r = h.run("Quorva.op('validateArgs', '{\"type\":', '[]')");
  EXPECT_TRUE(r.terminated);
  EXPECT_NE(h.system_error().find("Unable to parse JSON returned from `exportArgs`"),
            std::string::npos);
}

TEST(EnvironmentVariableOps, ProcessEnvReadsTheDeployment) {
  ScopeHarness h;
  h.log->environment_variables.emplace("APP_MODE", "quorva");
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"process.env.APP_MODE", "quorva"},
      {"String(process.env.MISSING_VAR)", "undefined"},
      {"process.env.inspect()", "[process.env]"},
      {"String(process.env[Symbol.iterator])", "undefined"},
      {"try { process.env['1ABC'] } catch (e) { e.constructor.name }", "Error"},
      {"try { Quorva.op('environmentVariables/get', 7) } catch (e) { e.message }",
       "op_environment_variables_get arg1: expected string, got number"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.eval(c.script), c.expected) << c.script;
}

}  // namespace ops_test
}  // namespace
}  // namespace quorva::isolate
