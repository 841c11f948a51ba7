#include "isolate/environment/worker_environments.h"

#include "isolate/environment/analyze.h"
#include "isolate/environment/deploy_evaluations.h"

namespace quorva::isolate {
namespace {

class Analysis final : public AnalyzeEnvironments {
 public:
  runtime::Future<AnalyzeOutcome> analyze(RunContext ctx, AnalyzeInputs inputs,
                                          ConcurrencyPermit permit) override {
    co_return analyze_now(std::move(ctx), std::move(inputs), std::move(permit));
  }
};

class Evaluations final : public DeployEvaluations {
 public:
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      RunContext ctx, EvaluateSchemaInputs inputs, ConcurrencyPermit permit) override {
    co_return evaluate_schema_now(std::move(ctx), std::move(inputs), std::move(permit));
  }
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      RunContext ctx, EvaluateAuthConfigInputs inputs, ConcurrencyPermit permit) override {
    co_return evaluate_auth_config_now(std::move(ctx), std::move(inputs), std::move(permit));
  }
  runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(
      RunContext ctx, EvaluateAppDefinitionsInputs inputs, ConcurrencyPermit permit) override {
    co_return evaluate_app_definitions_now(std::move(ctx), std::move(inputs), std::move(permit));
  }
  runtime::Future<ComponentArguments> evaluate_component_initializer(
      RunContext ctx, EvaluateComponentInitializerInputs inputs,
      ConcurrencyPermit permit) override {
    co_return evaluate_component_initializer_now(std::move(ctx), std::move(inputs),
                                                 std::move(permit));
  }
};

}  // namespace

std::shared_ptr<AnalyzeEnvironments> make_analyze_environments() {
  return std::make_shared<Analysis>();
}
std::shared_ptr<DeployEvaluations> make_deploy_evaluations() {
  return std::make_shared<Evaluations>();
}

}  // namespace quorva::isolate
