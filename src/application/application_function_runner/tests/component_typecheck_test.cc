// Type checking a component tree whose arguments come from the definitions' initializers, run in
// the real isolate pool through the application function runner, as a push evaluates them.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "model/components/type_checking/type_checker.h"

namespace quorva::application::application_function_runner {
namespace {
namespace component_typecheck_test {

namespace cc = common::components;
namespace mc = model::components;
using common::schemas::Validator;
using model::config::ModuleConfig;
using sync_types::Identifier;

// Runs the parent definition's initializer for one child in the function runtime.
class RunnerInitializerEvaluator final : public mc::InitializerEvaluator {
 public:
  RunnerInitializerEvaluator(std::shared_ptr<ApplicationFunctionRunner> app,
                             const mc::EvaluatedComponentDefinitions& definitions,
                             std::map<cc::ComponentDefinitionPath, ModuleConfig> modules)
      : app_(std::move(app)), modules_(std::move(modules)) {
    auto records = std::make_shared<function_runner::EvaluatedDefinitions>();
    for (const auto& [path, evaluated] : definitions) records->emplace(path, evaluated.definition);
    records_ = std::move(records);
  }

  runtime::Future<mc::ResourceArgs> evaluate(cc::ComponentDefinitionPath parent,
                                             mc::ResourceArgs parent_args,
                                             cc::ComponentName child) override {
    auto module = modules_.find(parent);
    if (module == modules_.end()) {
      throw errors::Error(
          fmt::format("Missing component definition for {}", parent.debug_string()));
    }
    ModuleConfig definition = module->second;
    runtime::Future<function_runner::ComponentArguments> evaluation =
        app_->evaluate_component_initializer(records_, std::move(parent), std::move(definition),
                                             std::move(parent_args), std::move(child));
    co_return co_await std::move(evaluation);
  }

 private:
  std::shared_ptr<ApplicationFunctionRunner> app_;
  std::shared_ptr<const function_runner::EvaluatedDefinitions> records_;
  std::map<cc::ComponentDefinitionPath, ModuleConfig> modules_;
};

ModuleConfig definition_module(std::string path, std::string callbacks) {
  return ModuleConfig{
      sync_types::ModulePath::from_str(path),
      model::modules::ModuleSource("export default { _onInitCallbacks: {" + callbacks + "} };"),
      std::nullopt, common::functions::ModuleEnvironment::Isolate};
}

class ComponentTypecheckTest : public testing::DispatchFixture {
 protected:
  // The app instantiates "widget" (definition "widget", argument limit), which instantiates
  // "inner" (definition "leaf", argument seen); neither passes explicit arguments.
  void SetUp() override {
    DispatchFixture::SetUp();
    auto& app = definitions_[cc::ComponentDefinitionPath()].definition;
    app.child_components.push_back({cc::ComponentName::from_str("widget"),
                                    cc::ComponentDefinitionPath::from_str("widget"),
                                    std::nullopt,
                                    {}});
    auto& widget = child_definition("widget", "limit");
    widget.child_components.push_back({cc::ComponentName::from_str("inner"),
                                       cc::ComponentDefinitionPath::from_str("leaf"),
                                       std::nullopt,
                                       {}});
    child_definition("leaf", "seen");
  }

  cc::ComponentDefinitionMetadata& child_definition(const std::string& path,
                                                    const std::string& argument) {
    cc::ComponentDefinitionMetadata& d =
        definitions_[cc::ComponentDefinitionPath::from_str(path)].definition;
    d.path = cc::ComponentDefinitionPath::from_str(path);
    d.definition_type.v = cc::ComponentDefinitionType::ChildComponent{
        cc::ComponentName::from_str(path),
        {{Identifier::from_str(argument), cc::ComponentArgumentValidator{Validator::float64()}}}};
    return d;
  }

  mc::CheckedComponent check(std::string root_callbacks) {
    std::map<cc::ComponentDefinitionPath, ModuleConfig> modules;
    modules.emplace(cc::ComponentDefinitionPath(),
                    definition_module("quorva.config.js", std::move(root_callbacks)));
    modules.emplace(
        cc::ComponentDefinitionPath::from_str("widget"),
        definition_module("widget/quorva.config.js",
                          "inner: (args) => JSON.stringify({ seen: JSON.parse(args).limit + 1 })"));
    mc::TypecheckContext context(
        std::make_shared<const mc::EvaluatedComponentDefinitions>(definitions_),
        std::make_shared<RunnerInitializerEvaluator>(app_, definitions_, std::move(modules)), true);
    return run(context.instantiate(cc::ComponentDefinitionPath(), cc::ComponentPath::root(),
                                   std::nullopt, {}, {}));
  }

  mc::EvaluatedComponentDefinitions definitions_;
};

TEST_P(ComponentTypecheckTest, InitializersComputeEachChildsArguments) {
  const mc::CheckedComponent root = check("widget: () => JSON.stringify({ limit: 10 })");
  const mc::CheckedComponent& widget =
      root.child_components.at(cc::ComponentName::from_str("widget"));
  EXPECT_EQ(widget.args, (mc::ResourceArgs{{Identifier::from_str("limit"),
                                            cc::Resource(value::QuorvaValue::float64(10))}}));
  // The widget's initializer saw the widget's own arguments.
  EXPECT_EQ(widget.child_components.at(cc::ComponentName::from_str("inner")).args,
            (mc::ResourceArgs{
                {Identifier::from_str("seen"), cc::Resource(value::QuorvaValue::float64(11))}}));
}

TEST_P(ComponentTypecheckTest, InitializerResultsAreCheckedAndTheirErrorsPassUnchanged) {
  errors::testing::Caught invalid = errors::testing::catch_error(
      [&] { (void)check("widget: () => JSON.stringify({ limit: 'ten' })"); });
  EXPECT_EQ(invalid.tag, "TypecheckError");
  EXPECT_TRUE(invalid.message.starts_with(
      "Component [ComponentName(Identifier(\"widget\"))] has an invalid value for argument "
      "Identifier(\"limit\"): "))
      << invalid.message;

  errors::testing::Caught thrown = errors::testing::catch_error(
      [&] { (void)check("widget: () => { throw new Error('no widget today'); }"); });
  EXPECT_NE(thrown.message.find("no widget today"), std::string::npos) << thrown.message;
  EXPECT_NE(thrown.tag, "TypecheckError");

  errors::testing::Caught missing = errors::testing::catch_error([&] { (void)check(""); });
  EXPECT_EQ(missing.message, "Callback is not a function");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ComponentTypecheckTest,
                         ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace component_typecheck_test
}  // namespace
}  // namespace quorva::application::application_function_runner
