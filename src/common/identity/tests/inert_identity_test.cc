#include "common/identity/inert_identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::common::identity {
namespace {
namespace inert_identity_test {

using I = InertIdentity;

std::string parse_error(std::string_view text) {
  try {
    I::parse(text);
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.find<errors::ErrorMetadata>(), nullptr) << text;
    return e.chain();
  }
  return "<parsed>";
}

TEST(InertIdentity, ParseAndDisplay) {
  struct Case {
    std::string_view text;
    I expected;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"unknown", I::Unknown{}, "unknown"},
      {"system", I::System{}, "system"},
      {"admin:foo", I::InstanceAdmin{"foo"}, "admin:foo"},
      {"admin:foo:bar", I::InstanceAdmin{"foo:bar"}, "admin:foo:bar"},
      {"admin:", I::InstanceAdmin{""}, "admin:"},
      {"user:https://issuer|sub:x", I::User{"https://issuer|sub:x"}, "user:https://issuer|sub:x"},
      {"member_acting_as_user:7:u1", I::MemberActingUser{MemberId{7}, "u1"},
       "member_acting_as_user:7:u1"},
      {"impersonated_user:7:u1", I::MemberActingUser{MemberId{7}, "u1"},
       "member_acting_as_user:7:u1"},
      {"team_acting_as_user:+12:a:b", I::TeamActingUser{TeamId{12}, "a:b"},
       "team_acting_as_user:12:a:b"},
      {"team_acting_as_user:18446744073709551615:", I::TeamActingUser{TeamId{UINT64_MAX}, ""},
       "team_acting_as_user:18446744073709551615:"},
  };
  for (const Case& c : cases) {
    I parsed = I::parse(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text;
    EXPECT_EQ(parsed.to_string(), c.shown) << c.text;
    // Display then parse gives the value back.
    EXPECT_EQ(I::parse(parsed.to_string()), parsed) << c.text;
  }
}

TEST(InertIdentity, ParseFailures) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"admin", "Missing instance in identity string admin"},
      {"System", "Missing instance in identity string System"},
      {"", "Missing instance in identity string "},
      {"robot:x", "Unrecognized identity type robot:x"},
      {"Admin:x", "Unrecognized identity type Admin:x"},
      {"team_acting_as_user:12", "Missing instance in identity string team_acting_as_user:12"},
      {"team_acting_as_user:-1:u1", "invalid digit found in string"},
      {"member_acting_as_user::u1", "cannot parse integer from empty string"},
      {"member_acting_as_user:+:u1", "invalid digit found in string"},
      {"member_acting_as_user: 1:u1", "invalid digit found in string"},
      {"member_acting_as_user:18446744073709551616:u1", "number too large to fit in target type"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

sync_types::SharedUserIdentityAttributes attrs(std::string token) {
  return std::make_shared<const sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier(std::move(token)));
}

AdminIdentity admin(AdminIdentityPrincipal principal) {
  return AdminIdentity{"happy-otter-123", principal, {"Read", "Write"}};
}

TEST(InertIdentity, FromIdentityKeepsNoSecrets) {
  using P = AdminIdentityPrincipal;
  EXPECT_EQ(
      I::from_identity(Identity(Identity::InstanceAdmin{admin(P{P::Team{TeamId{3}}})})).to_string(),
      "admin:happy-otter-123");
  EXPECT_EQ(I::from_identity(Identity::system()).to_string(), "system");
  EXPECT_EQ(I::from_identity(Identity(Identity::User{UserIdentity{attrs("iss|sub")}})).to_string(),
            "user:iss|sub");
  EXPECT_EQ(I::from_identity(
                Identity(Identity::ActingUser{admin(P{P::Member{MemberId{7}}}), attrs("a|b")}))
                .to_string(),
            "member_acting_as_user:7:a|b");
  EXPECT_EQ(
      I::from_identity(Identity(Identity::ActingUser{admin(P{P::Team{TeamId{9}}}), attrs("a|b")}))
          .to_string(),
      "team_acting_as_user:9:a|b");
  // The error of an unknown identity is not kept.
  EXPECT_EQ(I::from_identity(Identity::unknown(errors::ErrorMetadata::unauthenticated(
                                 "BadToken", std::string("token eyJhbGci... expired"))))
                .to_string(),
            "unknown");
}

}  // namespace inert_identity_test
}  // namespace
}  // namespace quorva::common::identity
