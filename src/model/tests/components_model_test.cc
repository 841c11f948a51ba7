// Resolving component references and root exports on SQLite and Postgres: arguments, own
// functions, child exports, system functions in other components, and app export paths.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/component_refs/component_id_text.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "model/components/components_model.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::components {
namespace {

namespace cc = common::components;
using cc::Reference;
using cc::Resource;
using modules::AnalyzedFunction;
using modules::AnalyzedModule;
using modules::Visibility;
using sync_types::CanonicalizedUdfPath;
using sync_types::PathComponent;

AnalyzedModule functions(std::vector<std::pair<std::string, Visibility>> fns) {
  AnalyzedModule m;
  for (auto& [name, visibility] : fns) {
    m.functions.push(AnalyzedFunction::make(sync_types::FunctionName::from_str(name), std::nullopt,
                                            common::functions::UdfType::Query, visibility,
                                            modules::ArgsValidator::unvalidated(),
                                            modules::ReturnsValidator::unvalidated()));
  }
  return m;
}

std::vector<PathComponent> attrs(std::vector<std::string> names) {
  std::vector<PathComponent> out;
  for (auto& n : names) out.push_back(PathComponent::from_str(n));
  return out;
}

Reference child_ref(std::string name, std::vector<std::string> attributes) {
  return Reference(Reference::Variant(
      Reference::ChildComponent{cc::ComponentName::from_str(name), attrs(std::move(attributes))}));
}

class ComponentsModelTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::map<PathComponent, cc::ComponentExport> exports;
    cc::ComponentExport::Branch api;
    api.emplace(PathComponent::from_str("send"),
                cc::ComponentExport(child_ref("chat", {"messages", "send"})));
    api.emplace(PathComponent::from_str("limit"),
                cc::ComponentExport(Reference(
                    Reference::ComponentArgument{{sync_types::Identifier::from_str("limit")}})));
    exports.emplace(PathComponent::from_str("api"), cc::ComponentExport(std::move(api)));
    chat_ = make_child_component(
        {{sync_types::Identifier::from_str("limit"), Resource(value::QuorvaValue::int64(10))}},
        std::move(exports));
    push_analyzed(chat_, {{"messages.js", functions({{"send", Visibility::Public},
                                                     {"draft", Visibility::Internal}})},
                          {"_deps/x.js", std::nullopt}});
  }

  Resource resolve(cc::ComponentId current, std::optional<std::string> udf, Reference ref) {
    database::Transaction tx = begin();
    std::optional<sync_types::UdfPath> path;
    if (udf) path = sync_types::UdfPath::from_str(*udf);
    return run(ComponentsModel(tx).resolve(current, path, std::move(ref)));
  }
  // The error's tag (empty without metadata) and message.
  std::pair<std::string, std::string> resolve_error(cc::ComponentId current,
                                                    std::optional<std::string> udf, Reference ref) {
    database::Transaction tx = begin();
    std::optional<sync_types::UdfPath> path;
    if (udf) path = sync_types::UdfPath::from_str(*udf);
    errors::Error e = run_error(ComponentsModel(tx).resolve(current, path, std::move(ref)));
    const auto* md = e.find<errors::ErrorMetadata>();
    return {md ? md->short_msg.str() : "", e.display()};
  }

  cc::ComponentId chat_ = cc::ComponentId::root();
  const cc::ComponentId root_ = cc::ComponentId::root();
};

TEST_P(ComponentsModelTest, Arguments) {
  auto arg = [](std::vector<std::string> names) {
    Reference::ComponentArgument a;
    for (auto& n : names) a.attributes.push_back(sync_types::Identifier::from_str(n));
    return Reference(Reference::Variant(std::move(a)));
  };
  EXPECT_EQ(resolve(chat_, std::nullopt, arg({"limit"})), Resource(value::QuorvaValue::int64(10)));
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(resolve_error(chat_, std::nullopt, arg({"nope"})),
            E("InvalidReference", "Component argument 'nope' not found"));
  EXPECT_EQ(resolve_error(root_, std::nullopt, arg({"limit"})),
            E("InvalidReference", "Can't use an argument reference in the app"));
  for (auto names : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{}}) {
    EXPECT_EQ(resolve_error(chat_, std::nullopt, arg(names)),
              E("", "Nested component argument references unsupported"));
  }
}

TEST_P(ComponentsModelTest, FunctionsAndChildExports) {
  const cc::ComponentPath chat_path = cc::ComponentPath::from_str("chat");
  EXPECT_EQ(resolve(chat_, std::nullopt,
                    Reference(Reference::Variant(
                        Reference::Function{CanonicalizedUdfPath::from_str("nowhere:f")}))),
            Resource(cc::CanonicalizedComponentFunctionPath{
                chat_path, CanonicalizedUdfPath::from_str("nowhere.js:f")}));
  EXPECT_EQ(resolve(root_, std::nullopt, child_ref("chat", {"messages", "send"})),
            Resource(cc::CanonicalizedComponentFunctionPath{
                chat_path, CanonicalizedUdfPath::from_str("messages.js:send")}));

  auto internal = resolve_error(root_, std::nullopt, child_ref("chat", {"messages", "draft"}));
  EXPECT_EQ(internal.first, "InvalidReference");
  EXPECT_TRUE(internal.second.starts_with("Child component ")) << internal.second;
  EXPECT_NE(internal.second.find(
                " does not export [PathComponent(\"messages\"), PathComponent(\"draft\")]"),
            std::string::npos)
      << internal.second;
  // A module without analysis exports nothing.
  EXPECT_NE(resolve_error(root_, std::nullopt, child_ref("chat", {"_deps", "x", "f"}))
                .second.find("does not export"),
            std::string::npos);
  auto missing = resolve_error(root_, std::nullopt, child_ref("nope", {"a", "b"}));
  EXPECT_EQ(missing.first, "InvalidReference");
  EXPECT_EQ(missing.second,
            "Child component " + cc::ComponentName::from_str("nope").debug_string() + " not found");
  EXPECT_EQ(resolve_error(root_, std::nullopt, child_ref("chat", {})).second,
            "Expected at least one path component");

  database::Transaction tx = begin();
  EXPECT_FALSE(run(ComponentsModel(tx).resolve_export(chat_, attrs({"messages", "draft"}))));
  EXPECT_FALSE(run(ComponentsModel(tx).resolve_export(chat_, attrs({"nope", "send"}))));
  EXPECT_TRUE(run(ComponentsModel(tx).resolve_export(chat_, attrs({"messages", "send"}))));
}

TEST_P(ComponentsModelTest, SystemFunctionsInOtherComponents) {
  auto chat_id = cc::developer_id_of(chat_);
  ASSERT_TRUE(chat_id.has_value());
  Reference ref(Reference::Variant(Reference::CurrentSystemUdfInComponent{*chat_id}));
  EXPECT_EQ(resolve(root_, "_system/frontend/x:f", ref),
            Resource(cc::ResolvedComponentFunctionPath{
                chat_, CanonicalizedUdfPath::from_str("_system/frontend/x.js:f"),
                cc::ComponentPath::from_str("chat")}));
  EXPECT_EQ(resolve_error(root_, "messages:send", ref).second,
            "CurrentSystemUdfInComponent must be called from a system UDF");
  EXPECT_EQ(resolve_error(root_, std::nullopt, ref).second,
            "CurrentSystemUdfInComponent must be called from a UDF");
  EXPECT_EQ(resolve_error(chat_, "_system/frontend/x:f", ref).second,
            "CurrentSystemUdfInComponent only available in root component");
  // The caller names the component: an id of no component is the caller's error.
  const cc::ComponentId gone = cc::ComponentId::child(chat_.table_number().value(), {});
  Reference nowhere(
      Reference::Variant(Reference::CurrentSystemUdfInComponent{*cc::developer_id_of(gone)}));
  EXPECT_EQ(resolve_error(root_, "_system/frontend/x:f", nowhere),
            (std::pair<std::string, std::string>(
                "InvalidReference", "component " + cc::debug_string(gone) + " missing")));
}

TEST_P(ComponentsModelTest, RootExportPathsAreRootFunctions) {
  // Stored definitions are served without their exports, so every export name is taken as a
  // function of the root component.
  database::Transaction tx = begin();
  ComponentsModel model(tx);
  for (const char* name : {"api:send", "other:f", "api/deeper:send"}) {
    EXPECT_EQ(run(model.resolve_public_export_path(cc::ExportPath::from_str(name))),
              (cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::root(),
                                                      CanonicalizedUdfPath::from_str(name)}))
        << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ComponentsModelTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::model::components
