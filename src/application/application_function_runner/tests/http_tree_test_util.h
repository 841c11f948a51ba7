#pragma once
// Stored component trees for HTTP action tests: an app definition with HTTP mounts (and maybe a
// prefix), one child component per mounted name, and a router module ("http.js") with analysed
// routes wherever the tree gives routes. Mixed into a store fixture (`Base` is
// `model::testing::StoreTest` or one of its descendants).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/reference.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "model/config/udf_config.h"
#include "model/tests/store_test_util.h"

namespace quorva::application::application_function_runner::testing {

// The root's routes ("GET /a", "GET /a/*"; none: no router module), its mounts (mount path to a
// child name, or to a reference text starting "_reference/"), its HTTP prefix, and each child's
// routes (an empty list: a child without a router module).
struct HttpTree {
  std::optional<std::vector<std::string>> root_routes;
  std::map<std::string, std::string> mounts;
  std::optional<std::string> http_prefix;
  std::map<std::string, std::vector<std::string>> child_routes;
};

inline model::modules::AnalyzedModule http_router_module(const std::vector<std::string>& routes) {
  std::vector<model::modules::AnalyzedHttpRoute> list;
  for (const auto& r : routes) {
    list.push_back(model::modules::AnalyzedHttpRoute{
        common::functions::HttpActionRoute::from_str(r), std::nullopt});
  }
  model::modules::AnalyzedModule m;
  m.http_routes = model::modules::AnalyzedHttpRoutes(std::move(list));
  return m;
}

template <typename Base>
class HttpTreeFixture : public Base {
 protected:
  // Stores the tree (with a function configuration in every component, so that its functions
  // may run) and gives the children's ids by name.
  std::map<std::string, common::components::ComponentId> build(const HttpTree& tree) {
    namespace cc = common::components;
    namespace bm = database::bootstrap_model;
    std::map<std::string, cc::ComponentId> children;
    {
      database::Transaction tx = this->begin();
      bm::SystemMetadataModel model(tx, value::TableNamespace::global());
      cc::ComponentDefinitionMetadata app;
      app.path = cc::ComponentDefinitionPath::from_str("");
      app.definition_type.v = cc::ComponentDefinitionType::App{};
      for (const auto& [mount, target] : tree.mounts) {
        app.http_mounts.emplace(cc::HttpMountPath::from_str(mount),
                                target.starts_with("_reference/")
                                    ? cc::Reference::from_str(target)
                                    : cc::Reference(cc::Reference::ChildComponent{
                                          cc::ComponentName::from_str(target), {}}));
      }
      if (tree.http_prefix) app.http_prefix = cc::HttpMountPath::from_str(*tree.http_prefix);
      auto app_def =
          this->run(model.insert(bm::ComponentDefinitionsTable::table_name(), app.to_object()));
      cc::ComponentMetadata root{app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}},
                                 cc::ComponentState::Active, std::nullopt};
      auto root_id = this->run(model.insert(bm::ComponentsTable::table_name(), root.to_object()));
      for (const auto& [name, routes] : tree.child_routes) {
        cc::ComponentDefinitionMetadata def;
        def.path = cc::ComponentDefinitionPath::from_str(name);
        def.definition_type.v =
            cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str(name), {}};
        auto def_id =
            this->run(model.insert(bm::ComponentDefinitionsTable::table_name(), def.to_object()));
        cc::ComponentMetadata child{
            def_id.developer_id,
            cc::ComponentType{cc::ComponentType::ChildComponent{
                root_id.developer_id, cc::ComponentName::from_str(name), {}, {}}},
            cc::ComponentState::Active, std::nullopt};
        auto id = this->run(model.insert(bm::ComponentsTable::table_name(), child.to_object()));
        children.emplace(name, cc::ComponentId::child(id.developer_id.table().value(),
                                                      id.developer_id.internal_id().bytes()));
      }
      this->commit(std::move(tx));
    }
    this->run(model::initialize_application_system_tables(*this->od_->db));
    {
      database::Transaction tx = this->begin();
      model::config::UdfConfig config{
          semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1700000000)};
      (void)this->run(
          model::config::UdfConfigModel(tx, value::TableNamespace::global()).set(config));
      for (const auto& [name, id] : children) {
        (void)this->run(
            model::config::UdfConfigModel(tx, model::modules::component_namespace(id)).set(config));
      }
      this->commit(std::move(tx));
    }
    if (tree.root_routes) {
      this->push_analyzed(cc::ComponentId::root(),
                          {{"http.js", http_router_module(*tree.root_routes)}});
    }
    for (const auto& [name, routes] : tree.child_routes) {
      if (!routes.empty()) {
        this->push_analyzed(children.at(name), {{"http.js", http_router_module(routes)}});
      }
    }
    return children;
  }
};

}  // namespace quorva::application::application_function_runner::testing
