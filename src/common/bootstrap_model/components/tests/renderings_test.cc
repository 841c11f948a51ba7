// Text renderings of component records quoted in messages.
#include <gtest/gtest.h>

#include "common/bootstrap_model/components/component_metadata.h"

namespace quorva::common::components {
namespace {
namespace renderings_test {

value::DeveloperDocumentId doc_id(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

TEST(ComponentRenderings, MountPathsInMessages) {
  auto mount = HttpMountPath::from_str("/api/");
  EXPECT_EQ(
      "HTTP mount " + mount.debug_string() + " is invalid: Overlap with existing prefix route",
      "HTTP mount HttpMountPath(\"/api/\") is invalid: Overlap with existing prefix route");
}

TEST(ComponentRenderings, InstancesAndBindings) {
  auto def = doc_id(7, 1);
  ComponentMetadata root{def, {ComponentType::App{}}, ComponentState::Active, std::nullopt};
  EXPECT_EQ(root.debug_string(), "ComponentMetadata { definition_id: " + def.encode() +
                                     ", component_type: App, state: Active, http_prefix: None }");

  auto parent = doc_id(8, 2);
  ComponentMetadata bare{
      def,
      {ComponentType::ChildComponent{parent, ComponentName::from_str("chat"), {}, {}}},
      ComponentState::Unmounted,
      std::string("/p\"q/")};
  EXPECT_EQ(bare.debug_string(),
            "ComponentMetadata { definition_id: " + def.encode() +
                ", component_type: ChildComponent { parent: " + parent.encode() +
                ", name: ComponentName(Identifier(\"chat\")), args: {}, env: {} }, state: Unmounted, "
                "http_prefix: Some(\"/p\\\"q/\") }");

  ComponentType full{ComponentType::ChildComponent{
      parent,
      ComponentName::from_str("chat"),
      {{Identifier::from_str("a"), Resource(value::QuorvaValue::string("x"))}},
      {{Identifier::from_str("K"),
        EnvBinding{EnvBinding::EnvVar{env_vars::EnvVarName::from_str("P")}}},
       {Identifier::from_str("L"), EnvBinding{EnvBinding::Value{"tab\there"}}}}}};
  std::string text = debug_string(full);
  EXPECT_NE(text.find("args: {Identifier(\"a\"): Value("), std::string::npos) << text;
  EXPECT_NE(text.find("env: {Identifier(\"K\"): EnvVar(EnvVarName(\"P\")), Identifier(\"L\"): "
                      "Value(\"tab\\there\")} }"),
            std::string::npos)
      << text;
}

}  // namespace renderings_test
}  // namespace
}  // namespace quorva::common::components
