#pragma once
// A small query environment for the pool's tests and benchmark: it runs the request's script as a
// classic script in the context the worker hands it, under the request's real time budget,
// permit and execution handle, optionally after host work (a pause with the permit released) or a
// nested call through the pool or in the same isolate. No user-visible request kind: it serves
// `Udf` requests whose inputs are a `TestScript`.
#include <v8.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/types/ensure_utc.h"
#include "isolate/client.h"
#include "isolate/environment.h"
#include "isolate/nested.h"
#include "isolate/slots.h"
#include "isolate/timeout.h"
#include "isolate/v8_init.h"
#include "runtime/prod.h"

namespace quorva::isolate::testing {

// The production runtime the tests and benchmarks share.
inline std::shared_ptr<runtime::ProdRuntime> prod_runtime() {
  static auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  return rt;
}

// The engine's set-up requires UTC and may set TZ only while the process has one thread: set it
// before any test starts a thread.
inline const bool kUtcBeforeThreads = (common::types::ensure_utc(), true);

struct TestScript {
  std::string source;
  // Host work before the script runs.
  std::optional<runtime::Duration> pause;
  // A nested call before the script runs: through the pool, or in the same isolate.
  std::shared_ptr<TestScript> nested;
  bool nested_in_same_isolate = false;
  // Counts the runs of this script.
  std::shared_ptr<std::atomic<int>> runs;
};

struct TestOutcome {
  std::optional<std::string> value;
  std::optional<errors::JsError> js_error;
  uint64_t isolate_id = 0;
  std::vector<uint64_t> context_stack;
  runtime::Duration user_time{};
  std::shared_ptr<TestOutcome> nested;
};

inline common::components::CanonicalizedComponentFunctionPath test_path() {
  return common::components::CanonicalizedComponentFunctionPath{
      common::components::ComponentPath::root(),
      sync_types::CanonicalizedUdfPath::from_str("test.js:run")};
}

inline UdfRequest make_request(TestScript script) {
  return UdfRequest{test_path(), common::functions::UdfType::Query, std::nullopt,
                    Payload::of(std::move(script))};
}

inline TestScript script(std::string source) {
  TestScript s;
  s.source = std::move(source);
  return s;
}

// A number per isolate, kept in the isolate's slots: which isolate ran a request.
struct TestIsolateTag {
  uint64_t id;
};
inline uint64_t isolate_id(v8::Isolate* isolate) {
  static std::atomic<uint64_t> next{1};
  IsolateSlots* slots = IsolateSlots::of(isolate);
  if (auto* tag = slots->get<TestIsolateTag>()) return tag->id;
  uint64_t id = next++;
  slots->set(TestIsolateTag{id});
  return id;
}

class ScriptEnvironment final : public UdfEnvironments,
                                public std::enable_shared_from_this<ScriptEnvironment> {
 public:
  runtime::Future<UdfRunOutcome> run(RunContext ctx, UdfRequest request, Payload,
                                     std::shared_ptr<IsolateClient> nested_client,
                                     ConcurrencyPermit permit,
                                     std::shared_ptr<runtime::AsyncEvent>) override {
    TestScript s = request.inputs.take<TestScript>();
    if (s.runs) ++*s.runs;
    Isolate::StartedRequest started =
        ctx.isolate.start_request(ctx.context_cache, database_udf_limits(), std::move(permit));
    TestOutcome out;
    out.isolate_id = isolate_id(ctx.isolate.v8_isolate());
    std::optional<errors::Error> failure;
    try {
      if (s.pause) {
        co_await started.timeout->with_release_permit(PauseReason::database_syscall("test"),
                                                      ctx.rt->wait(*s.pause));
      }
      if (s.nested) {
        UdfRunOutcome nested = co_await started.timeout->with_release_permit_regainable(
            PauseReason::database_syscall("runUdf"), [&](PauseGuard& guard) {
              UdfCallback callback =
                  s.nested_in_same_isolate
                      ? UdfCallback(RunUdf(ctx.rt, ctx.isolate, ctx.context_cache, *started.timeout,
                                           guard, shared_from_this()))
                      : UdfCallback(*nested_client);
              return call_nested(std::move(callback), *ctx.client_id, *s.nested);
            });
        out.nested = std::make_shared<TestOutcome>(nested.outcome.take<TestOutcome>());
      }
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure) {
      v8::HandleScope scope(ctx.isolate.v8_isolate());
      run_script(ctx.isolate,
                 ctx.context_cache.get_or_create_fresh_context(ctx.isolate.v8_isolate()), s.source,
                 started.handle, out);
    }
    try {
      // The recorded reason, when there is one, is the request's result.
      if (auto terminated = started.handle.take_termination_error("test.js:run")) {
        out.js_error = std::move(terminated);
        out.value.reset();
      }
      if (!failure) {
        // The script has finished (also when it was terminated): drain what it left queued.
        v8::HandleScope scope(ctx.isolate.v8_isolate());
        ctx.isolate.v8_isolate()->PerformMicrotaskCheckpoint();
        pump_message_loop(ctx.isolate.v8_isolate());
        ctx.isolate_clean = true;
      }
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    out.user_time = Timeout::into_function_execution_time(std::move(started.timeout),
                                                          common::functions::UdfType::Query)
                        .elapsed;
    if (failure) throw *failure;
    bool js = out.js_error.has_value();
    co_return UdfRunOutcome{Payload(), Payload::of(std::move(out)), js};
  }

  runtime::Future<UdfRunOutcome> run_nested(NestedRunContext ctx, UdfRequest request,
                                            Payload) override {
    TestScript s = request.inputs.take<TestScript>();
    if (s.runs) ++*s.runs;
    TestOutcome out;
    out.isolate_id = isolate_id(ctx.isolate.v8_isolate());
    ExecutionHandle handle = ctx.isolate.handle();
    {
      v8::HandleScope scope(ctx.isolate.v8_isolate());
      run_script(ctx.isolate, v8::Context::New(ctx.isolate.v8_isolate()), s.source, handle, out);
    }
    if (auto terminated = handle.pop_context(ctx.context_id)) out.js_error = std::move(terminated);
    bool js = out.js_error.has_value();
    co_return UdfRunOutcome{Payload(), Payload::of(std::move(out)), js};
  }

 private:
  static runtime::Future<UdfRunOutcome> call_nested(UdfCallback callback, std::string client_id,
                                                    TestScript nested) {
    co_return co_await execute_nested_udf(callback, std::move(client_id),
                                          make_request(std::move(nested)), Payload());
  }

  // The wall clock in milliseconds, for scripts that wait: the runtime's `Date.now` needs the
  // host's ops, which this environment does not offer.
  static void host_now(const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    info.GetReturnValue().Set(
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }

  static void run_script(Isolate& isolate, v8::Local<v8::Context> context,
                         const std::string& source, const ExecutionHandle& handle,
                         TestOutcome& out) {
    v8::Isolate* iso = isolate.v8_isolate();
    v8::HandleScope scope(iso);
    v8::Context::Scope context_scope(context);
    context->Global()
        ->Set(context, v8::String::NewFromUtf8Literal(iso, "hostNow"),
              v8::Function::New(context, host_now).ToLocalChecked())
        .Check();
    out.context_stack = handle.context_stack();
    v8::TryCatch try_catch(iso);
    v8::Local<v8::String> text = v8::String::NewFromUtf8(iso, source.c_str()).ToLocalChecked();
    v8::Local<v8::Script> compiled;
    v8::Local<v8::Value> result;
    if (v8::Script::Compile(context, text).ToLocal(&compiled) &&
        compiled->Run(context).ToLocal(&result)) {
      v8::String::Utf8Value utf8(iso, result);
      out.value = *utf8 != nullptr ? std::string(*utf8) : std::string();
      return;
    }
    if (try_catch.HasTerminated()) return;  // the handle has the reason
    v8::String::Utf8Value utf8(iso, try_catch.Exception());
    out.js_error =
        errors::JsError(*utf8 != nullptr ? std::string(*utf8) : std::string("exception"));
  }
};

// A pool whose workers run `ScriptEnvironment`.
inline IsolateClient make_test_pool(runtime::RuntimePtr rt, size_t workers,
                                    size_t per_client_share = 100,
                                    std::optional<ConcurrencyLimiter> limiter = std::nullopt,
                                    std::shared_ptr<ScriptEnvironment> env = nullptr) {
  if (!env) env = std::make_shared<ScriptEnvironment>();
  Environments envs;
  envs.udf = env;
  IsolateConfig config{"ostrel", std::nullopt,
                       limiter ? *limiter : ConcurrencyLimiter::unlimited(rt), envs};
  return IsolateClient::create(rt, per_client_share, workers,
                               FunctionRunnerIsolateWorker(rt, std::move(config)));
}

}  // namespace quorva::isolate::testing
