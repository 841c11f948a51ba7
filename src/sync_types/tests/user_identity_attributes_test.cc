#include "sync_types/user_identity_attributes.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.h"
#include "base/error/testing.h"

namespace quorva::sync_types {
namespace {
namespace user_identity_attributes_test {

using errors::testing::error_text;

UserIdentityAttributes read(const char* text) {
  return UserIdentityAttributes::from_json(json::parse(text));
}
std::string round_trip(const char* text) { return json::to_string(read(text).to_json()); }

TEST(UserIdentityAttributes, RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"tokenIdentifier":"t"})", R"({"tokenIdentifier":"t"})"},
      {R"({"subject":"s","issuer":"https://i"})",
       R"({"tokenIdentifier":"https://i|s","issuer":"https://i","subject":"s"})"},
      // Null members vanish; standard keys come first, in their fixed order; claims by name.
      {R"({"b":1,"email":null,"emailVerified":true,"a":{"y":[1.5,2],"x":"q"},)"
       R"("phoneNumberVerified":false,"name":"N","tokenIdentifier":"t"})",
       R"({"tokenIdentifier":"t","name":"N","emailVerified":true,"phoneNumberVerified":false,)"
       R"("a":{"y":[1.5,2],"x":"q"},"b":1})"},
      {R"({"tokenIdentifier":"t","roles":["admin"],"n":1.5,"i":2})",
       R"({"tokenIdentifier":"t","i":2,"n":1.5,"roles":["admin"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;

  // Every standard key, written back in the table's order.
  const char* all =
      R"({"tokenIdentifier":"t","issuer":"i","subject":"s","name":"n","givenName":"g",)"
      R"("familyName":"f","nickname":"k","preferredUsername":"p","profileUrl":"pu",)"
      R"("pictureUrl":"pi","websiteUrl":"w","email":"e","emailVerified":true,"gender":"x",)"
      R"("birthday":"b","timezone":"tz","language":"l","phoneNumber":"pn",)"
      R"("phoneNumberVerified":false,"address":"a","updatedAt":"u"})";
  auto attrs = read(all);
  EXPECT_EQ(attrs.preferred_username, "p");
  EXPECT_EQ(attrs.phone_number_verified, false);
  EXPECT_TRUE(attrs.custom_claims.empty());
  EXPECT_EQ(json::to_string(attrs.to_json()), all);
  EXPECT_EQ(read(json::to_string(attrs.to_json()).c_str()), attrs);
}

TEST(UserIdentityAttributes, ReadErrors) {
  const std::string either = "Either \"tokenIdentifier\" or \"issuer\" and \"subject\" must be set";
  struct Case {
    const char* in;
    std::string message;
  };
  const Case cases[] = {
      {R"({"issuer":"i"})", either},
      {R"({"tokenIdentifier":null,"issuer":"i"})", either},
      {R"({"tokenIdentifier":"t","email":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tokenIdentifier":"t","emailVerified":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"tokenIdentifier":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid type: sequence, expected struct UserIdentityAttributesJson"},
      {"\"x\"", "invalid type: string \"x\", expected struct UserIdentityAttributesJson"},
      {"null", "invalid type: unit value, expected struct UserIdentityAttributesJson"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { read(c.in); }), c.message) << c.in;
  EXPECT_FALSE(read(R"({"tokenIdentifier":"t","email":null})").email.has_value());
}

TEST(UserIdentityAttributes, CustomClaimsCannotSpoofStandardKeys) {
  UserIdentityAttributes attrs(UserIdentifier("real|user"));
  attrs.email = "real@example.com";
  attrs.custom_claims["tokenIdentifier"] = R"("admin|root")";
  attrs.custom_claims["email"] = R"("boss@example.com")";
  attrs.custom_claims["emailVerified"] = "true";
  attrs.custom_claims["team"] = R"("blue")";
  EXPECT_EQ(json::to_string(attrs.to_json()),
            R"({"tokenIdentifier":"real|user","email":"real@example.com","team":"blue"})");
  EXPECT_TRUE(is_standard_identity_key("updatedAt"));
  EXPECT_FALSE(is_standard_identity_key("team"));
}

TEST(UserIdentityAttributes, InvalidClaimTextFailsTheWholeWrite) {
  UserIdentityAttributes attrs;
  attrs.custom_claims["bad"] = "{";
  EXPECT_THROW(attrs.to_json(), errors::Error);
}

TEST(UserIdentityAttributes, TestIdentityAndHeapSize) {
  UserIdentityAttributes test_identity;
  EXPECT_EQ(test_identity.token_identifier.as_str(), "quorva|fake_user");
  EXPECT_FALSE(test_identity.issuer.has_value());
  EXPECT_EQ(json::to_string(test_identity.to_json()), R"({"tokenIdentifier":"quorva|fake_user"})");
  uint64_t base = test_identity.heap_size();
  EXPECT_EQ(base, test_identity.token_identifier.as_str().capacity());
  test_identity.custom_claims["role"] = R"("a very long claim value that lives on the heap")";
  test_identity.email_verified = true;
  EXPECT_EQ(test_identity.heap_size(), base);
  test_identity.email = std::string(40, 'e');
  EXPECT_EQ(test_identity.heap_size(), base + test_identity.email->capacity());
}

TEST(UserIdentifierAndSessionId, Forms) {
  EXPECT_EQ(UserIdentifier::construct("iss", "sub").as_str(), "iss|sub");
  EXPECT_EQ(UserIdentifier("a\"b").debug_string(), "UserIdentifier(\"a\\\"b\")");
  EXPECT_EQ(json::to_string(UserIdentifier("x").to_json()), "\"x\"");

  const std::string hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto id = SessionId::from_str(text);
    EXPECT_EQ(id.to_string(), hyphenated) << text;
    EXPECT_EQ(id.debug_string(), "SessionId(" + hyphenated + ")");
  }
  for (const char* bad :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "{67e5504410b1426f9247bb680e5fe0c8",
        "67e55044_10b1_426f_9247_bb680e5fe0c8", "g7e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_THROW(SessionId::from_str(bad), errors::Error) << bad;
  }
}

}  // namespace user_identity_attributes_test
}  // namespace
}  // namespace quorva::sync_types
