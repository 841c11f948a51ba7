// Component instances through pushes, on SQLite and Postgres: schema changes started, definitions
// written, the tree diff applied (create, modify, unmount, remount reviving function handles),
// deleting unmounted components and disabling components.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "base/log/log.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/testing.h"
#include "model/components/config/component_config.h"
#include "model/components/handles/function_handles.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::components {
namespace {
namespace component_config_test {

namespace bm = database::bootstrap_model;
namespace cc = common::components;
using errors::testing::catch_error;

cc::ComponentName name(const char* n) { return cc::ComponentName::from_str(n); }
cc::ComponentDefinitionPath def_path(const char* p) {
  return cc::ComponentDefinitionPath::from_str(p);
}

modules::AnalyzeResults functions(std::vector<std::string> names) {
  modules::AnalyzedModule m;
  for (const std::string& f : names) {
    m.functions.push(modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(f), std::nullopt, common::functions::UdfType::Mutation,
        modules::Visibility::Public, modules::ArgsValidator::unvalidated(),
        modules::ReturnsValidator::unvalidated()));
  }
  modules::AnalyzeResults out;
  out.emplace(sync_types::CanonicalizedModulePath::from_str("messages.js"), std::move(m));
  return out;
}

common::schemas::DatabaseSchema notes_schema() {
  common::schemas::TableDefinition table{
      value::TableName::from_str("notes"), {}, {}, {}, {}, {}, {}, std::nullopt};
  common::schemas::IndexSchema by_title{
      common::types::IndexDescriptor::try_from("by_title"),
      common::types::IndexedFields({value::FieldPath::from_str("title")})};
  table.indexes.emplace(by_title.index_descriptor, by_title);
  common::schemas::DatabaseSchema schema;
  schema.tables.emplace(table.table_name, std::move(table));
  return schema;
}

// One component definition with the instantiations `children` (name, definition path).
EvaluatedComponentDefinition definition(const char* path,
                                        std::vector<std::pair<const char*, const char*>> children,
                                        bool with_schema = false) {
  EvaluatedComponentDefinition d;
  d.definition.path = def_path(path);
  if (std::string_view(path).empty()) {
    d.definition.definition_type.v = cc::ComponentDefinitionType::App{};
  } else {
    d.definition.definition_type.v = cc::ComponentDefinitionType::ChildComponent{name(path), {}};
  }
  for (auto [n, p] : children) {
    d.definition.child_components.push_back(
        cc::ComponentInstantiation{name(n), def_path(p), std::nullopt, {}});
  }
  if (with_schema) d.schema = notes_schema();
  d.functions = functions({"send"});
  d.udf_config.server_version = semver::Version::parse("1.2.0");
  return d;
}

// A checked node and its children.
CheckedComponent node(const char* definition_path, cc::ComponentPath path,
                      std::vector<std::pair<const char*, CheckedComponent>> children = {}) {
  CheckedComponent c;
  c.definition_path = def_path(definition_path);
  c.component_path = path;
  for (auto& [n, child] : children) c.child_components.emplace(name(n), std::move(child));
  return c;
}

cc::ComponentPath path(const char* p) { return cc::ComponentPath::from_str(p); }

// app -> chat (definition "chat", with a schema) -> inner (definition "inner").
CheckedComponent app_chat_inner() {
  return node(
      "", path(""),
      {{"chat", node("chat", path("chat"), {{"inner", node("inner", path("chat/inner"))}})}});
}
EvaluatedComponentDefinitions all_definitions() {
  EvaluatedComponentDefinitions out;
  out.emplace(def_path(""), definition("", {{"chat", "chat"}}));
  out.emplace(def_path("chat"), definition("chat", {{"inner", "inner"}}, true));
  out.emplace(def_path("inner"), definition("inner", {}));
  return out;
}

std::map<std::string, std::string> diff_types(const ComponentDiffs& diffs) {
  std::map<std::string, std::string> out;
  for (const auto& [p, d] : diffs)
    out.emplace(p.to_string(), std::string(component_diff_type_tag(d.diff_type)));
  return out;
}

class ComponentConfigTest : public model::testing::StoreTest {
 protected:
  // Starts the schema changes (committed), marks the staged schemas validated as the worker would,
  // carries the change through its JSON form, then finishes the push.
  ComponentDiffs push(const CheckedComponent& tree,
                      const EvaluatedComponentDefinitions& evaluated) {
    SchemaChange change;
    {
      database::Transaction tx = begin();
      change = run(ComponentConfigModel(tx).start_component_schema_changes(tree, evaluated));
      commit(std::move(tx));
    }
    change = SerializedSchemaChange::from_json(SerializedSchemaChange::from(change).to_json())
                 .to_schema_change();
    {
      database::Transaction tx = begin();
      for (const auto& [p, schema] : change.schema_ids) {
        if (!schema) continue;
        std::optional<value::ResolvedDocumentId> id = schema_id_from_schema_change(tx, change, p);
        value::TableNamespace ns = value::TableNamespace::global();
        if (!p.is_root()) {
          auto ids = tx.component_registry().component_path_to_ids(p, tx.reads());
          ns = ids ? value::TableNamespace::by_component(ids->second)
                   : value::TableNamespace::by_component(
                         child_component_id(change.allocated_component_ids.at(p)));
        }
        auto pending =
            bm::SchemaModel(tx, ns).get_by_state(common::bootstrap_model::SchemaState::pending());
        if (pending && pending->first == *id) run(bm::SchemaModel(tx, ns).mark_validated(*id));
        // The backfill worker's part: the staged indexes' tables are empty, so they are done.
        bm::IndexModel indexes(tx);
        for (const bm::ParsedDeveloperIndex& index :
             indexes.get_indexes(ns, bm::IndexCategory::User)) {
          auto* db = std::get_if<common::bootstrap_model::IndexConfig::Database>(&index->config.v);
          if (db == nullptr) continue;
          auto* backfilling = std::get_if<common::bootstrap_model::DatabaseIndexState::Backfilling>(
              &db->on_disk_state.v);
          if (backfilling == nullptr) continue;
          bm::ParsedTabletIndex record = run(indexes.require_index_by_id(index.id()));
          common::bootstrap_model::TabletIndexMetadata done = record.value();
          std::get<common::bootstrap_model::IndexConfig::Database>(done.config.v).on_disk_state =
              common::bootstrap_model::DatabaseIndexState::backfilled(
                  backfilling->backfill_state.staged);
          (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                        .replace(index.id(), done.to_object()));
        }
      }
      commit(std::move(tx));
    }
    database::Transaction tx = begin();
    DefinitionsDiff defs = write_definitions(tx, evaluated);
    ComponentDiffs diffs = run(ComponentConfigModel(tx).apply_component_tree_diff(
        tree, std::move(defs.udf_configs_by_definition), change,
        std::move(defs.modules_by_definition)));
    commit(std::move(tx));
    return diffs;
  }

  // The definitions step of a push, each definition from one package of "messages.js" and a
  // dependency module.
  DefinitionsDiff write_definitions(database::Transaction& tx,
                                    const EvaluatedComponentDefinitions& evaluated) {
    std::map<cc::ComponentDefinitionPath, source_packages::SourcePackage> packages;
    std::map<cc::ComponentDefinitionPath, source_packages::DownloadedPackage> downloaded;
    for (const auto& [p, d] : evaluated) {
      packages.emplace(p, source_packages::SourcePackage{common::types::ObjectKey::try_from("pkg"),
                                                         value::Sha256::hash(std::string_view("p")),
                                                         std::nullopt,
                                                         {10, 20},
                                                         std::nullopt});
      source_packages::DownloadedPackage files;
      for (const char* m : {"messages.js", "_deps/lib.js"}) {
        files.emplace(sync_types::CanonicalizedModulePath::from_str(m),
                      model::config::ModuleConfig{sync_types::ModulePath::from_str(m),
                                                  modules::ModuleSource("export {};"), std::nullopt,
                                                  common::functions::ModuleEnvironment::Isolate});
      }
      downloaded.emplace(p, std::move(files));
    }
    return run(ComponentDefinitionConfigModel(tx).apply_component_definitions_diff(
        evaluated, std::move(packages), std::move(downloaded)));
  }

  // Path text -> (state, id) of every stored component.
  std::map<std::string, std::pair<cc::ComponentState, value::DeveloperDocumentId>> components() {
    database::Transaction tx = begin();
    std::map<std::string, std::pair<cc::ComponentState, value::DeveloperDocumentId>> out;
    std::map<value::DeveloperDocumentId, bm::ParsedComponentPtr> by_id;
    auto all = run(bm::BootstrapComponentsModel(tx).load_all_components());
    for (auto& c : all) by_id.emplace(c->id().developer_id, c);
    for (auto& c : all) {
      std::string p;
      for (bm::ParsedComponentPtr at = c; (*at)->parent_and_name();) {
        auto pn = *(*at)->parent_and_name();
        p = p.empty() ? pn.second.as_str() : pn.second.as_str() + "/" + p;
        at = by_id.at(pn.first);
      }
      out.emplace(p, std::make_pair((*c)->state, c->id().developer_id));
    }
    return out;
  }
  std::optional<std::string> handle(cc::ComponentId component) {
    database::Transaction tx = begin();
    auto caught = catch_error([&] {
      (void)run(FunctionHandlesModel(tx).get(
          component, sync_types::CanonicalizedUdfPath::from_str("messages.js:send")));
    });
    if (caught.thrown) return std::nullopt;
    return run(FunctionHandlesModel(tx).get(
                   component, sync_types::CanonicalizedUdfPath::from_str("messages.js:send")))
        .id()
        .encode();
  }
  size_t active_tables(value::TableNamespace ns) {
    database::Transaction tx = begin();
    size_t n = 0;
    for (const auto& t : tx.table_mapping().namespace_view(ns).iter())
      n += tx.table_mapping().is_active(t.tablet_id);
    return n;
  }
  void set_state(const value::DeveloperDocumentId& id, cc::ComponentState state) {
    database::Transaction tx = begin();
    for (auto& c : run(bm::BootstrapComponentsModel(tx).load_all_components())) {
      if (c->id().developer_id != id) continue;
      cc::ComponentMetadata m = c->value();
      m.state = state;
      (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                    .replace(c->id(), m.to_object()));
    }
    commit(std::move(tx));
  }
};

TEST_P(ComponentConfigTest, PushesCreateModifyUnmountAndRemount) {
  log::CapturedLogs logs;
  EXPECT_EQ(diff_types(push(app_chat_inner(), all_definitions())),
            (std::map<std::string, std::string>{
                {"", "create"}, {"chat", "create"}, {"chat/inner", "create"}}));
  EXPECT_TRUE(
      logs.contains(log::Level::info, "No-op initializing component tables in global namespace"));
  auto first = components();
  ASSERT_EQ(first.size(), 3u);
  const cc::ComponentId chat = child_component_id(first.at("chat").second);
  const cc::ComponentId inner = child_component_id(first.at("chat/inner").second);
  // Eleven system tables and the schema's table in the child's namespace.
  EXPECT_EQ(active_tables(value::TableNamespace::by_component(chat)), 12u);
  EXPECT_EQ(active_tables(value::TableNamespace::by_component(inner)), 11u);
  std::optional<std::string> chat_handle = handle(chat);
  ASSERT_TRUE(chat_handle.has_value());
  EXPECT_TRUE(handle(cc::ComponentId::root()).has_value());

  // The same tree again: every component modified, no record added.
  ComponentDiffs again = push(app_chat_inner(), all_definitions());
  EXPECT_EQ(diff_types(again), (std::map<std::string, std::string>{
                                   {"", "modify"}, {"chat", "modify"}, {"chat/inner", "modify"}}));
  EXPECT_TRUE(again.at(path("chat")).module_diff.added.empty());
  EXPECT_EQ(components(), first);

  // chat leaves the tree: it and its descendant are unmounted, their data kept.
  logs.clear();
  EvaluatedComponentDefinitions app_only;
  app_only.emplace(def_path(""), definition("", {}));
  ComponentDiffs dropped = push(node("", path("")), app_only);
  EXPECT_EQ(diff_types(dropped),
            (std::map<std::string, std::string>{
                {"", "modify"}, {"chat", "unmount"}, {"chat/inner", "unmount"}}));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Leaving existing schema and tables in place for deleted component: "
                            "[ComponentName("));
  const ComponentDiff& unmount = dropped.at(path("chat"));
  EXPECT_EQ(unmount.module_diff.removed, (std::vector<std::string>{"messages.js"}));
  EXPECT_TRUE(unmount.index_diff.empty());
  EXPECT_FALSE(unmount.udf_config_diff || unmount.schema_diff);
  EXPECT_EQ(components().at("chat").first, cc::ComponentState::Unmounted);
  EXPECT_EQ(components().at("chat/inner").first, cc::ComponentState::Unmounted);
  EXPECT_FALSE(handle(chat).has_value());
  EXPECT_EQ(active_tables(value::TableNamespace::by_component(chat)), 12u);

  // Still absent: nothing for it or its descendant.
  EXPECT_EQ(diff_types(push(node("", path("")), app_only)),
            (std::map<std::string, std::string>{{"", "modify"}}));

  // Back under its old name: remounted with its old id, its handle revived under the same id.
  ComponentDiffs back = push(app_chat_inner(), all_definitions());
  EXPECT_EQ(diff_types(back), (std::map<std::string, std::string>{
                                  {"", "modify"}, {"chat", "remount"}, {"chat/inner", "remount"}}));
  EXPECT_EQ(components(), first);
  EXPECT_EQ(handle(chat), chat_handle);
}

TEST_P(ComponentConfigTest, DeleteRefusesAnActiveDescendantAndThenDeletesTheSubtree) {
  push(app_chat_inner(), all_definitions());
  EvaluatedComponentDefinitions app_only;
  app_only.emplace(def_path(""), definition("", {}));
  push(node("", path("")), app_only);
  auto stored = components();
  const value::DeveloperDocumentId chat = stored.at("chat").second;
  const value::DeveloperDocumentId inner = stored.at("chat/inner").second;

  auto delete_component = [&](cc::ComponentId id) {
    database::Transaction tx = begin();
    auto caught = catch_error([&] { run(ComponentConfigModel(tx).delete_component(id)); });
    if (!caught.thrown) commit(std::move(tx));
    return caught;
  };
  set_state(inner, cc::ComponentState::Active);
  auto refused = delete_component(child_component_id(chat));
  EXPECT_EQ(refused.tag, "ComponentMustBeUnmounted");
  EXPECT_EQ(refused.message, "Component must be unmounted before deletion");
  EXPECT_EQ(components().size(), 3u);

  set_state(inner, cc::ComponentState::Unmounted);
  EXPECT_FALSE(delete_component(child_component_id(chat)).thrown);
  EXPECT_EQ(components().size(), 1u);
  EXPECT_EQ(active_tables(value::TableNamespace::by_component(child_component_id(chat))), 0u);
  EXPECT_EQ(active_tables(value::TableNamespace::by_component(child_component_id(inner))), 0u);

  EXPECT_EQ(delete_component(cc::ComponentId::root()).message, "Cannot delete root component");
  auto missing = delete_component(child_component_id(chat));
  EXPECT_EQ(missing.tag, "ComponentNotFound");
  EXPECT_EQ(missing.message, "Component with ID Child(" + chat.encode() + ") not found");
}

TEST_P(ComponentConfigTest, DisableUnmountsChildrenAndStripsTheAppDefinition) {
  push(app_chat_inner(), all_definitions());
  {
    database::Transaction tx = begin();
    run(ComponentConfigModel(tx).disable_components());
    commit(std::move(tx));
  }
  auto stored = components();
  EXPECT_EQ(stored.at("chat").first, cc::ComponentState::Unmounted);
  EXPECT_EQ(stored.at("chat/inner").first, cc::ComponentState::Unmounted);
  EXPECT_EQ(stored.at("").first, cc::ComponentState::Active);
  database::Transaction tx = begin();
  auto definitions = run(bm::BootstrapComponentsModel(tx).load_all_definitions());
  ASSERT_EQ(definitions.size(), 1u);
  const cc::ComponentDefinitionMetadata& app = definitions.begin()->second->value();
  EXPECT_TRUE(app.is_app());
  EXPECT_TRUE(app.child_components.empty());
}

TEST_P(ComponentConfigTest, TreeDiffRefusesInputsThePushDidNotPrepare) {
  {
    database::Transaction tx = begin();
    (void)write_definitions(tx, all_definitions());
    commit(std::move(tx));
  }
  struct Case {
    std::string name;
    CheckedComponent tree;
    std::string error;
  };
  CheckedComponent with_args = node("", path(""));
  with_args.args.emplace(sync_types::Identifier::from_str("a"),
                         cc::Resource(value::QuorvaValue::int64(1)));
  with_args.env.emplace(sync_types::Identifier::from_str("b"),
                        cc::EnvBinding{cc::EnvBinding::Value{"app"}});
  for (const Case& c :
       {Case{"args before env", with_args, "Condition failed: `new_node.args.is_empty()`"},
        Case{"definition", node("nowhere", path("")), "Missing definition ID for component"},
        Case{"allocated", app_chat_inner(), "Missing allocated component ID"}}) {
    database::Transaction tx = begin();
    auto caught = catch_error([&] {
      (void)run(ComponentConfigModel(tx).apply_component_tree_diff(c.tree, {}, SchemaChange{}, {}));
    });
    EXPECT_EQ(caught.message, c.error) << c.name;
  }
}

TEST_P(ComponentConfigTest, DefinitionsDiffDeletesDroppedPathsAndFillsAnalysis) {
  push(app_chat_inner(), all_definitions());
  log::CapturedLogs logs;
  database::Transaction tx = begin();
  EvaluatedComponentDefinitions app_only;
  EvaluatedComponentDefinition app = definition("", {});
  app.functions.clear();
  app_only.emplace(def_path(""), app);
  std::map<cc::ComponentDefinitionPath, source_packages::SourcePackage> packages;
  packages.emplace(def_path(""),
                   source_packages::SourcePackage{common::types::ObjectKey::try_from("pkg"),
                                                  value::Sha256::hash(std::string_view("p")),
                                                  std::nullopt,
                                                  {1, 2},
                                                  std::nullopt});
  std::map<cc::ComponentDefinitionPath, source_packages::DownloadedPackage> downloaded;
  source_packages::DownloadedPackage files;
  for (const char* m : {"messages.js", "_deps/lib.js", "actions/_deps/node.js"}) {
    files.emplace(
        sync_types::CanonicalizedModulePath::from_str(m),
        model::config::ModuleConfig{sync_types::ModulePath::from_str(m), modules::ModuleSource(""),
                                    std::nullopt, common::functions::ModuleEnvironment::Isolate});
  }
  downloaded.emplace(def_path(""), files);

  // Without the downloaded package: the internal error, after the deletions.
  auto missing = catch_error([&] {
    (void)run(ComponentDefinitionConfigModel(tx).apply_component_definitions_diff(app_only,
                                                                                  packages, {}));
  });
  EXPECT_EQ(missing.message, "Missing downloaded source package for component");
  auto no_package = catch_error([&] {
    (void)run(ComponentDefinitionConfigModel(tx).apply_component_definitions_diff(app_only, {},
                                                                                  downloaded));
  });
  EXPECT_EQ(no_package.tag, "MissingSourcePackage");

  database::Transaction fresh = begin();
  DefinitionsDiff diff = run(ComponentDefinitionConfigModel(fresh).apply_component_definitions_diff(
      app_only, packages, downloaded));
  std::vector<std::string> paths;
  for (const auto& [p, d] : diff.definition_diffs) paths.push_back(p.to_string());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "chat", "inner"}));
  ASSERT_EQ(diff.modules_by_definition.size(), 1u);
  EXPECT_EQ(diff.udf_configs_by_definition.size(), 1u);
  const NewModules& modules = diff.modules_by_definition.begin()->second;
  EXPECT_EQ(modules.modules.size(), 3u);
  EXPECT_EQ(modules.analyze_results.size(), 1u);
  EXPECT_TRUE(modules.analyze_results.begin()->second.functions.get().empty());
  EXPECT_TRUE(logs.contains(log::Level::warn, "Module not in functions: messages.js"));
  EXPECT_FALSE(logs.contains("Module not in functions: _deps"));
  EXPECT_FALSE(logs.contains("Module not in functions: actions"));
}

TEST_P(ComponentConfigTest, SiblingsAreTakenLaterNameFirst) {
  EvaluatedComponentDefinitions evaluated;
  evaluated.emplace(def_path(""), definition("", {{"a", "inner"}, {"b", "inner"}}));
  evaluated.emplace(def_path("inner"), definition("inner", {}));
  CheckedComponent tree =
      node("", path(""), {{"a", node("inner", path("a"))}, {"b", node("inner", path("b"))}});
  EXPECT_EQ(diff_types(push(tree, evaluated)),
            (std::map<std::string, std::string>{{"", "create"}, {"a", "create"}, {"b", "create"}}));
  // Records in creation order: the root, then "b" with its subtree before "a". Both share one
  // definition, each with its own modules and handles.
  database::Transaction tx = begin();
  std::vector<std::string> order;
  for (const auto& c : run(bm::BootstrapComponentsModel(tx).load_all_components())) {
    order.push_back((*c)->parent_and_name() ? (*c)->parent_and_name()->second.as_str() : "");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"", "b", "a"}));
  auto stored = components();
  EXPECT_NE(handle(child_component_id(stored.at("a").second)),
            handle(child_component_id(stored.at("b").second)));
}

TEST(SchemaChangeTest, JsonFormAndLookups) {
  EXPECT_EQ(SerializedSchemaChange::from_json(
                json::parse(R"({"allocatedComponentIds":{},"schemaIds":{}})")),
            SerializedSchemaChange{});
  struct Case {
    std::string json;
    std::string error;
  };
  for (const Case& c :
       {Case{R"({"schemaIds":{}})", "missing field `allocatedComponentIds`"},
        Case{R"({"allocatedComponentIds":{},"allocatedComponentIds":{},"schemaIds":{}})",
             "duplicate field `allocatedComponentIds`"},
        Case{R"([{}])", "invalid length 1, expected struct SerializedSchemaChange with 3 elements"},
        Case{R"({"allocatedComponentIds":{"a//b":"x"},"schemaIds":{}})",
             "Identifier cannot be empty"}}) {
    auto caught = catch_error(
        [&] { (void)SerializedSchemaChange::from_json(json::parse(c.json)).to_schema_change(); });
    EXPECT_NE(caught.message.find(c.error), std::string::npos) << c.json << ": " << caught.message;
  }
  SchemaChange change;
  change.schema_ids.emplace(cc::ComponentPath::root(), std::nullopt);
  change.index_diffs.emplace(cc::ComponentPath::root(), deployment_audit_log::AuditLogIndexDiff{});
  EXPECT_EQ(
      json::to_string(SerializedSchemaChange::from(change).to_json()),
      R"({"allocatedComponentIds":{},"schemaIds":{"":null},"indexDiffs":{"":{"added_indexes":[],)"
      R"("removed_indexes":[],"disabled_indexes":[],"enabled_indexes":[]}}})");
}

TEST_P(ComponentConfigTest, SchemaIdLookup) {
  SchemaChange change;
  change.schema_ids.emplace(cc::ComponentPath::root(), std::nullopt);
  database::Transaction tx = begin();
  EXPECT_FALSE(schema_id_from_schema_change(tx, change, cc::ComponentPath::root()).has_value());
  EXPECT_EQ(
      catch_error([&] { (void)schema_id_from_schema_change(tx, change, path("chat")); }).message,
      "Missing schema ID");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ComponentConfigTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace component_config_test
}  // namespace
}  // namespace quorva::model::components
