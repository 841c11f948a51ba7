// Audit entries: who is recorded for which identity, how stored entries read back, the table's
// document check, and listing entries from a point in time.
#include <gtest/gtest.h>

#include "model/deployment_audit_log/events.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "common/identity/identity.h"
#include "errors/testing.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {
namespace deployment_audit_log_entries_test {

using common::identity::AdminIdentity;
using common::identity::AdminIdentityPrincipal;
using common::identity::Identity;
using errors::testing::catch_error;
using Actor = DeploymentAuditLogActor;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

Identity admin(std::optional<uint64_t> member, std::optional<uint64_t> token,
               std::optional<std::string> app_client) {
  AdminIdentity a;
  a.instance_name = "app";
  if (member.has_value()) {
    a.principal.who = AdminIdentityPrincipal::Member{{*member}};
  } else {
    a.principal.who = AdminIdentityPrincipal::Team{{1}};
  }
  a.token_id = token;
  a.app_client_id = std::move(app_client);
  return Identity::InstanceAdmin{std::move(a)};
}

DeploymentAuditLogEvent table_event(std::string name) {
  return {audit_events::CreateTable{std::nullopt, ComponentPath::root(), std::move(name)}};
}

class AuditLogEntriesTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<DeploymentAuditLogsTable>();
  }

  // Inserts the events in one committed transaction as `identity`; the stored entries.
  std::vector<DeploymentAuditLogEntry> write(Identity identity,
                                             std::vector<DeploymentAuditLogEvent> events,
                                             std::optional<uint64_t> member = std::nullopt) {
    database::Transaction tx = begin(std::move(identity));
    auto ids = run(DeploymentAuditLogModel(tx).insert_with_member_override(
        events, member, RequestMetadata{"10.0.0.1", std::nullopt}));
    std::vector<DeploymentAuditLogEntry> out;
    for (const auto& id : ids) {
      out.push_back(DeploymentAuditLogEntry::from_document(*run(tx.get(id))));
    }
    commit(std::move(tx));
    return out;
  }

  DeploymentAuditLogPage list(uint64_t from, std::optional<DeploymentAuditLogEventKind> kind,
                              uint64_t max,
                              std::optional<common::query::Cursor> cursor = std::nullopt) {
    database::Transaction tx = begin();
    return run(DeploymentAuditLogModel(tx).list_events_from_time(from, kind, max, cursor));
  }

  size_t rows() { return list(0, std::nullopt, 1000).entries.size(); }
};

TEST_F(AuditLogEntriesTest, RecordsWhoMadeTheChange) {
  struct Case {
    std::string name;
    Identity identity;
    std::optional<uint64_t> member_override;
    Actor expected;
  };
  const std::vector<Case> cases = {
      {"system", Identity::system(), std::nullopt, Actor{Actor::System{}}},
      {"admin member with token and app client", admin(42, 9, "cli"), std::nullopt,
       Actor{Actor::Token{42, 9, "cli"}}},
      // An admin token naming no member is the token, not the system.
      {"admin token without member", admin(std::nullopt, 9, std::nullopt), std::nullopt,
       Actor{Actor::Token{std::nullopt, 9, std::nullopt}}},
      {"admin member without token", admin(42, std::nullopt, "cli"), std::nullopt,
       Actor{Actor::Member{42}}},
      {"override replaces the admin's member", admin(42, 9, std::nullopt), 7,
       Actor{Actor::Token{7, 9, std::nullopt}}},
      {"override as the system", Identity::system(), 7, Actor{Actor::Member{7}}},
  };
  for (const Case& c : cases) {
    const auto entries = write(c.identity, {table_event("a"), table_event("b")}, c.member_override);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.actor, c.expected) << c.name;
      EXPECT_EQ(entry.client_ip, "10.0.0.1") << c.name;
      EXPECT_EQ(entry.client_user_agent, std::nullopt) << c.name;
    }
    EXPECT_EQ(entries[1].event, table_event("b")) << c.name;
  }
}

TEST_F(AuditLogEntriesTest, RefusesBeforeWritingAnything) {
  const size_t before = rows();
  // A user identity fails even with no events.
  database::Transaction user = begin(Identity::unknown());
  const auto refused =
      catch_error([&] { run(DeploymentAuditLogModel(user).insert({}, RequestMetadata{})); });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation insert_deployment_audit_log_event not permitted");
  EXPECT_TRUE(user.writes().is_empty());

  const uint64_t too_large = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (const Identity& identity : {admin(too_large, 9, std::nullopt), admin(1, too_large, std::nullopt)}) {
    database::Transaction tx = begin(identity);
    EXPECT_EQ(catch_error([&] {
                run(DeploymentAuditLogModel(tx).insert({table_event("a")}, RequestMetadata{}));
              }).message,
              "out of range integral type conversion attempted");
    EXPECT_TRUE(tx.writes().is_empty());
  }
  database::Transaction tx = begin();
  EXPECT_EQ(catch_error([&] {
              run(DeploymentAuditLogModel(tx).insert_with_member_override({table_event("a")},
                                                                          too_large, {}));
            }).message,
            "out of range integral type conversion attempted");
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_EQ(rows(), before);
}

TEST(AuditLogEntryReadTest, StoredEntries) {
  const std::string event = R"("action":"create_table","metadata":{"table":"t"})";
  struct Case {
    std::string fields;
    Actor actor;
    std::optional<std::string> client_ip;
  };
  const Case cases[] = {
      // A member without a token: the app client id is read and dropped.
      {R"("member_id":{"$integer":"BQAAAAAAAAA="},"token_id":null,"app_client_id":"cli")",
       Actor{Actor::Member{5}}, std::nullopt},
      // Missing optional fields read as Null; other fields are ignored.
      {R"("client_ip":null,"other":[1])", Actor{Actor::System{}}, std::nullopt},
      {R"("client_ip":"::1")", Actor{Actor::System{}}, "::1"},
      // A negative stored token id reads as token 0.
      {R"("token_id":{"$integer":"//////////8="},"app_client_id":"cli")",
       Actor{Actor::Token{std::nullopt, 0, "cli"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = DeploymentAuditLogEntry::from_audit_log_object(
        object("{" + event + "," + c.fields + "}"), 77);
    EXPECT_EQ(entry.actor, c.actor) << c.fields;
    EXPECT_EQ(entry.client_ip, c.client_ip) << c.fields;
    EXPECT_EQ(entry.create_time, 77);
    EXPECT_EQ(entry.event.action(), "create_table");
  }
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"metadata":{}})", "missing field `action`"},
      {R"({"action":"create_table"})", "missing field `metadata`"},
      {"{" + event + R"(,"member_id":{"$integer":"//////////8="}})",
       "out of range integral type conversion attempted"},
      {"{" + event + R"(,"member_id":"5"})", "Invalid type: received String, expected Int64"},
      {R"({"action":"create_tables","metadata":{}})", "action create_tables unrecognized"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(catch_error([&] {
                (void)DeploymentAuditLogEntry::from_audit_log_object(object(text), 0);
              }).message,
              message)
        << text;
  }
}

TEST_F(AuditLogEntriesTest, DocumentCheckAndCreationTime) {
  database::Transaction tx = begin();
  const value::ResolvedDocumentId id =
      run(DeploymentAuditLogModel(tx).insert({table_event("a")}, RequestMetadata{}))[0];
  // A fractional creation time is truncated toward zero.
  const auto doc = common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(123.9), object(R"({"action":"clear_tables","metadata":{}})"));
  EXPECT_EQ(DeploymentAuditLogEntry::from_document(doc).create_time, 123);
  const auto& table = *database::erased_system_table<DeploymentAuditLogsTable>();
  table.validate_document(doc);
  // Only the event is checked: a bad member id passes, an unknown action does not.
  table.validate_document(common::document::ResolvedDocument::make(
      id, doc.creation_time(),
      object(R"({"action":"clear_tables","metadata":{},"member_id":"x"})")));
  const auto refused = catch_error([&] {
    table.validate_document(common::document::ResolvedDocument::make(
        id, doc.creation_time(), object(R"({"action":"nope","metadata":{}})")));
  });
  EXPECT_EQ(refused.message, "Failed to parse document id: " + id.developer_id.encode());
  EXPECT_NE(refused.chain.find("action nope unrecognized"), std::string::npos) << refused.chain;
}

TEST_F(AuditLogEntriesTest, ListsFromATimeWithAndWithoutKind) {
  // Three commits: create_table a, clear_tables, create_table b.
  // A second between the commits, so that creation times differ in whole milliseconds.
  const auto first = write(Identity::system(), {table_event("a")});
  rt_->advance(std::chrono::seconds(1));
  const auto second = write(Identity::system(), {DeploymentAuditLogEvent{audit_events::ClearTables{}}});
  rt_->advance(std::chrono::seconds(1));
  const auto third = write(Identity::system(), {table_event("b")});
  const auto actions = [](const DeploymentAuditLogPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.emplace_back(e.event.action());
    return out;
  };
  using V = std::vector<std::string>;
  const auto create = DeploymentAuditLogEventKind::CreateTable;
  EXPECT_EQ(actions(list(0, std::nullopt, 10)), (V{"create_table", "clear_tables", "create_table"}));
  EXPECT_EQ(actions(list(0, create, 10)), (V{"create_table", "create_table"}));
  // The bound is included: from the second entry's creation time on.
  const uint64_t at_second = static_cast<uint64_t>(second[0].create_time);
  EXPECT_EQ(list(at_second, std::nullopt, 10).entries.front().event.action(), "clear_tables");
  EXPECT_EQ(actions(list(at_second, create, 10)), (V{"create_table"}));
  EXPECT_TRUE(list(static_cast<uint64_t>(third[0].create_time) + 1, std::nullopt, 10).entries.empty());
  // At most the maximum; a cursor while the range may go on, none at its end.
  const DeploymentAuditLogPage two = list(0, std::nullopt, 2);
  EXPECT_EQ(two.entries.size(), 2u);
  ASSERT_TRUE(two.cursor.has_value());
  EXPECT_FALSE(list(0, std::nullopt, 10).cursor.has_value());
  // Pages of one entry, each from the cursor of the one before, equal one read.
  std::vector<DeploymentAuditLogEntry> paged;
  std::optional<common::query::Cursor> cursor;
  for (int i = 0; i < 10; ++i) {
    DeploymentAuditLogPage page = list(0, std::nullopt, 1, cursor);
    for (auto& e : page.entries) paged.push_back(std::move(e));
    if (!page.cursor.has_value()) break;
    cursor = page.cursor;
  }
  EXPECT_EQ(paged, list(0, std::nullopt, 10).entries);
  EXPECT_EQ(paged[0].event, first[0].event);
  EXPECT_EQ(paged[0].create_time, first[0].create_time);
  EXPECT_EQ(paged[0].actor, first[0].actor);
  EXPECT_EQ(paged[0].client_ip, first[0].client_ip);
}

}  // namespace deployment_audit_log_entries_test
}  // namespace
}  // namespace quorva::model::deployment_audit_log
