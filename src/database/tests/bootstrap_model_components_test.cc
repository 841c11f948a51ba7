// The component lookups over `_components` and `_component_definitions` inside a transaction:
// the root and children, their arguments and bindings, definitions (exports withheld) and the
// module of a function path.
#include <gtest/gtest.h>

#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "metrics/registry.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_components_test {

namespace bmd = bootstrap_model;
namespace cc = common::components;
using cc::ComponentDefinitionId;
using cc::ComponentId;

const value::TableNamespace kGlobal = value::TableNamespace::global();

std::optional<std::string> tag_of(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

ComponentId component_id(const value::ResolvedDocumentId& id) {
  return ComponentId::child(id.developer_id.table().value(),
                            id.developer_id.internal_id().bytes());
}

uint64_t exports_counter() { return bmd::NONEMPTY_COMPONENT_EXPORTS_TOTAL->value().get(); }

class ComponentsTest : public ::testing::Test {
 protected:
  value::ResolvedDocumentId insert_definition(Transaction& tx, std::string_view path, bool app,
                                              bool with_exports) {
    cc::ComponentDefinitionMetadata d;
    d.path = cc::ComponentDefinitionPath::from_str(path);
    if (app) {
      d.definition_type.v = cc::ComponentDefinitionType::App{};
    } else {
      d.definition_type.v =
          cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str("chat"), {}};
    }
    if (with_exports) {
      for (const char* name : {"send", "list"}) {
        d.exports.emplace(sync_types::PathComponent::from_str(name),
                          cc::ComponentExport(cc::Reference(cc::Reference::Function{
                              sync_types::CanonicalizedUdfPath::from_str("messages.js:send")})));
      }
    }
    return db_.run(bmd::SystemMetadataModel(tx, kGlobal)
                       .insert(bmd::ComponentDefinitionsTable::table_name(), d.to_object()));
  }
  value::ResolvedDocumentId insert_component(Transaction& tx, value::DeveloperDocumentId definition,
                                             cc::ComponentType type) {
    cc::ComponentMetadata m{definition, std::move(type), cc::ComponentState::Active, std::nullopt};
    return db_.run(bmd::SystemMetadataModel(tx, kGlobal)
                       .insert(bmd::ComponentsTable::table_name(), m.to_object()));
  }
  cc::ComponentType child(const value::ResolvedDocumentId& parent, std::string_view name,
                          std::map<sync_types::Identifier, cc::Resource> args) {
    return cc::ComponentType{cc::ComponentType::ChildComponent{
        parent.developer_id, cc::ComponentName::from_str(name), std::move(args), {}}};
  }

  FreshDatabase db_;
};

TEST_F(ComponentsTest, WithoutARootComponent) {
  Transaction tx = db_.begin();
  bmd::BootstrapComponentsModel model(tx);
  EXPECT_FALSE(db_.run(model.load_component(ComponentId::root())).has_value());
  EXPECT_FALSE(db_.run(model.load_definition(ComponentDefinitionId::root())).has_value());
  EXPECT_TRUE(model.must_component_path(ComponentId::root()).is_root());
  EXPECT_TRUE(db_.run(model.load_all_components()).empty());
  EXPECT_TRUE(db_.run(model.load_all_definitions()).empty());
}

TEST_F(ComponentsTest, TreeLookups) {
  Transaction tx = db_.begin();
  auto app_def = insert_definition(tx, "", /*app=*/true, /*with_exports=*/true);
  auto chat_def = insert_definition(tx, "chat", false, false);
  auto root = insert_component(tx, app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}});
  std::map<sync_types::Identifier, cc::Resource> args;
  args.emplace(sync_types::Identifier::from_str("limit"), cc::Resource(value::QuorvaValue::int64(5)));
  auto chat = insert_component(tx, chat_def.developer_id, child(root, "chat", std::move(args)));

  bmd::BootstrapComponentsModel model(tx);
  auto loaded_root = db_.run(model.load_component(ComponentId::root()));
  ASSERT_TRUE(loaded_root.has_value());
  EXPECT_EQ(loaded_root->id(), root);
  EXPECT_EQ(model.must_component_path(component_id(chat)).to_string(), "chat");

  // Exports are withheld, and every load of such a definition is counted.
  const uint64_t before = exports_counter();
  auto def = db_.run(model.load_definition(ComponentDefinitionId::root()));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->id(), app_def);
  EXPECT_TRUE((*def)->value().exports.empty());
  (void)db_.run(model.load_definition(ComponentDefinitionId::root()));
  EXPECT_EQ(exports_counter(), before + 2);

  auto all_defs = db_.run(model.load_all_definitions());
  ASSERT_EQ(all_defs.size(), 2u);
  EXPECT_TRUE(all_defs.begin()->second->value().exports.empty());
  auto all = db_.run(model.load_all_components());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->id(), root);  // creation order
  EXPECT_EQ(all[1]->id(), chat);

  auto limit = db_.run(model.load_component_args(component_id(chat)));
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit.begin()->second, value::QuorvaValue::int64(5));
  EXPECT_TRUE(db_.run(model.load_component_env(component_id(chat))).empty());
  for (bool env : {true, false}) {
    errors::Error e = env ? db_.run_error(model.load_component_env(ComponentId::root()))
                          : db_.run_error(model.load_component_args(ComponentId::root()));
    EXPECT_EQ(tag_of(e), "InvalidComponentType");
    EXPECT_EQ(e.display(), env ? "Can't load component env within the app"
                               : "Can't load component args within the app");
  }

  cc::CanonicalizedComponentFunctionPath in_root{
      {}, sync_types::CanonicalizedUdfPath::from_str("messages.js:send")};
  auto [owner, module] = model.function_path_to_module(in_root);
  EXPECT_TRUE(owner.is_root());
  EXPECT_EQ(module, in_root.udf_path.module());
  cc::CanonicalizedComponentFunctionPath in_chat{cc::ComponentPath::from_str("chat"),
                                                 in_root.udf_path};
  EXPECT_EQ(model.function_path_to_module(in_chat).first, component_id(chat));
  cc::CanonicalizedComponentFunctionPath nowhere{cc::ComponentPath::from_str("nope"),
                                                 in_root.udf_path};
  try {
    (void)model.function_path_to_module(nowhere);
    ADD_FAILURE() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Component path not found");
  }

  // A deleted child is gone for the loaders too.
  (void)db_.run(bmd::SystemMetadataModel(tx, kGlobal).delete_document(chat));
  EXPECT_FALSE(db_.run(model.load_component(component_id(chat))).has_value());
  errors::Error e = db_.run_error(model.load_component_args(component_id(chat)));
  EXPECT_EQ(e.display(), "Component not found for ComponentId Some(\"" +
                             chat.developer_id.encode() + "\")");
}

TEST_F(ComponentsTest, FunctionArgumentsAndDuplicateDefinitions) {
  Transaction tx = db_.begin();
  auto app_def = insert_definition(tx, "", true, false);
  auto root = insert_component(tx, app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}});
  // Whichever order the two arguments sort in, the function reference refuses the whole map.
  for (const char* fn_name : {"a", "z"}) {
    std::map<sync_types::Identifier, cc::Resource> args;
    args.emplace(sync_types::Identifier::from_str("m"), cc::Resource(value::QuorvaValue::int64(1)));
    args.emplace(sync_types::Identifier::from_str(fn_name),
                 cc::Resource(cc::CanonicalizedComponentFunctionPath{
                     {}, sync_types::CanonicalizedUdfPath::from_str("f.js:g")}));
    auto c = insert_component(tx, app_def.developer_id, child(root, std::string("c") + fn_name, std::move(args)));
    errors::Error e = db_.run_error(bmd::BootstrapComponentsModel(tx).load_component_args(component_id(c)));
    EXPECT_EQ(e.display(), "Non-value resource within component args");
  }
  (void)insert_definition(tx, "", true, false);
  errors::Error e = db_.run_error(bmd::BootstrapComponentsModel(tx).load_all_definitions());
  EXPECT_NE(e.display().find("Condition failed"), std::string::npos);
}

}  // namespace bootstrap_model_components_test
}  // namespace
}  // namespace quorva::database::testing
