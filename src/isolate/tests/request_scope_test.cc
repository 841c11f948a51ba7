// The request scope on real isolates: its records and callbacks, the four host functions, how
// host errors reach the script, promise rejections, dynamic imports, and the two error ops.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "errors/testing.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace request_scope_test {

using testing::ScopeHarness;

TEST(RequestScope, HostCallsTheScriptCanHandle) {
  ScopeHarness h;
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"Quorva.syscall('echo', '{\"a\":[1,2.5,\"x\"]}')", "{\"a\":[1,2.5,\"x\"]}"},
      {"Quorva.syscall('echo', 'null') + Quorva.syscall('echo', '7')", "null7"},
      {"try { Quorva.syscall('user', '{}') } catch (e) { e.constructor.name + ': ' + e.message }",
       "Error: user facing"},
      {"try { Quorva.syscall('user_empty', '{}') } catch (e) { '[' + e.message + ']' }", "[]"},
      {"try { Quorva.syscall('type', '{}') } catch (e) { (e instanceof TypeError) + ' ' + "
       "e.message }",
       "true bad type"},
      {"try { Quorva.syscall('nope', '{}') } catch (e) { e.message }", "Unknown operation nope"},
      // Op names are exact, and the two tables are apart.
      {"try { Quorva.op('Now') } catch (e) { e.message }", "Unknown operation Now"},
      {"try { Quorva.op('stream/readPart') } catch (e) { e.message }",
       "Unknown operation stream/readPart"},
      {"try { Quorva.asyncOp('random') } catch (e) { e.message }",
       "Unknown async operation random"},
      // An async syscall is queued whatever its name; its promise waits for the environment.
      {"const p = Quorva.asyncSyscall('1.0/anything', '{}'); p instanceof Promise", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.eval(c.script), c.expected) << c.script;
  }
  EXPECT_EQ(h.log->async_syscalls, std::vector<std::string>{"1.0/anything"});
}

TEST(RequestScope, HostCallsThatEndTheRequest) {
  struct Case {
    const char* script;
    const char* system_error;  // empty: a developer error
    const char* developer_error;
  };
  const Case cases[] = {
      {"Quorva.syscall('echo')", "syscall(op, arg_object) takes two arguments", ""},
      {"Quorva.asyncSyscall('echo', '{}', 3)", "asyncSyscall(op, arg_object) takes two arguments",
       ""},
      {"Quorva.syscall(1, '{}')", "invalid type: expected a string", ""},
      {"Quorva.op()", "op(op_name, ...) takes at least one argument", ""},
      {"Quorva.asyncOp()", "asyncOp(op, ...args) takes at least one argument", ""},
      {"Quorva.asyncOp('sleep', 'setTimeout', 'soon')", "invalid type: expected a number", ""},
      // Not a user error: the script sees only the internal-error text, in any catch block.
      {"try { Quorva.syscall('not_found', '{}') } catch (e) { if (e.message !== "
       "'Quorva encountered an internal error') throw 'wrong text' }",
       "no such thing", ""},
      {"try { Quorva.syscall('uncatchable', '{}') } catch (e) {} 'went on'", "", "dev error"},
      {"try { Quorva.op('throwUncatchableDeveloperError', 'boom') } catch (e) {} 'went on'", "",
       "boom"},
  };
  for (const Case& c : cases) {
    ScopeHarness h;
    ScopeHarness::Result r = h.run(c.script);
    EXPECT_TRUE(r.terminated) << c.script << " gave " << r.text;
    if (*c.system_error != '\0') {
      EXPECT_NE(h.system_error().find(c.system_error), std::string::npos) << c.script;
    } else {
      std::optional<errors::JsError> js = h.developer_error();
      ASSERT_TRUE(js.has_value()) << c.script;
      EXPECT_EQ(js->message, c.developer_error);
    }
  }
}

TEST(RequestScope, SleepWakesUpAfterTheWholeMilliseconds) {
  struct Case {
    const char* delay;
    uint64_t seconds;
    uint32_t nanos;
  };
  // The environment's clock shows 1000.9 s.
  const Case cases[] = {
      {"-5", 1000, 900'000'000},     {"NaN", 1000, 900'000'000},    {"0.9", 1000, 900'000'000},
      {"1000.7", 1001, 900'000'000}, {"1500.9", 1002, 400'000'000}, {"5n", 1000, 905'000'000},
  };
  ScopeHarness h;
  for (const Case& c : cases) {
    EXPECT_EQ(h.eval(std::string("Quorva.asyncOp('sleep', 'setTimeout', ") + c.delay +
                     ") instanceof Promise"),
              "true");
    ASSERT_FALSE(h.log->sleeps.empty());
    EXPECT_EQ(h.log->sleeps.back().name, "setTimeout");
    EXPECT_EQ(h.log->sleeps.back().until, runtime::UnixTimestamp::from_parts(c.seconds, c.nanos))
        << c.delay;
  }
}

TEST(RequestScope, StacksAreBuiltByTheHost) {
  ScopeHarness h;
  // Frames of modules without a source map are left out of the text (the module tests show
  // mapped ones); the frame records stay on the error for the host.
  EXPECT_EQ(h.eval("function f() { return new Error('x').stack } typeof f()"), "string");
  EXPECT_EQ(h.eval("globalThis.e = new Error('x'); e.stack; JSON.parse(e.__frameData)[0].fileName"),
            "quorva:/app.js");
  EXPECT_EQ(h.eval("e.stack; Object.keys(e).length"), "0");
  EXPECT_EQ(h.eval("try { Quorva.op('error/stack', 5) } catch (e) { e.message }"),
            "op_error_stack arg1: invalid type: expected a sequence");
}

TEST(RequestScope, RecordsLiveFromOpeningToTeardown) {
  ScopeHarness h;
  v8::Local<v8::Context> context = h.context();
  EXPECT_NE(get_context_slot<RequestState<testing::TestEnv>>(context), nullptr);
  EXPECT_NE(get_context_slot<ModuleMap>(context), nullptr);
  EXPECT_NE(get_context_slot<PendingUnhandledPromiseRejections>(context), nullptr);
  ASSERT_NE(get_context_slot<PendingDynamicImports>(context), nullptr);
  EXPECT_FALSE(get_context_slot<PendingDynamicImports>(context)->allowed());
  EXPECT_EQ(h.eval("Object.getOwnPropertyNames(Quorva).sort().join(',')"),
            "asyncOp,asyncSyscall,jsSyscall,op,syscall");
  h.end_scope();
  EXPECT_EQ(get_context_slot<RequestState<testing::TestEnv>>(context), nullptr);
  EXPECT_EQ(get_context_slot<ModuleMap>(context), nullptr);
  EXPECT_EQ(get_context_slot<PendingUnhandledPromiseRejections>(context), nullptr);
  EXPECT_EQ(get_context_slot<PendingDynamicImports>(context), nullptr);
  // Rejections between requests reach no table.
  EXPECT_EQ(h.eval("Promise.reject(1); 'ok'"), "ok");
  // The functions stay on a context kept for reuse; without the state they refuse.
  EXPECT_EQ(h.eval("typeof Quorva.syscall"), "function");

  // A reused context gets its module map back and empty tables.
  auto reused = RequestScope<testing::TestEnv>::with_existing_context(
      context, ExecutionHandle(std::make_shared<V8Interrupt>(h.v8())),
      RequestState<testing::TestEnv>(nullptr, testing::TestEnv(h.log)), ModuleMap());
  EXPECT_EQ(h.eval("Quorva.syscall('echo', '1')"), "1");
  EXPECT_TRUE(get_context_slot<PendingUnhandledPromiseRejections>(context)->empty());
  testing::TestEnv env = std::move(reused).take_environment();
  EXPECT_EQ(get_context_slot<RequestState<testing::TestEnv>>(context), nullptr);
  EXPECT_EQ(get_context_slot<ModuleMap>(context), nullptr);
}

TEST(RequestScope, AContextWithoutTheHostObjectIsRefused) {
  struct Case {
    const char* prepare;
    const char* error;
  };
  const Case cases[] = {
      {"delete globalThis.Quorva", "Wrong type of global.Quorva: invalid type: expected an object"},
      {"globalThis.Quorva = 5", "Wrong type of global.Quorva: invalid type: expected an object"},
      {"Object.defineProperty(globalThis, 'Quorva', { get() { throw 1 } })",
       "Missing global.Quorva"},
  };
  initialize_v8();
  auto rt = testing::prod_runtime();
  for (const Case& c : cases) {
    std::unique_ptr<Isolate> isolate =
        Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
    v8::Isolate* iso = isolate->v8_isolate();
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> context = v8::Context::New(iso);
    v8::Context::Scope context_scope(context);
    v8::Script::Compile(context, v8::String::NewFromUtf8(iso, c.prepare).ToLocalChecked())
        .ToLocalChecked()
        ->Run(context)
        .ToLocalChecked();
    auto log = std::make_shared<testing::EnvLog>();
    auto caught = errors::testing::catch_error([&] {
      (void)RequestScope<testing::TestEnv>::open(
          context, isolate->handle(), RequestState<testing::TestEnv>(rt, testing::TestEnv(log)),
          false);
    });
    EXPECT_EQ(caught.chain, c.error) << c.prepare;
    EXPECT_EQ(get_context_slot<RequestState<testing::TestEnv>>(context), nullptr);
    EXPECT_EQ(get_context_slot<ModuleMap>(context), nullptr);
    EXPECT_EQ(get_context_slot<PendingDynamicImports>(context), nullptr);
  }
}

size_t pending_rejections(v8::Local<v8::Context> context) {
  auto* table = get_context_slot<PendingUnhandledPromiseRejections>(context);
  return table == nullptr ? 0 : table->size();
}

TEST(RequestScope, UnhandledRejectionsAreTrackedUntilAHandlerComes) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("globalThis.p = Promise.reject(new Error('late')); 'ok'"), "ok");
  EXPECT_EQ(pending_rejections(h.context()), 1u);
  EXPECT_EQ(h.eval("p.catch(() => {}); 'ok'"), "ok");
  EXPECT_EQ(pending_rejections(h.context()), 0u);
  // Rejected and handled in the same turn: nothing is left.
  EXPECT_EQ(h.eval("Promise.reject(1).catch(() => {}); 'ok'"), "ok");
  EXPECT_EQ(pending_rejections(h.context()), 0u);
}

TEST(RequestScope, ANestedScopeGivesTheCallerItsCallbacksBack) {
  ScopeHarness h;
  v8::Isolate* iso = h.v8();
  {
    // A nested function run in the caller's isolate: a second context with its own scope.
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> inner = v8::Context::New(iso);
    v8::Context::Scope inner_scope(inner);
    auto log = std::make_shared<testing::EnvLog>();
    auto nested = RequestScope<testing::TestEnv>::open(
        inner, ExecutionHandle(std::make_shared<V8Interrupt>(iso)),
        RequestState<testing::TestEnv>(nullptr, testing::TestEnv(log)), false);
    // A function of the nested context that the caller keeps.
    v8::Local<v8::Value> fn = v8::Script::Compile(inner, v8_string(iso, "() => Promise.reject(2)"))
                                  .ToLocalChecked()
                                  ->Run(inner)
                                  .ToLocalChecked();
    EXPECT_TRUE(
        h.context()->Global()->Set(h.context(), v8_string(iso, "innerReject"), fn).FromJust());
  }
  // The caller's later rejections are still recorded.
  EXPECT_EQ(h.eval("Promise.reject(new Error('after nested')); 'ok'"), "ok");
  EXPECT_EQ(pending_rejections(h.context()), 1u);
  // A rejection in the finished nested context reaches no table (and stops nothing).
  EXPECT_EQ(h.eval("innerReject(); 'ok'"), "ok");
  EXPECT_EQ(pending_rejections(h.context()), 1u);
}

TEST(RequestScope, DynamicImportsAreQueuedOnlyWhereAllowed) {
  {
    ScopeHarness h(/*allow_dynamic_imports=*/true);
    EXPECT_EQ(
        h.eval("globalThis.settled = false; import('./lib/b.js').then(() => settled = true); 'ok'"),
        "ok");
    auto taken = get_context_slot<PendingDynamicImports>(h.context())->take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].url, "quorva:/lib/b.js");
    EXPECT_EQ(h.eval("String(settled)"), "false");
    // A specifier that does not resolve is the script's error.
    EXPECT_EQ(h.eval("globalThis.why = '';"
                     "try { import('lib/b.js').catch(e => why = e.message) } catch (e) { why = "
                     "e.message }; 'ok'"),
              "ok");
    EXPECT_EQ(h.eval("why"),
              "Relative import path \"lib/b.js\" not prefixed with / or ./ or ../ from "
              "\"quorva:/app.js\"");
    EXPECT_EQ(get_context_slot<PendingDynamicImports>(h.context())->size(), 0u);
  }
  ScopeHarness h;
  EXPECT_EQ(h.eval("globalThis.why = ''; import('./b.js').catch(e => why = e.message); 'ok'"),
            "ok");
  EXPECT_EQ(h.eval("why"), "dynamic module import unsupported");
}

}  // namespace request_scope_test
}  // namespace
}  // namespace quorva::isolate
