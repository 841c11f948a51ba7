#pragma once
// The fixture of model tests that run on both drivers: a whole database on a SQLite file or on a
// database of its own in the Postgres test cluster (started by ctest), loaded with the production
// runtime and its system tables created as at server start.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <optional>
#include <utility>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/identity/identity.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/store_process_test_util.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"
#include "model/system_tables.h"

namespace quorva::model::testing {

using database::testing::Driver;

class StoreTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    od_.emplace(database::testing::open_database(database::testing::new_store(GetParam(), dir_),
                                                 database_options()));
    run(initialize_application_system_tables(*od_->db));
  }
  void TearDown() override {
    if (od_) od_->close();
  }

  // What the database is loaded with.
  // The virtual tables (`_storage`, `_scheduled_functions`) as a deployment maps them.
  virtual database::DatabaseOptions database_options() {
    database::DatabaseOptions options;
    options.virtual_system_mapping = virtual_system_mapping();
    return options;
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return od_->run(std::move(f));
  }
  template <typename T>
  errors::Error run_error(runtime::Future<T> f) {
    try {
      (void)run(std::move(f));
    } catch (errors::Error& e) {
      return std::move(e);
    }
    ADD_FAILURE() << "expected an error";
    return errors::Error("no error");
  }
  database::Transaction begin(
      common::identity::Identity identity = common::identity::Identity::system()) {
    return run(od_->db->begin(std::move(identity)));
  }
  void commit(database::Transaction tx) {
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }

  // A child component with its per-component tables, committed; `args` are the values its parent
  // passes, `app_exports` what the app definition exports.
  common::components::ComponentId make_child_component(
      std::map<sync_types::Identifier, common::components::Resource> args = {},
      std::map<sync_types::PathComponent, common::components::ComponentExport> app_exports = {},
      common::components::EnvBindingMap env = {}) {
    namespace cc = common::components;
    namespace bm = database::bootstrap_model;
    cc::ComponentId child_id = cc::ComponentId::root();
    {
      database::Transaction tx = begin();
      bm::SystemMetadataModel model(tx, value::TableNamespace::global());
      cc::ComponentDefinitionMetadata app;
      app.path = cc::ComponentDefinitionPath::from_str("");
      app.definition_type.v = cc::ComponentDefinitionType::App{};
      app.exports = std::move(app_exports);
      app.child_components.push_back(
          cc::ComponentInstantiation{cc::ComponentName::from_str("chat"),
                                     cc::ComponentDefinitionPath::from_str("chat"),
                                     std::nullopt,
                                     {}});
      auto app_def =
          run(model.insert(bm::ComponentDefinitionsTable::table_name(), app.to_object()));
      cc::ComponentDefinitionMetadata chat;
      chat.path = cc::ComponentDefinitionPath::from_str("chat");
      chat.definition_type.v =
          cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str("chat"), {}};
      auto chat_def =
          run(model.insert(bm::ComponentDefinitionsTable::table_name(), chat.to_object()));
      cc::ComponentMetadata root{app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}},
                                 cc::ComponentState::Active, std::nullopt};
      auto root_id = run(model.insert(bm::ComponentsTable::table_name(), root.to_object()));
      cc::ComponentMetadata child{chat_def.developer_id,
                                  cc::ComponentType{cc::ComponentType::ChildComponent{
                                      root_id.developer_id, cc::ComponentName::from_str("chat"),
                                      std::move(args), std::move(env)}},
                                  cc::ComponentState::Active, std::nullopt};
      auto id = run(model.insert(bm::ComponentsTable::table_name(), child.to_object()));
      child_id = cc::ComponentId::child(id.developer_id.table().value(),
                                        id.developer_id.internal_id().bytes());
      commit(std::move(tx));
    }
    run(initialize_application_system_tables(*od_->db));
    return child_id;
  }

  // Pushes the component's modules with their analysis (none for dependency modules under
  // "_deps/"), from one source package, committed.
  void push_analyzed(
      common::components::ComponentId component,
      std::vector<std::pair<std::string, std::optional<modules::AnalyzedModule>>> pushed) {
    database::Transaction tx = begin();
    auto package_id =
        run(source_packages::SourcePackageModel(tx, modules::component_namespace(component))
                .put(source_packages::SourcePackage{common::types::ObjectKey::try_from("pkg"),
                                                    value::Sha256::hash(std::string_view("p")),
                                                    std::nullopt,
                                                    {10, 20},
                                                    std::nullopt}));
    std::vector<config::ModuleConfig> configs;
    modules::AnalyzeResults analysis;
    for (auto& [path, analyzed] : pushed) {
      configs.push_back(config::ModuleConfig{sync_types::ModulePath::from_str(path),
                                             modules::ModuleSource("export {};"), std::nullopt,
                                             common::functions::ModuleEnvironment::Isolate});
      if (analyzed) {
        analysis.emplace(sync_types::CanonicalizedModulePath::from_str(path), std::move(*analyzed));
      }
    }
    (void)run(modules::ModuleModel(tx).apply(component, std::move(configs), package_id,
                                             std::move(analysis)));
    commit(std::move(tx));
  }

  database::testing::TempDir dir_;
  std::optional<database::testing::OpenDatabase> od_;
};

inline std::string driver_test_name(const ::testing::TestParamInfo<Driver>& info) {
  return database::testing::driver_name(info.param);
}

}  // namespace quorva::model::testing
