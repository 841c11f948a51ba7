// Resolving component references and root exports on SQLite and Postgres: arguments, own
// functions, child exports, system functions in other components, and app export paths.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "model/components/components_model.h"
#include "model/components/file_based_routing.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::components {
namespace {
namespace components_model_test {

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

// What an action preloads: a child's arguments, every analysed function of its own
// modules (internal ones too), and the public functions its mounted children export; a child
// that the definition instantiates and the tree does not hold is logged and left out.
TEST_P(ComponentsModelTest, PreloadedResources) {
  {
    // The app definition instantiates "gone" too, which is not mounted.
    database::Transaction tx = begin();
    auto app = run(database::bootstrap_model::BootstrapComponentsModel(tx).load_definition(
        cc::ComponentDefinitionId::root()));
    ASSERT_TRUE(app.has_value());
    cc::ComponentDefinitionMetadata definition = (*app)->value();
    definition.child_components.push_back(
        cc::ComponentInstantiation{cc::ComponentName::from_str("gone"),
                                   cc::ComponentDefinitionPath::from_str("gone"),
                                   std::nullopt,
                                   {}});
    database::bootstrap_model::SystemMetadataModel model(tx, value::TableNamespace::global());
    (void)run(model.replace((*app)->id(), definition.to_object()));
    commit(std::move(tx));
  }
  push_analyzed(root_, {{"messages.js", functions({{"list", Visibility::Public},
                                                   {"purge", Visibility::Internal}})}});
  const cc::ComponentPath chat_path = cc::ComponentPath::from_str("chat");
  const auto function = [](const cc::ComponentPath& path, std::string udf) {
    return Resource(
        cc::CanonicalizedComponentFunctionPath{path, CanonicalizedUdfPath::from_str(udf)});
  };
  const auto own = [](std::string udf) {
    return Reference(Reference::Variant(Reference::Function{CanonicalizedUdfPath::from_str(udf)}));
  };

  log::CapturedLogs logs;
  database::Transaction tx = begin();
  const std::map<Reference, Resource> root = run(ComponentsModel(tx).preload_resources(root_));
  EXPECT_EQ(
      root,
      (std::map<Reference, Resource>{
          {own("messages.js:list"), function(cc::ComponentPath::root(), "messages.js:list")},
          {own("messages.js:purge"), function(cc::ComponentPath::root(), "messages.js:purge")},
          {child_ref("chat", {"messages", "send"}), function(chat_path, "messages.js:send")},
      }));
  auto app = run(database::bootstrap_model::BootstrapComponentsModel(tx).load_component(root_));
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Missing child component: (" + app->id().developer_id.encode() + ", " +
                                cc::ComponentName::from_str("gone").debug_string() + ")"));

  const std::map<Reference, Resource> chat = run(ComponentsModel(tx).preload_resources(chat_));
  EXPECT_EQ(
      chat,
      (std::map<Reference, Resource>{
          {Reference(Reference::ComponentArgument{{sync_types::Identifier::from_str("limit")}}),
           Resource(value::QuorvaValue::int64(10))},
          {own("messages.js:send"), function(chat_path, "messages.js:send")},
          {own("messages.js:draft"), function(chat_path, "messages.js:draft")},
      }));
}

TEST(FileBasedExports, TheTreeFollowsTheFiles) {
  const auto tree_of = [](std::vector<std::pair<std::string, AnalyzedModule>> pushed) {
    std::map<sync_types::CanonicalizedModulePath, AnalyzedModule> owned;
    for (auto& [path, m] : pushed) {
      owned.emplace(sync_types::CanonicalizedModulePath::from_str(path), std::move(m));
    }
    std::map<sync_types::CanonicalizedModulePath, const AnalyzedModule*> modules;
    for (const auto& [path, m] : owned) modules.emplace(path, &m);
    return file_based_exports(modules);
  };
  const auto leaf = [](std::string udf) {
    return cc::ComponentExport(
        Reference(Reference::Variant(Reference::Function{CanonicalizedUdfPath::from_str(udf)})));
  };
  ExportsTree messages_branch{{PathComponent::from_str("list"), leaf("messages.js:list")},
                              {PathComponent::from_str("send"), leaf("messages.js:send")}};
  ExportsTree users_branch{{PathComponent::from_str("default"), leaf("users.js:default")}};
  ExportsTree expected{{PathComponent::from_str("messages"), cc::ComponentExport(messages_branch)},
                       {PathComponent::from_str("users"), cc::ComponentExport(users_branch)}};
  EXPECT_EQ(tree_of({{"messages.js", functions({{"send", Visibility::Public},
                                                {"purge", Visibility::Internal},
                                                {"list", Visibility::Public}})},
                     {"users.js", functions({{"default", Visibility::Public}})},
                     {"lib/util.js", functions({{"helper", Visibility::Internal}})}}),
            expected);

  // a/b.js comes before a.js: its branch a → b makes the function b of a.js a conflict.
  errors::testing::Caught conflict = errors::testing::catch_error([&] {
    (void)tree_of({{"a.js", functions({{"b", Visibility::Public}})},
                   {"a/b.js", functions({{"c", Visibility::Public}})}});
  });
  EXPECT_EQ(conflict.tag, "InvalidExport");
  EXPECT_EQ(conflict.message, "Path a.js:b conflicts with existing export");
}

TEST(FileBasedExports, ExportPathsNameFunctions) {
  EXPECT_EQ(export_to_udf_path(attrs({"messages", "send"})),
            CanonicalizedUdfPath::from_str("messages.js:send"));
  EXPECT_EQ(export_to_udf_path(attrs({"dir", "file", "fn"})),
            CanonicalizedUdfPath::from_str("dir/file.js:fn"));
  EXPECT_EQ(errors::testing::catch_error([] { (void)export_to_udf_path({}); }).message,
            "Expected at least one path component");
  // One component leaves an empty module path, which no module has.
  errors::testing::Caught single =
      errors::testing::catch_error([] { (void)export_to_udf_path(attrs({"send"})); });
  EXPECT_TRUE(single.thrown);
  EXPECT_FALSE(single.tag.has_value()) << single.message;
}

// A child whose definition record is gone cannot be preloaded; a root without any component
// record has only its own functions.
TEST_P(ComponentsModelTest, PreloadingWithoutRecords) {
  {
    database::Transaction tx = begin();
    auto chat = run(database::bootstrap_model::BootstrapComponentsModel(tx).load_component(chat_));
    ASSERT_TRUE(chat.has_value());
    const value::DeveloperDocumentId definition = (*chat)->definition_id;
    auto stored = run(database::bootstrap_model::BootstrapComponentsModel(tx).load_definition(
        cc::component_definition_id_from_developer_id(definition)));
    ASSERT_TRUE(stored.has_value());
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document((*stored)->id()));
    commit(std::move(tx));
    database::Transaction again = begin();
    errors::Error e = run_error(ComponentsModel(again).preload_resources(chat_));
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr) << e.display();
    EXPECT_EQ(md->short_msg.str(), "InvalidReference");
    EXPECT_EQ(e.display(),
              "Component definition Child(" + definition.debug_string() + ") not found");
  }
}

class RootWithoutRecordsTest : public model::testing::StoreTest {};

TEST_P(RootWithoutRecordsTest, OnlyOwnFunctions) {
  push_analyzed(cc::ComponentId::root(),
                {{"messages.js", functions({{"send", Visibility::Public}})}});
  database::Transaction tx = begin();
  const std::map<Reference, Resource> preloaded =
      run(ComponentsModel(tx).preload_resources(cc::ComponentId::root()));
  EXPECT_EQ(
      preloaded,
      (std::map<Reference, Resource>{
          {Reference(Reference::Function{CanonicalizedUdfPath::from_str("messages.js:send")}),
           Resource(cc::CanonicalizedComponentFunctionPath{
               cc::ComponentPath::root(), CanonicalizedUdfPath::from_str("messages.js:send")})}}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, RootWithoutRecordsTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

INSTANTIATE_TEST_SUITE_P(Drivers, ComponentsModelTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace components_model_test
}  // namespace
}  // namespace quorva::model::components
