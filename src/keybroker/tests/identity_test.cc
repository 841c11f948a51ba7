// What is derived from an identity: expiry and revalidation with the default delays, the metric
// tag, the audit-log actor, instance name and client id, and the credential passed on.
#include "keybroker/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/identity/identity_cache_key.h"
#include "errors/testing.h"

namespace quorva::keybroker {
namespace {
namespace identity_test {

namespace id = common::identity;
using id::Identity;
using P = id::AdminIdentityPrincipal;
using namespace std::chrono_literals;

const WallTime kCreated = WallTime(std::chrono::seconds(1'800'000'000));

id::AdminIdentity admin(P principal, std::optional<uint64_t> token_id = std::nullopt) {
  id::AdminIdentity a{"app", std::move(principal), {}};
  a.token_id = token_id;
  a.key = id::AdminKey("app|0011");
  a.app_client_id = token_id ? std::optional<std::string>("client") : std::nullopt;
  a.created = kCreated;
  return a;
}

sync_types::SharedUserIdentityAttributes attributes() {
  return std::make_shared<sync_types::UserIdentityAttributes>();
}

TEST(IdentityTest, AdminExpiryAndRevalidationWithDefaultDelays) {
  const Identity member = Identity::InstanceAdmin{admin(P{P::Member{{1}}})};
  const Identity acting = Identity::ActingUser{admin(P{P::Team{{2}}}), attributes()};
  struct Case {
    std::chrono::nanoseconds age;
    bool expired;
    bool revalidate;
  };
  const Case cases[] = {
      {-5s, false, false},  // created in the future: fresh
      {60s, false, false}, {61s, false, true}, {2000s, false, true}, {2000s + 1ns, true, false},
  };
  for (const Identity* identity : {&member, &acting}) {
    for (const Case& c : cases) {
      const WallTime now = kCreated + std::chrono::duration_cast<WallTime::duration>(c.age);
      errors::testing::Caught caught = errors::testing::catch_error(
          [&] { EXPECT_EQ(check_valid(*identity, now), c.revalidate) << c.age.count(); });
      EXPECT_EQ(caught.thrown, c.expired) << c.age.count();
      const auto& a = *std::visit(
          [](const auto& v) -> const id::AdminIdentity* {
            if constexpr (requires { v.admin; }) return &v.admin;
            return nullptr;
          },
          identity->variant());
      if (c.expired) {
        EXPECT_EQ(caught.message, "AdminIdentityExpired");
        EXPECT_FALSE(caught.tag.has_value());
        EXPECT_THROW(allowed_ops(a, now), errors::Error);
        errors::testing::Caught op = errors::testing::catch_error(
            [&] { require_operation(*identity, DeploymentOp::ViewData, now); });
        EXPECT_EQ(op.message, "AdminIdentityExpired");
      } else {
        EXPECT_EQ(allowed_ops(a, now).size(), kDeploymentOpCount);
      }
    }
  }
  // Identities that are not admins never expire.
  const WallTime far = kCreated + std::chrono::hours(24 * 365);
  for (const Identity& other : {Identity::system(), Identity(Identity::Unknown{}),
                                Identity(Identity::User{id::UserIdentity{attributes()}})}) {
    EXPECT_FALSE(check_valid(other, far));
  }
  EXPECT_NO_THROW(require_operation(Identity::system(), DeploymentOp::Deploy, far));
}

TEST(IdentityTest, DerivedForms) {
  struct Case {
    const char* name;
    Identity identity;
    std::string_view tag;
    std::optional<std::string> instance;
    std::optional<std::string> client;
    std::optional<events::audit_log_lines::QuorvaActorVar> actor;
  };
  using Actor = events::audit_log_lines::QuorvaActorVar;
  const Case cases[] = {
      {"member admin", Identity::InstanceAdmin{admin(P{P::Member{{1}}})}, "instance_admin", "app",
       std::nullopt, Actor{Actor::Member{1}}},
      {"member token", Identity::InstanceAdmin{admin(P{P::Member{{1}}}, 7)}, "instance_admin",
       "app", "client", Actor{Actor::Token{1, 7, "client"}}},
      {"team token", Identity::InstanceAdmin{admin(P{P::Team{{3}}}, 8)}, "instance_admin", "app",
       "client", Actor{Actor::Token{std::nullopt, 8, "client"}}},
      {"team without token", Identity::InstanceAdmin{admin(P{P::Team{{3}}})}, "instance_admin",
       "app", std::nullopt, std::nullopt},
      {"member acting", Identity::ActingUser{admin(P{P::Member{{1}}}, 7), attributes()},
       "member_acting_user", std::nullopt, "client", Actor{Actor::Token{1, 7, "client"}}},
      {"team acting", Identity::ActingUser{admin(P{P::Team{{3}}}), attributes()},
       "team_acting_user", std::nullopt, std::nullopt, std::nullopt},
      {"system", Identity::system(), "system", std::nullopt, std::nullopt, std::nullopt},
      {"user", Identity::User{id::UserIdentity{attributes()}}, "user", std::nullopt, std::nullopt,
       std::nullopt},
      {"unknown", Identity(Identity::Unknown{}), "unknown", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_tag(c.identity), metrics::MetricLabel("identity", c.tag)) << c.name;
    EXPECT_EQ(instance_name(c.identity), c.instance) << c.name;
    EXPECT_EQ(app_client_id(c.identity), c.client) << c.name;
    EXPECT_EQ(quorva_actor_var(c.identity), c.actor) << c.name;
  }
}

TEST(IdentityTest, CredentialPassedOn) {
  using Token = sync_types::AuthenticationToken;
  const auto attrs = attributes();
  Token acting = authentication_token_from(Identity::ActingUser{admin(P{P::Member{{1}}}), attrs});
  const auto& a = std::get<Token::Admin>(acting.kind);
  EXPECT_EQ(a.key, "app|0011");
  ASSERT_TRUE(a.acting_as.has_value());
  EXPECT_EQ(a.acting_as->to_json(), attrs->to_json());

  Token plain = authentication_token_from(Identity::InstanceAdmin{admin(P{P::Member{{1}}})});
  EXPECT_FALSE(std::get<Token::Admin>(plain.kind).acting_as.has_value());

  id::UserIdentity user{attrs};
  user.raw_token = id::RawToken("eyJ.abc.def");
  EXPECT_EQ(std::get<Token::User>(authentication_token_from(Identity::User{user}).kind).token,
            "eyJ.abc.def");
  EXPECT_TRUE(
      std::holds_alternative<Token::None>(authentication_token_from(Identity::system()).kind));
  EXPECT_TRUE(std::holds_alternative<Token::None>(
      authentication_token_from(Identity(Identity::Unknown{})).kind));
}

TEST(IdentityTest, ActingUserSharesTheUsersCacheKey) {
  const auto attrs = attributes();
  EXPECT_EQ(Identity(Identity::ActingUser{admin(P{P::Member{{1}}}), attrs}).cache_key(),
            Identity(Identity::User{id::UserIdentity{attrs}}).cache_key());
  // Two full admins of one instance share, whoever they are.
  EXPECT_EQ(Identity(Identity::InstanceAdmin{admin(P{P::Member{{1}}})}).cache_key(),
            Identity(Identity::InstanceAdmin{admin(P{P::Team{{9}}}, 4)}).cache_key());
}

}  // namespace identity_test
}  // namespace
}  // namespace quorva::keybroker
