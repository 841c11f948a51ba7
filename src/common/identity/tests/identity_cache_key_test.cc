#include "common/identity/identity_cache_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/identity/identity.h"
#include "errors/error_metadata.h"

namespace quorva::common::identity {
namespace {
namespace identity_cache_key_test {

using K = IdentityCacheKey;
using P = AdminIdentityPrincipal;

std::shared_ptr<sync_types::UserIdentityAttributes> user(std::string token) {
  auto a = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier(std::move(token)));
  a->email = "a@example.com";
  a->custom_claims["role"] = "\"admin\"";
  return a;
}

TEST(IdentityCacheKey, FromIdentity) {
  AdminIdentity admin{"dep", P{P::Member{MemberId{1}}}, {"b", "a"}};
  K admin_key = Identity(Identity::InstanceAdmin{admin}).cache_key();
  EXPECT_EQ(admin_key, K(K::DeploymentAdmin{"dep", {"a", "b"}}));

  EXPECT_EQ(Identity::system().cache_key(), K(K::System{}));

  sync_types::SharedUserIdentityAttributes shared = user("i|s");
  K user_key = Identity(Identity::User{UserIdentity{shared}}).cache_key();
  // An admin acting as that user shares the user's entries, whoever the admin is.
  EXPECT_EQ(Identity(Identity::ActingUser{admin, user("i|s")}).cache_key(), user_key);

  EXPECT_EQ(Identity::unknown().cache_key(), K(K::Unknown{}));
  EXPECT_EQ(
      Identity::unknown(errors::ErrorMetadata::unauthenticated("T", "token expired")).cache_key(),
      K(K::Unknown{"token expired"}));
}

TEST(IdentityCacheKey, Equality) {
  auto a = user("i|s");
  auto b = user("i|s");
  ASSERT_NE(a, b);
  EXPECT_EQ(K(K::User{a}), K(K::User{b}));
  EXPECT_EQ(K(K::User{a}), K(K::User{a}));

  auto c = user("i|s");
  c->custom_claims["role"] = "\"guest\"";
  EXPECT_NE(K(K::User{a}), K(K::User{c}));
  auto d = user("i|s");
  d->email.reset();
  EXPECT_NE(K(K::User{a}), K(K::User{d}));

  EXPECT_NE(K(K::User{a}), K(K::DeploymentAdmin{"i|s", {}}));
  EXPECT_NE(K(K::DeploymentAdmin{"dep", {"a"}}), K(K::DeploymentAdmin{"dep", {"a", "b"}}));
  EXPECT_NE(K(K::DeploymentAdmin{"dep", {"a"}}), K(K::DeploymentAdmin{"dep2", {"a"}}));
  EXPECT_EQ(K(K::System{}), K(K::System{}));
  EXPECT_NE(K(K::System{}), K(K::Unknown{}));
  EXPECT_EQ(K(K::Unknown{}), K(K::Unknown{}));
  EXPECT_NE(K(K::Unknown{"x"}), K(K::Unknown{}));
  EXPECT_NE(K(K::Unknown{"x"}), K(K::Unknown{"y"}));
}

TEST(IdentityCacheKey, HeapSize) {
  std::string long_name(100, 'n');
  std::string long_op(50, 'o');
  K admin(K::DeploymentAdmin{long_name, {long_op, "x"}});
  const auto& held = std::get<K::DeploymentAdmin>(admin.variant());
  // Short texts live inside the string object and own no heap bytes.
  EXPECT_EQ(admin.heap_size(),
            held.deployment_name.capacity() + held.allowed_ops.begin()->capacity());
  EXPECT_EQ(K(K::System{}).heap_size(), 0u);
  EXPECT_EQ(K(K::Unknown{}).heap_size(), 0u);
  K unknown(K::Unknown{long_name});
  EXPECT_EQ(unknown.heap_size(), std::get<K::Unknown>(unknown.variant()).error->capacity());
  auto u = user(long_name);
  EXPECT_EQ(K(K::User{u}).heap_size(), u->heap_size());
  EXPECT_GT(u->heap_size(), 0u);
}

TEST(IdentityCacheKey, DebugForm) {
  EXPECT_EQ(K(K::DeploymentAdmin{"dep", {"b", "a"}}).debug_string(),
            R"(DeploymentAdmin { deployment_name: "dep", allowed_ops: {"a", "b"} })");
  EXPECT_EQ(K(K::System{}).debug_string(), "System");
  EXPECT_EQ(K(K::Unknown{}).debug_string(), "Unknown(None)");
  EXPECT_EQ(K(K::Unknown{"bad \"token\""}).debug_string(), R"(Unknown(Some("bad \"token\"")))");
  std::string user_debug = K(K::User{user("i|s")}).debug_string();
  EXPECT_TRUE(user_debug.starts_with(
      R"(User(UserIdentityAttributes { token_identifier: UserIdentifier("i|s"), issuer: None,)"))
      << user_debug;
  EXPECT_NE(user_debug.find(R"(email: Some("a@example.com"))"), std::string::npos) << user_debug;
  EXPECT_TRUE(user_debug.ends_with(R"(custom_claims: {"role": "\"admin\""} }))")) << user_debug;
}

}  // namespace identity_cache_key_test
}  // namespace
}  // namespace quorva::common::identity
