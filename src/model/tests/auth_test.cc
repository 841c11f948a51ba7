// `_auth`: the provider rows in both directions, the provider diff, and the model (put keeps the
// rows of providers that stay, collapses repeats, deletes the rest; identity refusals).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and the empty error of an unknown identity (-O1 with the sanitizers).
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/auth/signature_algorithm.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "model/auth/auth.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace auth_test {

using auth::AuthDiff;
using auth::AuthInfoModel;
using auth::AuthInfoPersisted;
using auth::AuthTable;
using common::auth::AuthInfo;
using common::auth::IssuerUrl;
using common::auth::SignatureAlgorithm;

IssuerUrl issuer(std::string text) { return IssuerUrl(text, *url::Url::parse(text)); }

AuthInfo oidc(std::string app, std::string domain) { return AuthInfo(AuthInfo::Oidc{std::move(app), issuer(std::move(domain))}); }
AuthInfo jwt(std::optional<std::string> app, std::string iss, SignatureAlgorithm alg = SignatureAlgorithm::RS256) {
  return AuthInfo(AuthInfo::CustomJwt{std::move(app), issuer(std::move(iss)), "https://keys.example/jwks", alg});
}

value::QuorvaObject oidc_row(std::string app, std::string domain) {
  return obj({{"applicationID", str(std::move(app))}, {"domain", str(std::move(domain))}});
}
value::QuorvaObject jwt_row(value::QuorvaValue app, std::string algorithm) {
  return obj({{"type", str("customJwt")}, {"applicationID", std::move(app)}, {"issuer", str("https://id.example")},
              {"jwks", str("https://keys.example/jwks")}, {"algorithm", str(std::move(algorithm))}});
}

struct Read {
  std::optional<AuthInfo> info;
  std::string error;
  std::optional<std::string> tag;
};
Read read(value::QuorvaObject o) {
  Read r;
  try {
    r.info = AuthInfoPersisted::from_object(std::move(o)).info;
  } catch (const errors::Error& e) {
    r.error = e.display();
    r.tag = tag_of(e);
  }
  return r;
}

TEST(AuthRowTest, BothKindsInBothDirections) {
  // Written back byte for byte, no "type" for OpenID Connect, the algorithm as JSON text.
  EXPECT_EQ(AuthInfoPersisted{oidc("app", "https://login.example")}.to_object(),
            oidc_row("app", "https://login.example"));
  EXPECT_EQ(AuthInfoPersisted{jwt(std::nullopt, "https://id.example")}.to_object(),
            jwt_row(value::QuorvaValue::null(), "\"RS256\""));

  struct Case {
    const char* name;
    value::QuorvaObject row;
    std::optional<AuthInfo> info;
    std::string error;
    std::optional<std::string> tag;
  };
  std::vector<Case> cases = {
      {"oidc without type", oidc_row("app", "https://login.example"), oidc("app", "https://login.example"), "", {}},
      {"oidc with type", with_changes(oidc_row("app", "https://login.example/"), {{"type", str("oidc")}}),
       oidc("app", "https://login.example/"), "", {}},
      {"extra field", with_changes(oidc_row("app", "https://a.example"), {{"x", i64(1)}}), oidc("app", "https://a.example"), "", {}},
      {"type in another case", with_changes(oidc_row("app", "https://a.example"), {{"type", str("OIDC")}}), std::nullopt,
       "Missing or invalid type field for AuthInfo: Some(String(\"OIDC\"))", {}},
      {"type not a string", with_changes(oidc_row("app", "https://a.example"), {{"type", i64(1)}}), std::nullopt,
       "Missing or invalid type field for AuthInfo: Some(Int64(1))", {}},
      {"oidc without applicationID", obj({{"domain", str("https://a.example")}}), std::nullopt,
       "Missing or invalid applicationID field for AuthInfo", {}},
      {"oidc without domain", obj({{"applicationID", str("app")}}), std::nullopt,
       "Missing or invalid domain field for AuthInfo", {}},
      {"jwt with null applicationID", jwt_row(value::QuorvaValue::null(), "\"RS256\""),
       jwt(std::nullopt, "https://id.example"), "", {}},
      {"jwt with applicationID", jwt_row(str("app"), "\"ES256\""), jwt("app", "https://id.example", SignatureAlgorithm::ES256), "", {}},
      {"jwt with numeric applicationID", jwt_row(i64(3), "\"RS256\""), std::nullopt,
       "Invalid applicationID field for AuthInfo: Some(Int64(3))", {}},
      {"bare algorithm", jwt_row(str("app"), "RS256"), std::nullopt, "", "InvalidSignatureAlgorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = read(c.row);
    EXPECT_EQ(r.info, c.info);
    if (c.tag) {
      EXPECT_EQ(r.tag, c.tag);
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
  // A missing applicationID of a custom JWT provider is none, written back as null.
  value::FieldMap m = jwt_row(str("x"), "\"RS256\"").into_map();
  m.erase(value::FieldName::from_str("applicationID"));
  Read missing = read(value::QuorvaObject::try_from(std::move(m)));
  ASSERT_TRUE(missing.info);
  EXPECT_EQ(AuthInfoPersisted{*missing.info}.to_object(), jwt_row(value::QuorvaValue::null(), "\"RS256\""));
  EXPECT_NE(read(oidc_row("app", "not a url")).error, "");
}

TEST(AuthDiffTest, EntriesAreTheJsonOfTheRows) {
  AuthDiff diff = AuthDiff::make({oidc("app", "https://login.example"), jwt("app", "https://id.example")},
                                 {oidc("old", "https://old.example")});
  ASSERT_EQ(diff.added.size(), 2u);
  EXPECT_EQ(diff.added[0], R"({"applicationID":"app","domain":"https://login.example"})");
  EXPECT_EQ(diff.added[1],
            R"({"algorithm":"\"RS256\"","applicationID":"app","issuer":"https://id.example","jwks":"https://keys.example/jwks","type":"customJwt"})");
  EXPECT_EQ(diff.removed, std::vector<std::string>{R"({"applicationID":"old","domain":"https://old.example"})"});
  EXPECT_EQ(AuthDiff::from_object(diff.to_object()), diff);
  EXPECT_EQ(AuthDiff{}.to_json(), R"({"added":[],"removed":[]})");
}

class AuthModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<AuthTable>();
  }
  AuthDiff put(std::vector<AuthInfo> providers, bool* wrote = nullptr) {
    database::Transaction tx = begin();
    AuthDiff diff = run(AuthInfoModel(tx).put(std::move(providers)));
    if (wrote) *wrote = !tx.writes().is_empty();
    commit(std::move(tx));
    return diff;
  }
  std::vector<common::document::ParsedDocument<AuthInfo>> get() {
    database::Transaction tx = begin();
    return run(AuthInfoModel(tx).get());
  }
};

TEST_F(AuthModelTest, PutKeepsTheRowsOfProvidersThatStay) {
  AuthDiff first = put({jwt("b", "https://id.example"), oidc("a", "https://login.example"), oidc("a", "https://login.example")});
  EXPECT_EQ(first.added.size(), 2u);  // the repeat collapsed
  EXPECT_TRUE(first.removed.empty());
  auto before = get();
  ASSERT_EQ(before.size(), 2u);

  bool wrote = true;
  AuthDiff same = put({oidc("a", "https://login.example"), jwt("b", "https://id.example")}, &wrote);
  EXPECT_TRUE(same.added.empty());
  EXPECT_TRUE(same.removed.empty());
  EXPECT_FALSE(wrote);
  auto after = get();
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].id(), before[i].id());
    EXPECT_EQ(after[i].creation_time(), before[i].creation_time());
  }

  // One stays (same id), one goes, one comes.
  value::ResolvedDocumentId kept_id = before[0].value() == oidc("a", "https://login.example") ? before[0].id() : before[1].id();
  AuthDiff changed = put({oidc("a", "https://login.example"), oidc("c", "https://new.example")});
  EXPECT_EQ(changed.added, std::vector<std::string>{R"({"applicationID":"c","domain":"https://new.example"})"});
  ASSERT_EQ(changed.removed.size(), 1u);
  EXPECT_NE(changed.removed[0].find("customJwt"), std::string::npos);
  auto now = get();
  ASSERT_EQ(now.size(), 2u);
  bool kept = false;
  for (const auto& row : now) kept = kept || (row.id() == kept_id && row.value() == oidc("a", "https://login.example"));
  EXPECT_TRUE(kept);

  AuthDiff emptied = put({});
  EXPECT_EQ(emptied.removed.size(), 2u);
  EXPECT_TRUE(get().empty());
}

TEST_F(AuthModelTest, OnlyTheAdminAndTheSystemMayReadOrChange) {
  put({oidc("a", "https://login.example")});
  database::Transaction tx = begin(common::identity::Identity::unknown());
  errors::Error p = run_error(AuthInfoModel(tx).put({}));
  EXPECT_EQ(tag_of(p), "SystemIdentityRequired");
  EXPECT_EQ(p.display(), "Operation put_auth_config not permitted");
  errors::Error g = run_error(AuthInfoModel(tx).get());
  EXPECT_EQ(g.display(), "Operation get_auth_config not permitted");
  EXPECT_EQ(get().size(), 1u);
}

TEST_F(AuthModelTest, ARowThatDoesNotReadNamesItsDocument) {
  insert_committed<AuthTable>(obj({{"applicationID", str("a")}}));
  database::Transaction tx = begin();
  errors::Error e = run_error(AuthInfoModel(tx).get());
  EXPECT_EQ(e.display().rfind("Failed to parse document id: ", 0), 0u);
  EXPECT_NE(e.chain().find("Missing or invalid domain field for AuthInfo"), std::string::npos);
}

}  // namespace auth_test
}  // namespace
}  // namespace quorva::model::testing
