// Module analysis fans out one request per module; deploy-time evaluations retry rejected attempts.
// Both run here with small environments of the test tree on real workers.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/tests/pool_util.h"

namespace quorva::isolate {
namespace {
namespace deploy_test {

using namespace std::chrono_literals;
using namespace testing;
using Analyzed = std::map<sync_types::CanonicalizedModulePath, Payload>;

// Runs each module as a script: a thrown error is the module's JavaScript error, otherwise the
// module's analysis is its path. Each run waits briefly, so that the fan-out is visible.
class TestAnalyze final : public AnalyzeEnvironments {
 public:
  runtime::Future<AnalyzeOutcome> analyze(RunContext ctx, AnalyzeInputs inputs, ConcurrencyPermit permit) override {
    int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    ++requests_;
    Isolate::StartedRequest started = ctx.isolate.start_request(ctx.context_cache, analyze_limits(), std::move(permit));
    co_await started.timeout->with_release_permit(PauseReason::load_module(), ctx.rt->wait(30ms));
    --running_;
    const AnalyzeModule& module = inputs.modules->at(inputs.path);
    v8::Isolate* iso = ctx.isolate.v8_isolate();
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> context = ctx.context_cache.get_or_create_fresh_context(iso);
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(iso);
    auto text = v8::String::NewFromUtf8(iso, module.source.c_str()).ToLocalChecked();
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    if (v8::Script::Compile(context, text).ToLocal(&script) && script->Run(context).ToLocal(&result)) {
      co_return AnalyzeOutcome(Payload::of(std::string(inputs.path.as_str())));
    }
    v8::String::Utf8Value utf8(iso, try_catch.Exception());
    co_return AnalyzeOutcome(errors::JsError(*utf8));
  }
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::atomic<int> requests_{0};
};

// Schema evaluations whose first `rejections` attempts are refused before they run.
class TestEvaluations final : public DeployEvaluations {
 public:
  explicit TestEvaluations(int rejections) : rejections_(rejections) {}
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(RunContext, EvaluateSchemaInputs inputs,
                                                                   ConcurrencyPermit) override {
    if (++attempts_ <= rejections_) throw rejection_error(RejectionReason::WorkerPoolOverloaded);
    common::schemas::DatabaseSchema schema;
    schema.schema_validation = inputs.bundle == "strict";
    co_return schema;
  }
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(RunContext, EvaluateAuthConfigInputs,
                                                                 ConcurrencyPermit) override {
    throw errors::Error("not used");
  }
  runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(RunContext, EvaluateAppDefinitionsInputs,
                                                                 ConcurrencyPermit) override {
    throw errors::Error("not used");
  }
  runtime::Future<ComponentArguments> evaluate_component_initializer(RunContext, EvaluateComponentInitializerInputs,
                                                                     ConcurrencyPermit) override {
    throw errors::Error("not used");
  }
  std::atomic<int> attempts_{0};
  int rejections_;
};

IsolateClient make_pool(size_t workers, Environments envs) {
  auto rt = prod_runtime();
  IsolateConfig config{"ostrel", std::nullopt, ConcurrencyLimiter::unlimited(rt), std::move(envs)};
  return IsolateClient::create(rt, 100, workers, FunctionRunnerIsolateWorker(rt, std::move(config)));
}

AnalyzeModules modules(std::vector<std::pair<std::string, std::string>> sources) {
  AnalyzeModules out;
  for (auto& [path, source] : sources) {
    out.emplace(sync_types::CanonicalizedModulePath::from_str(path), AnalyzeModule{source, std::nullopt});
  }
  return out;
}

TEST(Analyze, OneRequestPerModuleAtMostFourAtATime) {
  auto env = std::make_shared<TestAnalyze>();
  std::optional<IsolateClient> pool = make_pool(8, Environments{nullptr, nullptr, env, nullptr});
  auto rt = prod_runtime();
  std::vector<std::pair<std::string, std::string>> sources;
  for (int i = 0; i < 10; ++i) sources.emplace_back("m" + std::to_string(i) + ".js", "1");
  sources.emplace_back("_deps/lib.js", "throw new Error('dependencies are not analysed')");
  AnalyzeResult result = rt->block_on("analyze", pool->analyze(nullptr, modules(sources), {}, "app"));
  ASSERT_TRUE(std::holds_alternative<Analyzed>(result));
  auto& analyzed = std::get<Analyzed>(result);
  EXPECT_EQ(analyzed.size(), 10u);
  EXPECT_EQ(*analyzed.at(sync_types::CanonicalizedModulePath::from_str("m3.js")).get<std::string>(), "m3.js");
  EXPECT_EQ(env->requests_.load(), 10);
  EXPECT_LE(env->max_running_.load(), 4);
  EXPECT_GE(env->max_running_.load(), 2);

  // Only dependency modules: no request at all.
  env->requests_ = 0;
  AnalyzeResult none = rt->block_on("analyze", pool->analyze(nullptr, modules({{"_deps/a.js", "1"}}), {}, "app"));
  EXPECT_TRUE(std::get<Analyzed>(none).empty());
  EXPECT_EQ(env->requests_.load(), 0);

  // A module bundled for Node.js: refused before any request.
  AnalyzeModules node = modules({{"a.js", "1"}});
  node.begin()->second.environment = common::functions::ModuleEnvironment::Node;
  EXPECT_EQ(errors::testing::catch_error([&] { rt->block_on("analyze", pool->analyze(nullptr, node, {}, "app")); }).message,
            "Can only analyze Isolate modules");
  EXPECT_EQ(env->requests_.load(), 0);
  shut_down(pool);
}

TEST(Analyze, AJavaScriptErrorEndsTheAnalysisAsItsAnswer) {
  auto env = std::make_shared<TestAnalyze>();
  std::optional<IsolateClient> pool = make_pool(4, Environments{nullptr, nullptr, env, nullptr});
  auto rt = prod_runtime();
  AnalyzeResult result = rt->block_on(
      "analyze", pool->analyze(nullptr, modules({{"a.js", "1"}, {"b.js", "throw new Error('bad module')"}, {"c.js", "2"}}),
                               {}, "app"));
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(result));
  EXPECT_EQ(std::get<errors::JsError>(result).message, "Error: bad module");
  shut_down(pool);
}

TEST(DeployEvaluation, RejectedAttemptsAreRetriedUpToThreeTimes) {
  auto rt = prod_runtime();
  {
    auto evals = std::make_shared<TestEvaluations>(2);
    std::optional<IsolateClient> pool = make_pool(1, Environments{nullptr, nullptr, nullptr, evals});
    log::CapturedLogs logs;
    common::schemas::DatabaseSchema schema =
        rt->block_on("schema", pool->evaluate_schema(EvaluateSchemaInputs{"strict", std::nullopt, {}, {}}, "app"));
    EXPECT_TRUE(schema.schema_validation);
    EXPECT_EQ(evals->attempts_.load(), 3);
    size_t warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::warn && r.message.rfind("Retrying evaluate_schema after system error: ", 0) == 0) ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
    shut_down(pool);
  }
  {
    auto evals = std::make_shared<TestEvaluations>(3);
    std::optional<IsolateClient> pool = make_pool(1, Environments{nullptr, nullptr, nullptr, evals});
    auto caught = errors::testing::catch_error([&] {
      (void)rt->block_on("schema", pool->evaluate_schema(EvaluateSchemaInputs{"", std::nullopt, {}, {}}, "app"));
    });
    EXPECT_EQ(caught.tag, "WorkerOverloaded");
    EXPECT_EQ(evals->attempts_.load(), 3);
    shut_down(pool);
  }
  {
    // A kind whose environment the pool lacks fails at once, without retries.
    std::optional<IsolateClient> pool = make_pool(1, Environments{});
    auto caught = errors::testing::catch_error([&] {
      (void)rt->block_on("auth", pool->evaluate_auth_config(EvaluateAuthConfigInputs{}, "app"));
    });
    EXPECT_NE(caught.chain.find("no auth config environment in the ostrel isolate pool"), std::string::npos);
    shut_down(pool);
  }
}

}  // namespace deploy_test
}  // namespace
}  // namespace quorva::isolate
