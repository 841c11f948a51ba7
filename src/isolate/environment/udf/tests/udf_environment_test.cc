// Queries and mutations run end to end (udf_test_fixture.h): phases, batches, context reuse,
// nested calls, metadata and the outcome.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/udf/tests/udf_test_fixture.h"

namespace quorva::isolate {
namespace {
namespace udf_environment_test {

using common::functions::UdfType;
using testing::export_fn;
using testing::module;
using testing::Ran;
using UdfEnvironmentTest = testing::UdfRunFixture;

TEST_P(UdfEnvironmentTest, QueryAndMutationRunFromTheirSource) {
  push({module("counter.js", "import { call } from './syscalls';\n" +
                                 export_fn("add", "query", "return { n: args.n + 1 };") +
                                 export_fn("echo", "mutation", "return args;") +
                                 export_fn("nothing", "query", "return undefined;"))});
  EXPECT_EQ(json(run_udf("counter.js:add", UdfType::Query, R"({"n": 41})")), R"({"n":42.0})");
  // A module path without its extension finds the module all the same.
  EXPECT_EQ(json(run_udf("counter:echo", UdfType::Mutation, R"({"a":"b"})")), R"({"a":"b"})");
  EXPECT_EQ(json(run_udf("counter.js:nothing", UdfType::Query)), "null");
}

TEST_P(UdfEnvironmentTest, WrongKindsMissingFunctionsAndStuckPromises) {
  push({module("m.js", export_fn("q", "query", "return 1;") +
                           export_fn("send", "mutation", "return 1;") +
                           "export const plain = { run: () => 1 };\n"
                           "export const stuck = { isQuery: true, invokeQuery: () => new "
                           "Promise(() => {}) };\n"
                           "export const throws = { isQuery: true, invokeQuery: async () => { "
                           "throw new Error('boom'); } };\n"
                           "export const stray = { isQuery: true, invokeQuery: async () => { "
                           "Promise.reject(new Error('stray')); return '1'; } };\n")});
  struct Case {
    std::string path;
    UdfType kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"m.js:send", UdfType::Query,
       "Function m.js:send is registered as a mutation but is being run as a query."},
      {"m.js:q", UdfType::Mutation,
       "Function m.js:q is registered as a query but is being run as a mutation."},
      {"m.js:plain", UdfType::Query,
       "Function m.js:plain is neither a query or mutation. Did you forget to wrap it with "
       "`query` or `mutation`?"},
      {"m.js:missing", UdfType::Query, "Couldn't find \"missing\" in module \"m.js\"."},
      {"m.js:stuck", UdfType::Query, "Returned promise will never resolve"},
      // An unhandled rejection is the run's failure, even when the function itself returned.
      {"m.js:stray", UdfType::Query, "stray"},
      {"other.js:q", UdfType::Query,
       "Couldn't find JavaScript module 'other.js'. Did you forget to run `npx quorva dev`?"},
  };
  for (const Case& c : cases) {
    Ran r = run_udf(c.path, c.kind);
    ASSERT_TRUE(r.error.has_value()) << c.path;
    EXPECT_NE(r.error->message.find(c.error), std::string::npos)
        << c.path << ": " << r.error->message;
  }
  Ran thrown = run_udf("m.js:throws", UdfType::Query);
  ASSERT_TRUE(thrown.error.has_value());
  EXPECT_NE(thrown.error->message.find("boom"), std::string::npos) << thrown.error->message;
}

TEST_P(UdfEnvironmentTest, SeededRandomnessAndFixedClock) {
  push({module("r.js", "import { uuid } from './syscalls';\n" +
                           export_fn("draw", "query",
                                     "return [Date.now(), Date.now(), Math.random(), uuid()];"))});
  std::array<uint8_t, 32> seed{};
  seed.fill(1);
  Ran a = run_udf("r.js:draw", UdfType::Query, "{}", seed, 1700000000);
  Ran b = run_udf("r.js:draw", UdfType::Query, "{}", seed, 1700000000);
  seed[0] = 2;
  Ran c = run_udf("r.js:draw", UdfType::Query, "{}", seed, 1700000000);
  ASSERT_TRUE(a.value && b.value && c.value) << json(a) << json(c);
  // The same seed and timestamp give the same run; the clock stands still within it.
  EXPECT_EQ(json(a), json(b));
  const json::Value va = value::to_internal_json(*a.value);
  const json::Value vc = value::to_internal_json(*c.value);
  EXPECT_EQ(va.as_array()[0].as_number().as_double(), 1700000000000.0);
  EXPECT_EQ(va.as_array()[1], va.as_array()[0]);
  EXPECT_NE(va.as_array()[2], vc.as_array()[2]);
  EXPECT_NE(va.as_array()[3], vc.as_array()[3]);
  EXPECT_TRUE(a.outcome.observed_rng);
  EXPECT_TRUE(a.outcome.observed_time);
}

TEST_P(UdfEnvironmentTest, PerformanceClockFrozenInQueriesGrowingInMutations) {
  set_udf_config(runtime::UnixTimestamp::from_secs(1699999990));
  const std::string body =
      "const a = perfNow(); let x = 0; for (let i = 0; i < 200000; i++) x += i; "
      "const b = perfNow(); return [a, b, x > 0];";
  push({module("p.js",
               "import { perfNow } from './syscalls';\nexport const atImport = perfNow();\n" +
                   export_fn("q", "query", body) + export_fn("m", "mutation", body) +
                   export_fn("imp", "query", "return atImport;"))});
  Ran q = run_udf("p.js:q", UdfType::Query);
  Ran m = run_udf("p.js:m", UdfType::Mutation);
  ASSERT_TRUE(q.value && m.value) << json(q) << " " << json(m);
  const json::Value vq = value::to_internal_json(*q.value);
  const json::Value vm = value::to_internal_json(*m.value);
  // Measured from the import-phase origin: ten seconds before the run's timestamp.
  EXPECT_EQ(vq.as_array()[0].as_number().as_double(), 10000.0);
  EXPECT_EQ(vq.as_array()[1], vq.as_array()[0]);
  EXPECT_GT(vm.as_array()[1].as_number().as_double(), vm.as_array()[0].as_number().as_double());
  EXPECT_EQ(json(run_udf("p.js:imp", UdfType::Query)), "0.0");
}

TEST_P(UdfEnvironmentTest, ImportTimeRefusals) {
  push({module("date.js", "export const t = Date.now();\n" + export_fn("q", "query", "return t;")),
        module("rand.js",
               "export const r = Math.random();\n" + export_fn("q", "query", "return r;")),
        module("perf.js", "import { perfNow } from './syscalls';\nexport const p = perfNow();\n" +
                              export_fn("q", "query", "return p;")),
        module("ok.js", export_fn("q", "query", "return Date.now();"))});
  // Without a function configuration there is no import-time clock or generator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"date.js:q", "Date unsupported at import time"},
      {"rand.js:q", "Math.random unsupported at import time"},
      {"perf.js:q", "The Performance API is not supported in this module"},
  };
  for (const auto& [path, message] : cases) {
    Ran r = run_udf(path, UdfType::Query);
    ASSERT_TRUE(r.error.has_value()) << path;
    EXPECT_NE(r.error->message.find(message), std::string::npos) << r.error->message;
  }
  EXPECT_EQ(json(run_udf("ok.js:q", UdfType::Query, "{}", {}, 1700000000)), "1700000000000.0");
  // With one, import time sees the configuration's timestamp.
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  EXPECT_EQ(json(run_udf("date.js:q", UdfType::Query)), "1600000000000.0");
}

TEST_P(UdfEnvironmentTest, ReadsBatchAndAnswerInOrder) {
  std::vector<std::string> ids;
  {
    database::Transaction tx = begin();
    for (int i = 0; i < 17; ++i) {
      value::DeveloperDocumentId id = run(
          database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
              .insert(
                  value::TableName::from_str("items"),
                  value::object_from_internal_json(json::parse(fmt::format("{{\"i\":{}}}", i)))));
      ids.push_back(id.encode());
    }
    commit(std::move(tx));
  }
  push({module("b.js",
               "import { call } from './syscalls';\n" +
                   export_fn("many", "query",
                             "const docs = await Promise.all(args.ids.map((id) => call('1.0/get', "
                             "{ id }))); return docs.map((d) => d.i);") +
                   export_fn("split", "mutation",
                             "const first = call('1.0/get', { id: args.ids[0] }); "
                             "const ins = call('1.0/insert', { table: 'items', value: {} })"
                             ".then(() => 'inserted', (e) => e.message); "
                             "const last = call('1.0/get', { id: args.ids[1] }); "
                             "return [(await first).i, await ins, (await last).i];") +
                   export_fn("bad", "query",
                             "return await Promise.all([call('1.0/get', { id: 'nope' })"
                             ".catch((e) => e.message), call('1.0/get', { id: args.ids[2] })"
                             ".then((d) => d.i), call('1.0/get', { id: args.ids[2], isSystem: "
                             "true }).catch((e) => e.message)]);"))});
  std::string id_list = "[";
  for (size_t i = 0; i < ids.size(); ++i) id_list += (i ? ",\"" : "\"") + ids[i] + "\"";
  id_list += "]";
  const std::string args = "{\"ids\":" + id_list + "}";

  Ran many = run_udf("b.js:many", UdfType::Query, args);
  std::string expected = "[";
  for (int i = 0; i < 17; ++i) expected += (i ? "," : "") + std::to_string(i) + ".0";
  EXPECT_EQ(json(many), expected + "]");
  // Seventeen gets queued together run as a batch of 16 and a batch of 1.
  ASSERT_EQ(many.outcome.syscall_trace.calls().size(), 1u);
  EXPECT_EQ(many.outcome.syscall_trace.calls().at("1.0/queryStreamNext").invocations, 2u);
  EXPECT_EQ(many.outcome.syscall_trace.calls().at("1.0/queryStreamNext").errors, 0u);

  // A get, another call and a get: three batches, in the script's order.
  Ran split = run_udf("b.js:split", UdfType::Mutation, args);
  ASSERT_TRUE(split.value.has_value()) << json(split);
  EXPECT_EQ(split.outcome.syscall_trace.calls().at("1.0/queryStreamNext").invocations, 2u);
  EXPECT_EQ(split.outcome.syscall_trace.calls().at("1.0/insert").invocations, 1u);

  // One bad read fails alone; the others of its batch answer.
  Ran bad = run_udf("b.js:bad", UdfType::Query, args);
  ASSERT_TRUE(bad.value.has_value()) << json(bad);
  const json::Value vb = value::to_internal_json(*bad.value);
  EXPECT_NE(vb.as_array()[0].as_string().find("Invalid argument `id` for `db.get`"),
            std::string::npos)
      << json(bad);
  EXPECT_EQ(vb.as_array()[1].as_number().as_double(), 2.0);
  EXPECT_EQ(vb.as_array()[2].as_string(), "User tables cannot be accessed with db.system.");
  EXPECT_EQ(bad.outcome.syscall_trace.calls().at("1.0/queryStreamNext").errors, 1u);
}

TEST_P(UdfEnvironmentTest, PagesContinueFromTheirCursor) {
  {
    database::Transaction tx = begin();
    for (int i = 0; i < 5; ++i) {
      (void)run(database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
                    .insert(value::TableName::from_str("notes"),
                            value::object_from_internal_json(
                                json::parse(fmt::format("{{\"i\":{}}}", i)))));
    }
    commit(std::move(tx));
  }
  push({module("page.js",
               "import { call } from './syscalls';\n"
               "const query = { source: { type: 'FullTableScan', tableName: 'notes', order: 'asc' "
               "}, operators: [] };\n" +
                   export_fn("page", "query",
                             "const p = await call('1.0/queryPage', { query, pageSize: 2, cursor: "
                             "args.cursor ?? null }); return { items: p.page.map((d) => d.i), "
                             "done: p.isDone, cursor: p.continueCursor };"))});
  Ran first = run_udf("page.js:page", UdfType::Query);
  ASSERT_TRUE(first.value.has_value()) << json(first);
  const json::Value v1 = value::to_internal_json(*first.value);
  EXPECT_EQ(json::to_string(*v1.find("items")), "[0.0,1.0]");
  EXPECT_FALSE(v1.find("done")->as_bool());
  // The run leaves the end of the page it read in its journal.
  EXPECT_TRUE(first.outcome.journal.end_cursor.has_value());
  Ran second = run_udf("page.js:page", UdfType::Query,
                       fmt::format(R"({{"cursor":"{}"}})", v1.find("cursor")->as_string()));
  ASSERT_TRUE(second.value.has_value()) << json(second);
  EXPECT_EQ(json::to_string(*value::to_internal_json(*second.value).find("items")), "[2.0,3.0]");
}

TEST_P(UdfEnvironmentTest, UnawaitedCallsStillRunAndUnknownOnesFail) {
  push({module(
      "u.js",
      "import { call } from './syscalls';\n" +
          export_fn("fire", "query", "call('1.0/nope', {}).catch(() => {}); return 'done';") +
          export_fn("unknown", "query",
                    "return await call('1.0/nope', {}).catch((e) => e.message);"))});
  Ran fire = run_udf("u.js:fire", UdfType::Query);
  EXPECT_EQ(json(fire), "\"done\"");
  EXPECT_EQ(fire.outcome.syscall_trace.calls().at("1.0/nope").invocations, 1u);
  EXPECT_EQ(fire.outcome.syscall_trace.calls().at("1.0/nope").errors, 1u);
  EXPECT_EQ(json(run_udf("u.js:unknown", UdfType::Query)), "\"Unknown async operation 1.0/nope\"");
}

TEST_P(UdfEnvironmentTest, ConsoleLinesBecomeLogLinesUpTo256) {
  push({module("log.js",
               export_fn("some", "query", "console.log('a', 1); console.error('b'); return 0;") +
                   export_fn("many", "query",
                             "for (let i = 0; i < args.n; i++) console.log('line', i); "
                             "return 0;"))});
  Ran some = run_udf("log.js:some", UdfType::Query);
  ASSERT_EQ(some.outcome.log_lines.len(), 2u);
  EXPECT_EQ(some.outcome.log_lines.lines()[0].structured()->joined_messages(), "a 1");
  EXPECT_EQ(some.outcome.log_lines.lines()[1].structured()->level,
            events::log_lines::LogLevel::Error);

  Ran exact = run_udf("log.js:many", UdfType::Query, R"({"n":255})");
  EXPECT_EQ(exact.outcome.log_lines.len(), 255u);
  Ran over = run_udf("log.js:many", UdfType::Query, R"({"n":300})");
  ASSERT_EQ(over.outcome.log_lines.len(), 256u);
  EXPECT_EQ(over.outcome.log_lines.lines()[254].structured()->joined_messages(), "line 254");
  EXPECT_EQ(over.outcome.log_lines.lines()[255].structured()->joined_messages(),
            "Log overflow (maximum 256). Remaining log lines omitted.");
}

TEST_P(UdfEnvironmentTest, EnvironmentVariablesAtImportAndExecution) {
  set_env("GREETING", "hello");
  push({module("env.js", "const atImport = process.env.GREETING;\n" +
                             export_fn("q", "query",
                                       "return [atImport, process.env.GREETING, "
                                       "process.env.MISSING ?? null];"))});
  EXPECT_EQ(json(run_udf("env.js:q", UdfType::Query)), R"(["hello","hello",null])");
}

// The module keeps a count of the calls it served: 1 in a fresh context, more in a reused one.
TEST_P(UdfEnvironmentTest, SavedContextReusedUntilWhatItReadChanges) {
  set_env("GREETING", "hello");
  push({module("c.js", "let calls = 0; const greeting = process.env.GREETING;\n" +
                           export_fn("q", "query",
                                     "calls += 1; if (args.fail) throw new Error('no'); "
                                     "return [calls, greeting];"))});
  const auto call = [&](std::string args = "{}") {
    return json(run_udf("c.js:q", UdfType::Query, std::move(args), {}, 1700000000, true));
  };
  EXPECT_EQ(call(), R"([1.0,"hello"])");
  EXPECT_EQ(call(), R"([2.0,"hello"])");
  EXPECT_EQ(call(), R"([3.0,"hello"])");
  // A changed variable that module evaluation read: the saved context is dropped.
  set_env("GREETING", "hi", /*replace=*/true);
  EXPECT_EQ(call(), R"([1.0,"hi"])");
  EXPECT_EQ(call(), R"([2.0,"hi"])");
  // A run that throws leaves no context behind.
  EXPECT_EQ(call(R"({"fail":true})"), "error: Uncaught Error: no");
  EXPECT_EQ(call(), R"([1.0,"hi"])");
  // Without the reuse flag every run evaluates the module afresh.
  EXPECT_EQ(json(run_udf("c.js:q", UdfType::Query)), R"([1.0,"hi"])");
}

// A key made in one request and kept by the module serves the later requests that reuse the
// saved context (keys belong to the isolate, not to a request), and signs as a fresh one does.
TEST_P(UdfEnvironmentTest, CryptoKeyKeptByAReusedContext) {
  push({module("k.js", "let calls = 0; let key = null;\n" +
                           export_fn("q", "query",
                                     "calls += 1; const text = (s) => new TextEncoder().encode(s);"
                                     "if (key === null) key = await crypto.subtle.importKey('raw', "
                                     "text('quorva'), { name: 'HMAC', hash: 'SHA-256' }, false, "
                                     "['sign']);"
                                     "const sig = await crypto.subtle.sign('HMAC', key, text('app'));"
                                     "return [calls, Array.from(new Uint8Array(sig)).slice(0, 4)"
                                     ".join(' ')];"))});
  const auto call = [&](bool reuse) {
    return json(run_udf("k.js:q", UdfType::Query, "{}", {}, 1700000000, reuse));
  };
  const std::string fresh = call(false);
  ASSERT_EQ(fresh.substr(0, 5), "[1.0,") << fresh;
  const std::string signature = fresh.substr(5);
  EXPECT_EQ(call(true), "[1.0," + signature);
  // The second and third runs sign with the key the first one made.
  EXPECT_EQ(call(true), "[2.0," + signature);
  EXPECT_EQ(call(true), "[3.0," + signature);
}

TEST_P(UdfEnvironmentTest, WarningsFollowTheConsoleLinesInTheOutcome) {
  push(
      {module("w.js", "import { call } from './syscalls';\n" +
                          export_fn("big", "mutation",
                                    "console.log('before'); await call('1.0/insert', { table: "
                                    "'docs', value: { text: 'x'.repeat(args.n) } }); return 0;"))});
  Ran small = run_udf("w.js:big", UdfType::Mutation, R"({"n":1000})");
  ASSERT_TRUE(small.value.has_value()) << json(small);
  EXPECT_EQ(small.outcome.log_lines.len(), 1u);
  Ran big = run_udf("w.js:big", UdfType::Mutation, R"({"n":900000})");
  ASSERT_TRUE(big.value.has_value()) << json(big);
  ASSERT_EQ(big.outcome.log_lines.len(), 2u);
  EXPECT_EQ(big.outcome.log_lines.lines()[0].structured()->joined_messages(), "before");
  const auto* warning = big.outcome.log_lines.lines()[1].structured();
  EXPECT_EQ(warning->level, events::log_lines::LogLevel::Warn);
  EXPECT_NE(warning->joined_messages().find("Large document written with ID"), std::string::npos)
      << warning->joined_messages();
}

TEST_P(UdfEnvironmentTest, MetadataCalls) {
  push({module("meta.js",
               "import { call } from './syscalls';\n" +
                   export_fn("q", "query",
                             "return [await call('1.0/getFunctionMetadata', {}), await "
                             "call('1.0/getDeploymentMetadata', {}), await "
                             "call('1.0/getRequestMetadata', {}).catch((e) => e.message), "
                             "(await call('1.0/getTransactionMetrics', {})).documentsRead];") +
                   "export default { isMutation: true, invokeMutation: async () => "
                   "JSON.stringify([(await call('1.0/getFunctionMetadata', {})).name, "
                   "(await call('1.0/getRequestMetadata', {})).requestId]) };\n")});
  Ran q = run_udf("meta.js:q", UdfType::Query);
  ASSERT_TRUE(q.value.has_value()) << json(q);
  const json::Value v = value::to_internal_json(*q.value);
  // (Objects come back as values: their fields sorted.)
  EXPECT_EQ(json::to_string(v.as_array()[0]), R"({"componentPath":"","name":"meta:q"})");
  EXPECT_EQ(json::to_string(v.as_array()[1]),
            R"({"class":"s16","name":"quorva-test","region":null})");
  EXPECT_EQ(v.as_array()[2].as_string(), "Cannot get request metadata in a Query");
  EXPECT_EQ(json::to_string(v.as_array()[3]), R"({"remaining":32000.0,"used":0.0})");
  EXPECT_FALSE(q.outcome.observed_identity);
  Ran m = run_udf("meta.js:default", UdfType::Mutation);
  EXPECT_EQ(json(m), R"(["meta",""])");
  EXPECT_TRUE(m.outcome.observed_identity);
}

TEST_P(UdfEnvironmentTest, NestedCallsRunInTheCallersTransaction) {
  // Calls are checked against the version of the server library the functions were pushed with.
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  push({module(
      "nest.js",
      "import { call, runUdf } from './syscalls';\n" +
          export_fn("inner", "query", "console.log('in inner'); return args.x * 2;") +
          export_fn("outer", "query", "return await runUdf('query', 'nest.js:inner', { x: 21 });") +
          export_fn("callsMutation", "query",
                    "return await runUdf('mutation', 'nest.js:writing', {})"
                    ".catch((e) => e.message);") +
          export_fn("failing", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'failing' } }); "
                    "throw new Error('inner failed');") +
          export_fn("writing", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'writing' } }); "
                    "return 1;") +
          export_fn("writes", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'outer' } }); "
                    "const e = await runUdf('mutation', 'nest.js:failing', {})"
                    ".catch((e) => e.message); "
                    "await runUdf('mutation', 'nest.js:writing', {}); "
                    "const p = await call('1.0/queryPage', { query: { source: { type: "
                    "'FullTableScan', tableName: 't', order: 'asc' }, operators: [] }, "
                    "pageSize: 10 }); return [e, p.page.map((d) => d.who)];") +
          export_fn("deep", "query",
                    "try { return await runUdf('query', 'nest.js:deep', { n: args.n + 1 "
                    "}); } catch (e) { return [args.n, e.message]; }"))});
  Ran outer = run_udf("nest.js:outer", UdfType::Query);
  EXPECT_EQ(json(outer), "42.0");
  // The callee's console line arrives as its own entry in the caller's log.
  ASSERT_EQ(outer.outcome.log_lines.lines().size(), 1u);
  const auto* sub = outer.outcome.log_lines.lines()[0].sub_function();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->path.udf_path.to_string(), "nest.js:inner");
  EXPECT_EQ(sub->log_lines.len(), 1u);

  EXPECT_EQ(json(run_udf("nest.js:callsMutation", UdfType::Query)),
            "\"Cannot call a Mutation function from a Query function\"");

  // The throwing callee's insert is rolled back; the caller's and the other callee's stay.
  Ran writes = run_udf("nest.js:writes", UdfType::Mutation);
  ASSERT_TRUE(writes.value.has_value()) << json(writes);
  const json::Value w = value::to_internal_json(*writes.value);
  EXPECT_NE(w.as_array()[0].as_string().find("inner failed"), std::string::npos) << json(writes);
  EXPECT_EQ(json::to_string(w.as_array()[1]), R"(["outer","writing"])");

  // Depth 0 calls depth 1 and so on; the run at depth 8 may not call again.
  Ran deep = run_udf("nest.js:deep", UdfType::Query, R"({"n":0})");
  EXPECT_EQ(json(deep),
            "[8.0,\"Cross component call depth limit exceeded. Do you have an infinite loop in "
            "your app?\"]");
}

// A module whose evaluation fails still leaves what it read in the run's transaction, so that a
// query's failure is invalidated when, say, the variable it missed is set.
TEST_P(UdfEnvironmentTest, FailedImportKeepsItsReads) {
  push({module("strict.js", "if (!process.env.REQUIRED) throw new Error('REQUIRED is not set');\n" +
                                export_fn("q", "query", "return 1;"))});
  for (const bool reuse : {false, true}) {
    Ran r = run_udf("strict.js:q", UdfType::Query, "{}", {}, 1700000000, reuse);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->message.find("REQUIRED is not set"), std::string::npos);
    EXPECT_GT(last_tx_->reads().num_intervals(), 0u) << "reuse " << reuse;
  }
}

TEST_P(UdfEnvironmentTest, UserTimeLimitEndsTheRunWithAnOutcome) {
  push({module("t.js", export_fn("spin", "mutation", "for (;;) {}"))});
  Ran r = run_udf("t.js:spin", UdfType::Mutation);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->message.find("Function execution timed out"), std::string::npos)
      << r.error->message;
}

INSTANTIATE_TEST_SUITE_P(Drivers, UdfEnvironmentTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace udf_environment_test
}  // namespace
}  // namespace quorva::isolate
