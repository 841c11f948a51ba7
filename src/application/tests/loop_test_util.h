#pragma once
// A whole database on SQLite over the test runtime (manual clock) with the application's system
// tables, for the tests of the executor loops: a child component on demand and the deployment's
// running state.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/tests/sqlite_database_test.h"
#include "model/backend_state/backend_state.h"
#include "model/initialize.h"
#include "model/system_tables.h"

namespace quorva::application::testing {

class LoopTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
  }
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping = model::virtual_system_mapping();
    return options;
  }

  // A mounted child component with its tables.
  common::components::ComponentId make_child_component() {
    namespace cc = common::components;
    namespace bm = database::bootstrap_model;
    database::Transaction tx = begin();
    bm::SystemMetadataModel model(tx, value::TableNamespace::global());
    cc::ComponentDefinitionMetadata app;
    app.path = cc::ComponentDefinitionPath::from_str("");
    app.definition_type.v = cc::ComponentDefinitionType::App{};
    app.child_components.push_back(cc::ComponentInstantiation{
        cc::ComponentName::from_str("chat"), cc::ComponentDefinitionPath::from_str("chat"),
        std::nullopt, {}});
    auto app_def = run(model.insert(bm::ComponentDefinitionsTable::table_name(), app.to_object()));
    cc::ComponentDefinitionMetadata chat;
    chat.path = cc::ComponentDefinitionPath::from_str("chat");
    chat.definition_type.v =
        cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str("chat"), {}};
    auto chat_def = run(model.insert(bm::ComponentDefinitionsTable::table_name(), chat.to_object()));
    cc::ComponentMetadata root{app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}},
                               cc::ComponentState::Active, std::nullopt};
    auto root_id = run(model.insert(bm::ComponentsTable::table_name(), root.to_object()));
    cc::ComponentMetadata child{
        chat_def.developer_id,
        cc::ComponentType{cc::ComponentType::ChildComponent{
            root_id.developer_id, cc::ComponentName::from_str("chat"), {}, {}}},
        cc::ComponentState::Active, std::nullopt};
    auto id = run(model.insert(bm::ComponentsTable::table_name(), child.to_object()));
    commit(std::move(tx));
    run(model::initialize_application_system_tables(*db_));
    return cc::ComponentId::child(id.developer_id.table().value(),
                                  id.developer_id.internal_id().bytes());
  }

  void set_paused(bool paused) {
    database::Transaction tx = begin();
    auto state = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    model::backend_state::PersistedBackendState next = state->value();
    next.user = paused ? model::backend_state::UserStopState::Paused
                       : model::backend_state::UserStopState::None;
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(state->id(), next.to_object()));
    commit(std::move(tx));
  }
};

}  // namespace quorva::application::testing
