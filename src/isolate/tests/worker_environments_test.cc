// Module analysis and the deploy-time evaluations served by real pool workers through the
// isolate client.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/testing.h"
#include "isolate/environment/worker_environments.h"
#include "isolate/tests/pool_util.h"
#include "model/config/udf_config.h"
#include "model/modules/analyzed_module.h"

namespace quorva::isolate {
namespace {
namespace worker_environments_test {

using namespace testing;
using Analyzed = std::map<sync_types::CanonicalizedModulePath, Payload>;

IsolateClient make_pool() {
  auto rt = prod_runtime();
  Environments envs{nullptr, nullptr, make_analyze_environments(), make_deploy_evaluations()};
  IsolateConfig config{"deploy", std::nullopt, ConcurrencyLimiter::unlimited(rt), std::move(envs)};
  return IsolateClient::create(rt, 100, 2, FunctionRunnerIsolateWorker(rt, std::move(config)));
}

TEST(WorkerEnvironments, AnalysisAndEvaluationsThroughThePool) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_pool();

  model::config::UdfConfig config;
  auto udf_config = std::make_shared<const Payload>(Payload::of(config));
  AnalyzeModules modules;
  modules.emplace(
      sync_types::CanonicalizedModulePath::from_str("jobs.js"),
      AnalyzeModule{"export const run = { isMutation: true, _handler() {} };", std::nullopt});
  modules.emplace(sync_types::CanonicalizedModulePath::from_str("lib.js"),
                  AnalyzeModule{"export const helper = 1;", std::nullopt});
  AnalyzeResult result = rt->block_on("analyze", pool->analyze(udf_config, modules, {}, "app"));
  ASSERT_TRUE(std::holds_alternative<Analyzed>(result))
      << std::get<errors::JsError>(result).message;
  auto& analyzed = std::get<Analyzed>(result);
  ASSERT_EQ(analyzed.size(), 2u);
  const auto* jobs = analyzed.at(sync_types::CanonicalizedModulePath::from_str("jobs.js"))
                         .get<model::modules::AnalyzedModule>();
  ASSERT_NE(jobs, nullptr);
  ASSERT_EQ(jobs->functions.get().size(), 1u);
  EXPECT_EQ(jobs->functions.get()[0].name().as_str(), "run");

  modules.emplace(sync_types::CanonicalizedModulePath::from_str("bad.js"),
                  AnalyzeModule{"throw new Error('bad module');", std::nullopt});
  AnalyzeResult failed = rt->block_on("analyze", pool->analyze(udf_config, modules, {}, "app"));
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(failed));
  EXPECT_TRUE(std::get<errors::JsError>(failed).message.starts_with(
      "Failed to analyze bad.js: Uncaught Error: bad module"));

  common::schemas::DatabaseSchema schema = rt->block_on(
      "schema",
      pool->evaluate_schema(EvaluateSchemaInputs{"export default { export: () => '{\"tables\": [], "
                                                 "\"schemaValidation\": false}' };",
                                                 std::nullopt,
                                                 {},
                                                 {}},
                            "app"));
  EXPECT_FALSE(schema.schema_validation);

  common::auth::AuthConfig auth = rt->block_on(
      "auth",
      pool->evaluate_auth_config(
          EvaluateAuthConfigInputs{"export default { providers: [] };", std::nullopt, {}}, "app"));
  EXPECT_TRUE(auth.providers.empty());
  shut_down(pool);
}

}  // namespace worker_environments_test
}  // namespace
}  // namespace quorva::isolate
