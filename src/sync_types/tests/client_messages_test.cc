#include "sync_types/client_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quorva::sync_types {
namespace {
namespace client_messages_test {

constexpr std::string_view kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";

ClientMessage read(std::string_view text) { return ClientMessage::try_from(json::parse(text)); }

// The text of the error that reading `text` fails with, or "<accepted>".
std::string refusal(std::string_view text) {
  try {
    read(text);
    return "<accepted>";
  } catch (const errors::Error& e) {
    return e.what();
  }
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
    return "<accepted>";
  } catch (const errors::Error& e) {
    return e.what();
  }
}

std::string connect_with(std::string_view extra) {
  return R"({"type":"Connect","sessionId":")" + std::string(kSession) + R"(","connectionCount":0)" +
         std::string(extra) + "}";
}

TEST(ClientMessages, RefusalsCarryTheExactTexts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string kinds = "one of `Connect`, `ModifyQuerySet`, `Mutation`, `Action`, `Authenticate`, `Event`";
  const Case cases[] = {
      // The envelope.
      {"[]", "invalid type: sequence, expected struct ClientMessageJson"},
      {"null", "invalid type: unit value, expected struct ClientMessageJson"},
      {connect_with(R"(,"modifications":5)"), "invalid type: integer `5`, expected a sequence"},
      {R"({"modifications":{},"type":"Event"})", "invalid type: map, expected a sequence"},
      {"{}", "missing field `type`"},
      {R"({"type":"mutation"})", "unknown variant `mutation`, expected " + kinds},
      {R"({"type":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      // Connect: keys in object order, then missing keys in table order, then conversions.
      {R"({"type":"Connect"})", "missing field `sessionId`"},
      {R"({"type":"Connect","connectionCount":1})", "missing field `sessionId`"},
      {R"({"type":"Connect","sessionId":"x"})", "missing field `connectionCount`"},
      {R"({"type":"Connect","connectionCount":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"Connect","connectionCount":"1","sessionId":5})", R"(invalid type: string "1", expected u32)"},
      {R"({"type":"Connect","sessionId":5,"connectionCount":"1"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"Connect","sessionId":"x","connectionCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"Connect","sessionId":"x","connectionCount":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"Connect","sessionId":"x","connectionCount":null})", "invalid type: unit value, expected u32"},
      {connect_with(R"(,"maxObservedTimestamp":0)"), "invalid type: integer `0`, expected a string"},
      {connect_with(R"(,"maxObservedTimestamp":"AAAAAAAAAIA=")"), "ts 9223372036854775808 too large"},
      {connect_with(R"(,"maxObservedTimestamp":"AAAAAAAAAAAAAAAA")"), "u64 must be 8 bytes"},
      {connect_with(R"(,"clientTs":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {connect_with(R"(,"clientTs":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {connect_with(R"(,"lastCloseReason":false)"), "invalid type: boolean `false`, expected a string"},
      // ModifyQuerySet and its modifications.
      {R"({"type":"ModifyQuerySet","baseVersion":0,"newVersion":1})", "ModifyQuerySet lacks modifications"},
      {R"({"type":"ModifyQuerySet","baseVersion":0,"newVersion":1,"modifications":null})",
       "ModifyQuerySet lacks modifications"},
      {R"({"type":"ModifyQuerySet","newVersion":1,"modifications":[]})", "missing field `baseVersion`"},
      {R"({"type":"ModifyQuerySet","baseVersion":0,"modifications":[]})", "missing field `newVersion`"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":"Remove","queryId":1},{"type":"Remove"}]})",
       "missing field `queryId`"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[5]})",
       "invalid type: integer `5`, expected struct QuerySetModificationJson"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{}]})", "missing field `type`"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":"add"}]})",
       "unknown variant `add`, expected `Add` or `Remove`"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":2}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":"Add","queryId":-3}]})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":"Add","udfPath":null}]})",
       "invalid type: unit value, expected a string"},
      // Mutation and Action.
      {R"({"type":"Mutation","requestId":1,"udfPath":"messages:send"})", "Mutation lacks args"},
      {R"({"type":"Mutation","requestId":1,"udfPath":"messages:send","args":null})", "Mutation lacks args"},
      {R"({"type":"Action","requestId":1,"udfPath":"messages:send"})", "Action lacks args"},
      {R"({"type":"Action","udfPath":"messages:send","args":[]})", "missing field `requestId`"},
      {R"({"type":"Action","requestId":1,"args":[]})", "missing field `udfPath`"},
      {R"({"type":"Mutation","requestId":1,"udfPath":"m:f","args":[],"componentPath":7})",
       "invalid type: integer `7`, expected a string"},
      // Authenticate: the message's own key first, then the token.
      {R"({"type":"Authenticate","tokenType":"nope"})", "missing field `baseVersion`"},
      {R"({"type":"Authenticate","tokenType":"nope","baseVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"Authenticate","baseVersion":0})", "missing field `tokenType`"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"admin"})",
       "unknown variant `admin`, expected one of `Admin`, `User`, `None`"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":[]})", "invalid type: sequence, expected variant identifier"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"User"})", "missing field `value`"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"Admin","value":null})",
       "invalid type: unit value, expected a string"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"Admin","value":"k","acting_as":null,"impersonating":{}})",
       "duplicate field `acting_as`"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"Admin","value":"k","acting_as":5})",
       "invalid type: integer `5`, expected struct UserIdentityAttributesJson"},
      {R"({"type":"Authenticate","baseVersion":0,"tokenType":"Admin","value":"k","impersonating":{"issuer":"i"}})",
       R"(Either "tokenIdentifier" or "issuer" and "subject" must be set)"},
      // Event.
      {R"({"type":"Event","eventType":"t"})", "missing field `event`"},
      {R"({"type":"Event","event":1})", "missing field `eventType`"},
      {R"({"type":"Event","eventType":5,"event":1})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.input), c.expected) << c.input;
}

TEST(ClientMessages, OtherReadersFailuresPassThroughUnchanged) {
  // A bad function path is reported before the missing arguments.
  EXPECT_EQ(refusal(R"({"type":"Mutation","requestId":1,"udfPath":"bad path.ts:f"})"),
            error_of([] { UdfPath::from_str("bad path.ts:f"); }));
  EXPECT_EQ(refusal(R"({"type":1,"baseVersion":0,"newVersion":1,"modifications":[{"type":"Add"}]})"),
            error_of([] { UdfPath::from_str(""); }));
  EXPECT_EQ(refusal(R"({"type":"Connect","sessionId":"67e55044","connectionCount":0})"),
            error_of([] { SessionId::from_str("67e55044"); }));
  EXPECT_EQ(refusal(connect_with(R"(,"maxObservedTimestamp":"@@@")")),
            error_of([] { string_to_u64("@@@"); }));
}

TEST(ClientMessages, ConnectDefaultsAndSessionIdForms) {
  auto minimal = std::get<ClientMessage::Connect>(read(connect_with("")).kind);
  EXPECT_EQ(minimal.session_id.to_string(), kSession);
  EXPECT_EQ(minimal.connection_count, 0u);
  EXPECT_EQ(minimal.last_close_reason, "unknown");
  EXPECT_FALSE(minimal.max_observed_timestamp.has_value());
  EXPECT_FALSE(minimal.client_ts.has_value());

  for (std::string_view id : {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                              "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto c = std::get<ClientMessage::Connect>(
        read(R"({"type":0,"connectionCount":4294967295,"sessionId":")" + std::string(id) + "\"}").kind);
    EXPECT_EQ(c.session_id, minimal.session_id) << id;
    EXPECT_EQ(c.connection_count, 4294967295u);
  }

  // "modifications" is checked on every kind but dropped where unused; unknown keys are ignored.
  auto full = std::get<ClientMessage::Connect>(
      read(connect_with(R"(,"lastCloseReason":"InitialConnect","maxObservedTimestamp":"AQAAAAAAAAA=",)"
                        R"("clientTs":-9223372036854775808,"modifications":[1,2],"args":{"x":1},"extra":[{}])"))
          .kind);
  EXPECT_EQ(full.last_close_reason, "InitialConnect");
  EXPECT_EQ(full.max_observed_timestamp, Timestamp::from_u64(1));
  EXPECT_EQ(full.client_ts, INT64_MIN);

  auto zero = std::get<ClientMessage::Connect>(
      read(connect_with(R"(,"maxObservedTimestamp":"AAAAAAAAAAA=","lastCloseReason":null,"clientTs":null)")).kind);
  EXPECT_EQ(zero.max_observed_timestamp, Timestamp::min());
  EXPECT_EQ(zero.last_close_reason, "unknown");
  EXPECT_FALSE(zero.client_ts.has_value());

  // Only a missing reason becomes "unknown": an empty one is the client's own.
  auto empty = std::get<ClientMessage::Connect>(read(connect_with(R"(,"lastCloseReason":"")")).kind);
  EXPECT_EQ(empty.last_close_reason, "");
}

TEST(ClientMessages, ModifyQuerySetKeepsModificationsAsSent) {
  auto empty = std::get<ClientMessage::ModifyQuerySet>(
      read(R"({"type":"ModifyQuerySet","baseVersion":3,"newVersion":4,"modifications":[]})").kind);
  EXPECT_EQ(empty.base_version, QuerySetVersion(3));
  EXPECT_EQ(empty.new_version, QuerySetVersion(4));
  EXPECT_TRUE(empty.modifications.empty());

  auto m = std::get<ClientMessage::ModifyQuerySet>(read(R"({"type":"ModifyQuerySet","baseVersion":0,
      "newVersion":1,"modifications":[
        {"type":"Add","udfPath":"messages:list"},
        {"type":"Add","queryId":7,"udfPath":"dir/file.js:get","args":[{"b": 1, "a": [1, 2.5]}],
         "journal":null,"componentPath":"child","other":1},
        {"type":"Add","queryId":8,"udfPath":"messages","args":null,"journal":"j1"},
        {"type":"Remove","queryId":9,"args":[1],"udfPath":5},
        {"type":1,"queryId":10}]})")
                                                       .kind);
  ASSERT_EQ(m.modifications.size(), 5u);
  const auto& a0 = std::get<QuerySetModification::Add>(m.modifications[0].kind).query;
  EXPECT_EQ(a0.query_id, QueryId(0));
  EXPECT_EQ(a0.udf_path.to_string(), "messages:list");
  EXPECT_EQ(a0.args.get(), "null");
  EXPECT_FALSE(a0.journal.has_value());
  EXPECT_FALSE(a0.component_path.has_value());

  const auto& a1 = std::get<QuerySetModification::Add>(m.modifications[1].kind).query;
  EXPECT_EQ(a1.query_id, QueryId(7));
  EXPECT_EQ(a1.args.get(), R"([{"b":1,"a":[1,2.5]}])");
  ASSERT_TRUE(a1.journal.has_value());
  EXPECT_FALSE(a1.journal->has_value());
  EXPECT_EQ(a1.component_path, "child");

  const auto& a2 = std::get<QuerySetModification::Add>(m.modifications[2].kind).query;
  EXPECT_EQ(a2.args.get(), "null");
  ASSERT_TRUE(a2.journal.has_value());
  EXPECT_EQ(a2.journal->value(), "j1");

  EXPECT_EQ(std::get<QuerySetModification::Remove>(m.modifications[3].kind).query_id, QueryId(9));
  EXPECT_EQ(std::get<QuerySetModification::Remove>(m.modifications[4].kind).query_id, QueryId(10));
}

TEST(ClientMessages, MutationAndActionKeepArgsAsCompactText) {
  auto mutation = std::get<ClientMessage::Mutation>(
      read(R"({"args" : { "b" : [ 1 , "x" ], "a" : null }, "type": 2, "requestId": 12,
               "udfPath": "messages:send", "componentPath": null})")
          .kind);
  EXPECT_EQ(mutation.request_id, 12u);
  EXPECT_EQ(mutation.udf_path.to_string(), "messages:send");
  EXPECT_EQ(mutation.args.get(), R"({"b":[1,"x"],"a":null})");
  EXPECT_FALSE(mutation.component_path.has_value());

  auto action = std::get<ClientMessage::Action>(
      read(R"({"type":"Action","requestId":0,"udfPath":"actions/send.js:run","args":[],"componentPath":"a/b"})")
          .kind);
  EXPECT_EQ(action.udf_path.to_string(), "actions/send.js:run");
  EXPECT_EQ(action.args.get(), "[]");
  EXPECT_EQ(action.component_path, "a/b");
}

TEST(ClientMessages, AuthenticateTokens) {
  auto none = std::get<ClientMessage::Authenticate>(
      read(R"({"type":"Authenticate","baseVersion":2,"tokenType":"None","value":5})").kind);
  EXPECT_EQ(none.base_version, IdentityVersion(2));
  EXPECT_TRUE(std::holds_alternative<AuthenticationToken::None>(none.token.kind));

  auto user = std::get<ClientMessage::Authenticate>(
      read(R"({"type":4,"baseVersion":0,"tokenType":1,"value":"jwt","acting_as":5})").kind);
  EXPECT_EQ(std::get<AuthenticationToken::User>(user.token.kind).token, "jwt");

  auto plain_admin = std::get<ClientMessage::Authenticate>(
      read(R"({"type":"Authenticate","baseVersion":0,"tokenType":"Admin","value":"key","acting_as":null})").kind);
  const auto& a = std::get<AuthenticationToken::Admin>(plain_admin.token.kind);
  EXPECT_EQ(a.key, "key");
  EXPECT_FALSE(a.acting_as.has_value());

  for (std::string_view name : {"acting_as", "impersonating"}) {
    auto acting = std::get<ClientMessage::Authenticate>(
        read(R"({"type":"Authenticate","baseVersion":0,"tokenType":0,"value":"key",")" + std::string(name) +
             R"(":{"issuer":"https://idp","subject":"u1","email":"u@x"}})")
            .kind);
    const auto& admin = std::get<AuthenticationToken::Admin>(acting.token.kind);
    ASSERT_TRUE(admin.acting_as.has_value()) << name;
    EXPECT_EQ(admin.acting_as->token_identifier.as_str(), "https://idp|u1");
    EXPECT_EQ(admin.acting_as->email, "u@x");
  }
}

TEST(ClientMessages, EventKeepsAnyJsonValue) {
  auto null_event = std::get<ClientMessage::Event>(read(R"({"type":"Event","eventType":"t","event":null})").kind);
  EXPECT_EQ(null_event.event.event_type, "t");
  EXPECT_TRUE(null_event.event.event.is_null());

  auto obj = std::get<ClientMessage::Event>(
      read(R"({"type":5,"eventType":"ClientConnect","event":{"marks":[1,2]},"args":[1]})").kind);
  EXPECT_EQ(json::to_string(obj.event.event), R"({"marks":[1,2]})");
}

}  // namespace client_messages_test
}  // namespace
}  // namespace quorva::sync_types
