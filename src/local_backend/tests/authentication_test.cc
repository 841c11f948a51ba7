// Request authentication: the credential forms of the request head and their refusals, the
// identities a real application resolves them to, and the admin-key check of request bodies.
#include "local_backend/authentication.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/tests/application_fixture.h"
#include "authentication/authorization_header.h"
#include "base/log/log.h"
#include "common/http/http_response_error.h"
#include "errors/testing.h"
#include "local_backend/admin.h"
#include "runtime/testing.h"
#include "value/base64.h"

namespace quorva::local_backend {
namespace {
namespace authentication_test {

using common::http::Request;
using common::identity::Identity;
using sync_types::AuthenticationToken;

Request request_with(std::vector<std::string> authorization, std::string target = "/api/x") {
  Request r;
  r.target = std::move(target);
  for (auto& value : authorization) r.headers.insert(common::http::Field::authorization, value);
  return r;
}

std::string b64(std::string_view text) {
  return value::base64::encode_standard(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// What a token came out as, in one comparable text: "admin <key>", "admin <key> as <user id>",
// "user <token>", "none".
std::string describe(const AuthenticationToken& token) {
  if (const auto* admin = std::get_if<AuthenticationToken::Admin>(&token.kind)) {
    std::string out = "admin <" + admin->key + ">";
    if (admin->acting_as) out += " as " + std::string(admin->acting_as->token_identifier.as_str());
    return out;
  }
  if (const auto* user = std::get_if<AuthenticationToken::User>(&token.kind)) {
    return "user <" + user->token + ">";
  }
  return "none";
}

// The token's description, or "refused <status> <tag>: <message>".
std::string outcome(const Request& request) {
  try {
    return describe(ExtractAuthenticationToken::extract(request).token);
  } catch (const errors::Error& e) {
    common::http::HttpResponseError answer{errors::Error(e)};
    return "refused " + std::to_string(answer.status()) + " " + answer.tag() + ": " +
           answer.message();
  }
}

const std::string kUser = R"({"tokenIdentifier":"https://issuer.quorva.test|user-9"})";

TEST(CredentialExtraction, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> authorization;
    std::string target;
    std::string expected;
  };
  const std::string malformed = "refused 400 HeaderParseFailure: Malformed Authorization header.";
  const std::vector<Case> cases = {
      // The admin scheme word in any case; the rest is the key, possibly empty.
      {{"Quorva app|key"}, "/", "admin <app|key>"},
      {{"quorva app|key"}, "/", "admin <app|key>"},
      {{"QUORVA app|key"}, "/", "admin <app|key>"},
      {{"qUoRvA app|key"}, "/", "admin <app|key>"},
      {{"Quorva  app|key"}, "/", "admin < app|key>"},
      // The deployment-type prefix goes; its colon is not the acting-user separator.
      {{"Quorva prod:app-1|key"}, "/", "admin <app-1|key>"},
      {{"Quorva prod:app-1|key:" + b64(kUser)},
       "/",
       "admin <app-1|key> as https://issuer.quorva.test|user-9"},
      {{"Quorva app|key:" + b64(kUser)},
       "/",
       "admin <app|key> as https://issuer.quorva.test|user-9"},
      // Padding may be left off.
      {{"Quorva app|key:" + b64(kUser).substr(0, b64(kUser).find('='))},
       "/",
       "admin <app|key> as https://issuer.quorva.test|user-9"},
      // Acting-user parts that are not base64, not JSON, not user attributes.
      {{"Quorva app|key:"}, "/", malformed},
      {{"Quorva app|key:" + b64(kUser) + ":x"}, "/", malformed},
      {{"Quorva app|key:%%%"}, "/", malformed},
      {{"Quorva app|key:" + b64("not json")}, "/", malformed},
      {{"Quorva app|key:" + b64("[1]")}, "/", malformed},
      {{"Quorva app|key:" + b64("{}")}, "/", malformed},
      // Bearer tokens, trimmed, in any case.
      {{"bearer abc.def"}, "/", "user <abc.def>"},
      {{"BEARER abc.def"}, "/", "user <abc.def>"},
      {{"Bearer   abc.def  "}, "/", "user <abc.def>"},
      {{"Bearer \t x"}, "/", "user <x>"},
      {{"Bearer\tabc"}, "/", "refused 400 InvalidAdminKey: Invalid admin key"},
      // Too short for either scheme word, or neither. Header values arrive without surrounding
      // white space (the HTTP parser drops it), so a scheme word with nothing after it is a
      // 6-byte value.
      {{"Quorva "}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      {{"Bearer    "}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      {{"bearer"}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      {{""}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      {{"bearer\t"}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      {{"bearer\tx"}, "/", "refused 400 InvalidAdminKey: Invalid admin key"},
      {{"Basic cXVvcnZhOnF1b3J2YQ=="}, "/", "refused 400 InvalidAdminKey: Invalid admin key"},
      {{"Quorva"}, "/", "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      // Bytes that are not header text.
      {{"Quorva app|k\xc3\xa9y"},
       "/",
       "refused 400 HeaderParseFailure: Failed to parse header Authorization"},
      {{"Quorva app|k\x7fy"},
       "/",
       "refused 400 HeaderParseFailure: Failed to parse header Authorization"},
      {{"bearer a\nb"},
       "/",
       "refused 400 HeaderParseFailure: Failed to parse header Authorization"},
      // Only the first header counts.
      {{"bearer first", "Quorva second"}, "/", "user <first>"},
      {{"bad", "bearer second"},
       "/",
       "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      // With a header, the query is not read, also when the header is refused.
      {{"bearer tok"}, "/?adminKey=q", "user <tok>"},
      {{"bad"},
       "/?adminKey=q&adminKey=r",
       "refused 400 InvalidHeaderFailure: Invalid authentication header"},
      // Without one, the query's adminKey.
      {{}, "/api/x?adminKey=app%7Ckey%2B1", "admin <app|key+1>"},
      {{}, "/api/x?a=1&adminKey=", "admin <>"},
      {{}, "/api/x?adminKey", "admin <>"},
      {{}, "/api/x?admin_key=k&adminkey=k", "none"},
      {{}, "/api/x", "none"},
      {{},
       "/api/x?adminKey=a&adminKey=b",
       "refused 400 BadQueryArgs: Failed to deserialize query string: duplicate field `adminKey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.authorization.empty() ? "(no header)" : c.authorization[0]));
    EXPECT_EQ(outcome(request_with(c.authorization, c.target)), c.expected);
  }
}

TEST(CredentialExtraction, WhatTheServerHandsOnReadsBack) {
  sync_types::UserIdentityAttributes user(sync_types::UserIdentifier("issuer|u-1"));
  user.email = "u@quorva.test";
  user.custom_claims.emplace("team", R"({"id":7})");
  const AuthenticationToken written{AuthenticationToken::Admin{"app|key", user}};
  const auto header = authentication::token_to_authorization_header(written);
  ASSERT_TRUE(header.has_value());
  const AuthenticationToken read =
      ExtractAuthenticationToken::extract(request_with({*header})).token;
  const auto* admin = std::get_if<AuthenticationToken::Admin>(&read.kind);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->key, "app|key");
  ASSERT_TRUE(admin->acting_as.has_value());
  EXPECT_EQ(*admin->acting_as, user);
}

TEST(CredentialExtraction, ExtractAdminKeyRefusesOtherSchemesAsAnInternalError) {
  for (const std::string_view value : {"bearer x", "Quorv", ""}) {
    const auto caught = errors::testing::catch_error([&] { (void)extract_admin_key(value); });
    EXPECT_EQ(caught.message, "Called extract_admin_key with a non-admin authorization header.");
    EXPECT_FALSE(caught.tag.has_value());
  }
}

// The answer and every log line of a refused header name the header, never its value: the value
// is a credential.
TEST(CredentialExtraction, RefusedHeaderValuesStayOutOfLogsAndAnswers) {
  const std::string secret = "s3cr3t-admin-key";
  for (const std::string& value :
       {"Quorva app|" + secret + "\xff", "Quorva app|" + secret + ":" + b64("{\"x\":1}"),
        "Basic " + secret}) {
    log::CapturedLogs logs;
    std::optional<common::http::Response> answer;
    try {
      (void)ExtractAuthenticationToken::extract(request_with({value}));
    } catch (errors::Error& e) {
      answer = common::http::error_response(std::move(e));
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status_code(), 400);
    EXPECT_EQ(answer->body.find(secret), std::string::npos) << answer->body;
    // The refusal was logged, by name.
    EXPECT_TRUE(logs.contains("Authorization") || logs.contains("Invalid admin key"));
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret), std::string::npos);
  }
  common::http::Response answer;
  try {
    (void)ExtractAuthenticationToken::extract(request_with({"Quorva app|\x01key"}));
  } catch (errors::Error& e) {
    answer = common::http::error_response(std::move(e));
  }
  EXPECT_EQ(answer.body,
            R"({"code":"HeaderParseFailure","message":"Failed to parse header Authorization"})");
}

// ---- identities, through a real application

using application::testing::ApplicationFixture;
using model::testing::Driver;

class IdentityTest : public ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    app_.emplace(run(application::Application::create(inputs(storages()))));
  }
  void TearDown() override {
    if (app_) {
      try {
        run(app_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    app_.reset();
    ApplicationFixture::TearDown();
  }

  // The identity's kind ("instance admin", "system", "acting user", "unknown", "user"), or
  // "refused <status> <tag>".
  std::string identity_of(std::vector<std::string> authorization, std::string target = "/") {
    const Request request = request_with(std::move(authorization), std::move(target));
    try {
      const Identity id = run(ExtractIdentity::extract(request, *app_)).identity;
      return std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Identity::InstanceAdmin>) return "instance admin";
            if constexpr (std::is_same_v<T, Identity::System>) return "system";
            if constexpr (std::is_same_v<T, Identity::ActingUser>) return "acting user";
            if constexpr (std::is_same_v<T, Identity::Unknown>) {
              return v.error ? "unknown with an error" : "unknown";
            }
            return "user";
          },
          id.variant());
    } catch (const errors::Error& e) {
      common::http::HttpResponseError answer{errors::Error(e)};
      return "refused " + std::to_string(answer.status()) + " " + answer.tag();
    }
  }

  std::optional<application::Application> app_;
};

TEST_P(IdentityTest, CredentialsResolveThroughTheApplication) {
  const auto now = od_->rt->system_time();
  const std::string admin = broker_.issue_admin_key(common::identity::MemberId{3}, now);
  const std::string system = broker_.issue_key(std::nullopt, false, now);
  const std::string other_instance = keybroker::KeyBroker("other", keybroker::Secret({}))
                                         .issue_admin_key(common::identity::MemberId{3}, now);
  struct Case {
    std::vector<std::string> authorization;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "/", "unknown"},
      {{}, "/?other=1", "unknown"},
      {{"Quorva " + admin}, "/", "instance admin"},
      {{"quorva " + system}, "/", "system"},
      {{}, "/?adminKey=" + admin, "instance admin"},
      {{"Quorva " + admin + ":" + b64(kUser)}, "/", "acting user"},
      // An acting-user part needs an instance admin's key: the client sees the internal error.
      {{"Quorva " + system + ":" + b64(kUser)}, "/", "refused 500 InternalServerError"},
      {{}, "/?adminKey=", "refused 401 BadAdminKey"},
      {{"Quorva " + other_instance}, "/", "refused 401 BadAdminKey"},
      {{"Quorva not-a-key"}, "/", "refused 401 BadAdminKey"},
      // The header is refused before the application looks at anything.
      {{"Quorva"}, "/", "refused 400 InvalidHeaderFailure"},
      {{}, "/?adminKey=" + admin + "&adminKey=x", "refused 400 BadQueryArgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.authorization.empty() ? "(no header)" : c.authorization[0]));
    EXPECT_EQ(identity_of(c.authorization, c.target), c.expected);
  }
  // A user token is validated against the deployment's providers, of which there are none.
  EXPECT_TRUE(identity_of({"Bearer not.a.jwt"}).starts_with("refused 4"))
      << identity_of({"Bearer not.a.jwt"});
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IdentityTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

// ---- the admin key of a request body

class CountingRefusal final : public authentication::AccessTokenAuth {
 public:
  explicit CountingRefusal(errors::ErrorMetadata refusal) : refusal_(std::move(refusal)) {}
  runtime::Future<Identity> is_authorized(std::string) override {
    throw errors::into_error(refusal_);
    co_return Identity::unknown();
  }

 private:
  errors::ErrorMetadata refusal_;
};

TEST(MustBeAdminFromKey, KeysAndRefusals) {
  auto rt = runtime::TestRuntime::make();
  keybroker::KeyBroker broker("app", keybroker::Secret({}));
  const std::string admin =
      broker.issue_admin_key(common::identity::MemberId{1}, rt->system_time());
  const std::string system = broker.issue_key(std::nullopt, false, rt->system_time());

  const authentication::ApplicationAuth plain(
      rt, broker, std::make_shared<authentication::NullAccessTokenAuth>());
  EXPECT_TRUE(std::holds_alternative<Identity::InstanceAdmin>(
      rt->block_on(must_be_admin_from_key(plain, "app", admin)).variant()));
  EXPECT_TRUE(std::holds_alternative<Identity::System>(
      rt->block_on(must_be_admin_from_key(plain, "app", system)).variant()));

  auto refusal = [&](const authentication::ApplicationAuth& auth, std::string key) {
    return errors::testing::catch_error(
        [&] { (void)rt->block_on(must_be_admin_from_key(auth, "app", key)); });
  };
  // Unrecognised keys keep their own refusal.
  for (const std::string& key : {std::string("nope"), std::string(""), admin + "x"}) {
    const auto caught = refusal(plain, key);
    EXPECT_EQ(caught.tag, "BadAdminKey");
    EXPECT_EQ(caught.message, "The provided admin key was invalid for this instance");
  }
  // A Forbidden refusal names the deployment.
  const authentication::ApplicationAuth forbidding(
      rt, broker,
      std::make_shared<CountingRefusal>(errors::ErrorMetadata::forbidden("NoAccess", "no")));
  const auto caught = refusal(forbidding, "token");
  EXPECT_EQ(caught.tag, "BadDeployKey");
  EXPECT_EQ(caught.message,
            "The provided deploy key was invalid for deployment 'app'. Double check that the "
            "environment this key was generated for matches the desired deployment.");
}

}  // namespace authentication_test
}  // namespace
}  // namespace quorva::local_backend
