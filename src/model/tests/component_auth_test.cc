// Which identities cross into which components.
#include <gtest/gtest.h>

// g++ 12 sees the empty optional inside an unknown identity as uninitialised.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <memory>
#include <string>
#include <vector>

#include "model/components/auth/propagate_auth.h"

namespace quorva::model::components {
namespace {
namespace component_auth_test {

using common::components::ComponentId;
using common::identity::AdminIdentity;
using common::identity::AdminIdentityPrincipal;
using common::identity::Identity;
using common::identity::UserIdentity;

sync_types::SharedUserIdentityAttributes attrs(std::string token) {
  return std::make_shared<const sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier(std::move(token)));
}

AdminIdentity admin() {
  return AdminIdentity{"app", AdminIdentityPrincipal{AdminIdentityPrincipal::Team{{1}}}, {}};
}

std::string kind(const std::optional<Identity>& i) {
  if (!i) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Identity::InstanceAdmin>) return "admin";
        if constexpr (std::is_same_v<T, Identity::System>) return "system";
        if constexpr (std::is_same_v<T, Identity::User>) return "user";
        if constexpr (std::is_same_v<T, Identity::ActingUser>) return "acting";
        return "unknown";
      },
      i->variant());
}

TEST(PropagateComponentAuth, OnlyRootToRootOrAnInstanceAdmin) {
  const ComponentId root = ComponentId::root();
  const ComponentId child = ComponentId::child(10, {1, 2, 3});
  const Identity user(Identity::User{UserIdentity{attrs("issuer|alice")}});
  const Identity acting(Identity::ActingUser{admin(), attrs("issuer|bob")});
  const Identity inst(Identity::InstanceAdmin{admin()});
  struct Case {
    const char* what;
    const Identity* identity;
    ComponentId component;
    bool called_in_root;
    std::string expected;
  };
  const Identity system = Identity::system();
  const Identity unknown = Identity::unknown();
  const std::vector<Case> cases = {
      {"user calling a root query", &user, root, true, "user"},
      {"user's run started in a child component", &user, child, false, "none"},
      {"child action calling a root function", &user, child, true, "none"},
      {"root action calling a child function", &user, root, false, "none"},
      {"instance admin into a child", &inst, child, false, "admin"},
      {"instance admin from a child to the root", &inst, child, true, "admin"},
      {"system identity in a child component", &system, child, false, "none"},
      {"system identity, root action to a root function", &system, root, true, "system"},
      {"admin acting as a user in a child", &acting, child, false, "none"},
      {"admin acting as a user in the root", &acting, root, true, "acting"},
      {"unknown caller in the root", &unknown, root, true, "unknown"},
      {"unknown caller in a child", &unknown, child, false, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kind(propagate_component_auth(*c.identity, c.component, c.called_in_root)),
              c.expected)
        << c.what;
  }
  // The identity handed on is the caller's own, attributes included.
  auto kept = propagate_component_auth(user, root, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<Identity::User>(kept->variant()).user.attributes->token_identifier.as_str(),
            std::get<Identity::User>(user.variant()).user.attributes->token_identifier.as_str());
}

}  // namespace component_auth_test
}  // namespace
}  // namespace quorva::model::components
