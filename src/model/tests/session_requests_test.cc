// Session request records: the stored form and its conversions (table-driven), the table's
// definition, and the model over a whole database on SQLite: record, look up with the commit
// timestamp, identity checks (the system as the operator, the retried caller's own identity), and
// the lookup's failures.
#include "model/session_requests/session_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/identity/identity.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/database.h"
#include "database/system_tables.h"
#include "model/tests/model_test_util.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::model::session_requests {
namespace {
namespace session_requests_test {

using common::identity::Identity;
using common::identity::InertIdentity;
using errors::testing::catch_error;
using events::log_lines::LogLevel;
using events::log_lines::LogLine;
using events::log_lines::LogLines;
using value::QuorvaObject;
using value::QuorvaValue;

constexpr std::string_view kSession = "2b4f36ad-7c4e-4fd1-9ad2-0c1f5e8f9a10";

QuorvaObject obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return QuorvaObject::try_from(std::move(m));
}
QuorvaValue str(std::string_view s) { return QuorvaValue::string(s); }

LogLines some_lines() {
  LogLines lines;
  lines.push(LogLine::new_developer_log_line(LogLevel::Log, {"hello", "world"},
                                             runtime::UnixTimestamp::from_secs(1700000000)));
  lines.push(LogLine::new_developer_log_line(LogLevel::Error, {"bad"},
                                             runtime::UnixTimestamp::from_secs(1700000001)));
  return lines;
}

SessionRequestRecord record(uint32_t request_id, InertIdentity identity,
                            std::string result = R"({"$commitTs":null})") {
  return SessionRequestRecord{
      sync_types::SessionId::from_str(kSession), request_id,
      SessionRequestOutcome{SessionRequestOutcome::Mutation{
          value::JsonPackedValue<value::PendingValue>::from_stored_text(std::move(result)),
          some_lines()}},
      std::move(identity)};
}

QuorvaObject outcome_object(std::vector<std::pair<std::string, QuorvaValue>> extra = {}) {
  std::vector<std::pair<std::string, QuorvaValue>> fields = {
      {"type", str("mutation")}, {"result", str("1")}, {"logLines", QuorvaValue::array({})}};
  for (auto& f : extra) fields.push_back(std::move(f));
  return obj(std::move(fields));
}

// A stored row with the given fields replaced (a null value removes the key).
QuorvaObject row(std::vector<std::pair<std::string, std::optional<QuorvaValue>>> changes) {
  return model::testing::with_changes(obj({{"sessionId", str(kSession)},
                                           {"requestId", QuorvaValue::int64(7)},
                                           {"outcome", outcome_object()},
                                           {"identity", str("system")}}),
                                      std::move(changes));
}

std::vector<std::string> keys(const QuorvaObject& o) {
  std::vector<std::string> out;
  for (const auto& f : o) out.push_back(std::string(f.first.as_str()));
  return out;
}

TEST(SessionRequestRecordTest, StoredFormRoundTripsAndKeepsTheResultVerbatim) {
  // Spacing and the commit-timestamp placeholder are kept exactly as packed.
  SessionRequestRecord r = record(4294967295u, InertIdentity::User{"issuer|subject"},
                                  R"({"at": {"$commitTs":null}, "x":  [1]})");
  QuorvaObject stored = r.to_object();
  EXPECT_EQ(keys(stored),
            (std::vector<std::string>{"identity", "outcome", "requestId", "sessionId"}));
  EXPECT_EQ(*stored.get("sessionId"), str(kSession));
  EXPECT_EQ(*stored.get("requestId"), QuorvaValue::int64(4294967295));
  EXPECT_EQ(*stored.get("identity"), str("user:issuer|subject"));
  const QuorvaObject& outcome = *stored.get("outcome")->as_object();
  EXPECT_EQ(keys(outcome), (std::vector<std::string>{"logLines", "result", "type"}));
  EXPECT_EQ(*outcome.get("type"), str("mutation"));
  EXPECT_EQ(*outcome.get("result"), str(R"({"at": {"$commitTs":null}, "x":  [1]})"));
  EXPECT_EQ(outcome.get("logLines")->as_array()->elements().size(), 2u);

  SessionRequestRecord back = SessionRequestRecord::from_object(stored);
  EXPECT_EQ(back, r);
  EXPECT_EQ(back.outcome.mutation.result.as_str(), R"({"at": {"$commitTs":null}, "x":  [1]})");
  EXPECT_EQ(back.outcome.mutation.log_lines.heap_size(), r.outcome.mutation.log_lines.heap_size());
}

TEST(SessionRequestRecordTest, ReadingFieldByField) {
  struct Case {
    std::string name;
    QuorvaObject stored;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"largest request id", row({{"requestId", QuorvaValue::int64(4294967295)}}), ""},
      {"extra keys ignored",
       row({{"extra", str("x")}, {"outcome", outcome_object({{"more", QuorvaValue::int64(1)}})}}),
       ""},
      {"negative request id", row({{"requestId", QuorvaValue::int64(-1)}}),
       "out of range integral type conversion attempted"},
      {"request id 2^32", row({{"requestId", QuorvaValue::int64(4294967296)}}),
       "out of range integral type conversion attempted"},
      {"float request id", row({{"requestId", QuorvaValue::float64(1.0)}}),
       "Invalid requestId field for SessionRequest: Some("},
      {"missing request id", row({{"requestId", std::nullopt}}),
       "Invalid requestId field for SessionRequest: None"},
      {"missing session id", row({{"sessionId", std::nullopt}}),
       "Invalid sessionId field for SessionRequest: None"},
      {"numeric session id", row({{"sessionId", QuorvaValue::int64(1)}}),
       "Invalid sessionId field for SessionRequest: Some("},
      {"missing outcome", row({{"outcome", std::nullopt}}),
       "Invalid result field for SessionRequest: None"},
      {"string outcome", row({{"outcome", str("mutation")}}),
       "Invalid result field for SessionRequest: Some("},
      {"missing identity", row({{"identity", std::nullopt}}),
       "Invalid identity field for SessionRequest: None"},
      {"unknown identity word", row({{"identity", str("robot:1")}}),
       "Unrecognized identity type robot:1"},
      {"action outcome", row({{"outcome", obj({{"type", str("action")}, {"result", str("1")}})}}),
       "Invalid `type` field for SessionRequestOutcome: "},
      {"outcome without type", row({{"outcome", obj({{"result", str("1")}})}}),
       "Missing `type` field for SessionRequestOutcome: "},
      {"numeric type",
       row({{"outcome", obj({{"type", QuorvaValue::int64(1)}, {"result", str("1")}})}}),
       "Missing `type` field for SessionRequestOutcome: "},
      {"numeric result",
       row({{"outcome", obj({{"type", str("mutation")},
                             {"result", QuorvaValue::int64(1)},
                             {"logLines", QuorvaValue::array({})}})}}),
       "Invalid result field for SessionRequestOutcome: Some("},
      {"missing log lines",
       row({{"outcome", obj({{"type", str("mutation")}, {"result", str("1")}})}}),
       "Invalid logLines field for SessionRequestOutcome: None"},
      {"bad log line",
       row({{"outcome", obj({{"type", str("mutation")},
                             {"result", str("1")},
                             {"logLines", QuorvaValue::array({str("not a line")})}})}}),
       "Invalid log line inside SessionRequestOutcome: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caught = catch_error([&] { (void)SessionRequestRecord::from_object(c.stored); });
    if (c.error.empty()) {
      EXPECT_FALSE(caught.thrown) << caught.chain;
    } else {
      EXPECT_THAT(caught.message, ::testing::StartsWith(c.error));
    }
  }
  // The rest of the outcome is shown in messages about its "type".
  auto caught = catch_error([] {
    (void)SessionRequestRecord::from_object(
        row({{"outcome", obj({{"type", str("action")}, {"result", str("r")}})}}));
  });
  EXPECT_THAT(caught.message, ::testing::HasSubstr("result"));
  EXPECT_THAT(caught.message, ::testing::Not(::testing::HasSubstr("action")));

  SessionRequestRecord empty_lines = SessionRequestRecord::from_object(row({}));
  EXPECT_TRUE(empty_lines.outcome.mutation.log_lines.empty());
  EXPECT_EQ(empty_lines.request_id, 7u);
  EXPECT_EQ(empty_lines.identity, InertIdentity(InertIdentity::System{}));
}

TEST(SessionRequestRecordTest, IdentifierDebugForm) {
  SessionRequestIdentifier id{sync_types::SessionId::from_str(kSession), 12};
  EXPECT_EQ(id.debug_string(), fmt::format("SessionRequestIdentifier {{ session_id: {}, "
                                           "request_id: 12 }}",
                                           kSession));
}

TEST(SessionRequestsTableTest, Definition) {
  const auto& table = database::erased_system_table<SessionRequestsTable>();
  EXPECT_EQ(table->table_name().to_string(), "_session_requests");
  auto indexes = table->indexes();
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].name.to_string(), "_session_requests.by_session_id_and_request_id");
  EXPECT_EQ(indexes[0].fields,
            common::types::IndexedFields({SESSION_ID_FIELD(), REQUEST_ID_FIELD()}));
  EXPECT_FALSE(table->virtual_table().has_value());
}

// A whole database on SQLite with `_session_requests` and its index.
class SessionRequestModelTest : public model::testing::ModelDatabaseTest {
 protected:
  SessionRequestModelTest() : ModelDatabaseTest(3) {}
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<SessionRequestsTable>();
  }

  sync_types::Timestamp record_committed(SessionRequestRecord r) {
    database::Transaction tx = begin();
    run(SessionRequestModel(tx).record_session_request(std::move(r), Identity::system()));
    return commit(std::move(tx));
  }
  std::optional<std::pair<SessionRequestRecord, sync_types::Timestamp>> lookup(
      database::Transaction& tx, uint32_t request_id, const InertIdentity& caller) {
    return run(SessionRequestModel(tx).get_session_request_record(
        SessionRequestIdentifier{sync_types::SessionId::from_str(kSession), request_id},
        Identity::system(), caller));
  }
};

const InertIdentity kAlice = InertIdentity::User{"https://auth|alice"};
const InertIdentity kBob = InertIdentity::User{"https://auth|bob"};

TEST_F(SessionRequestModelTest, RecordedRequestIsFoundWithItsCommitTimestamp) {
  database::Transaction empty = begin();
  EXPECT_FALSE(lookup(empty, 1, kAlice).has_value());

  SessionRequestRecord r = record(1, kAlice);
  const sync_types::Timestamp ts = record_committed(r);
  database::Transaction tx = begin();
  auto found = lookup(tx, 1, kAlice);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, r);
  EXPECT_EQ(found->second, ts);
  // Another request number of the same session is not this one.
  EXPECT_FALSE(lookup(tx, 2, kAlice).has_value());
}

TEST_F(SessionRequestModelTest, ReplayIsRefusedToAnotherIdentity) {
  record_committed(record(5, kAlice));
  for (const InertIdentity& other :
       {kBob, InertIdentity(InertIdentity::Unknown{}), InertIdentity(InertIdentity::System{})}) {
    SCOPED_TRACE(other.to_string());
    database::Transaction tx = begin();
    auto caught = catch_error([&] { (void)lookup(tx, 5, other); });
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.tag, "SessionRequestIdentityMismatch");
    // The other caller's result never shows up in the error.
    EXPECT_THAT(caught.chain, ::testing::Not(::testing::HasSubstr("commitTs")));
    EXPECT_THAT(caught.chain, ::testing::Not(::testing::HasSubstr("alice")));
  }
  database::Transaction tx = begin();
  EXPECT_TRUE(lookup(tx, 5, kAlice).has_value());
}

TEST_F(SessionRequestModelTest, OnlyTheSystemMayRecordOrLookUp) {
  record_committed(record(1, kAlice));
  for (const Identity& identity : {Identity::unknown(), Identity(Identity::User{})}) {
    database::Transaction tx = begin();
    auto denied_write = catch_error(
        [&] { run(SessionRequestModel(tx).record_session_request(record(2, kAlice), identity)); });
    EXPECT_EQ(denied_write.tag, "SystemIdentityRequired");
    EXPECT_EQ(denied_write.message, "Operation record_session_request not permitted");
    EXPECT_TRUE(tx.writes().is_empty());

    auto denied_read = catch_error([&] {
      (void)run(SessionRequestModel(tx).get_session_request_record(
          SessionRequestIdentifier{sync_types::SessionId::from_str(kSession), 1}, identity,
          kAlice));
    });
    EXPECT_EQ(denied_read.tag, "SystemIdentityRequired");
    EXPECT_EQ(denied_read.message, "Operation get_session_request_record not permitted");
  }
}

TEST_F(SessionRequestModelTest, LookupFailures) {
  // Written in the same transaction: the commit timestamp is not known yet.
  {
    database::Transaction tx = begin();
    run(SessionRequestModel(tx).record_session_request(record(3, kAlice), Identity::system()));
    auto caught = catch_error([&] { (void)lookup(tx, 3, kAlice); });
    EXPECT_EQ(caught.message,
              "Wrote a session request record in the same transaction as the get? Not supported.");
  }
  // Two rows for one pair.
  record_committed(record(4, kAlice));
  record_committed(record(4, kAlice));
  {
    database::Transaction tx = begin();
    auto caught = catch_error([&] { (void)lookup(tx, 4, kAlice); });
    EXPECT_EQ(caught.message, "Expected at most one session request record.");
  }
  // A row that does not convert (written around the model).
  {
    database::Transaction tx = begin();
    value::ResolvedDocumentId id =
        run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .insert_metadata(
                    SessionRequestsTable::table_name(),
                    row({{"requestId", QuorvaValue::int64(9)}, {"identity", str("bogus")}})));
    commit(std::move(tx));
    database::Transaction reader = begin();
    auto caught = catch_error([&] { (void)lookup(reader, 9, kAlice); });
    EXPECT_EQ(caught.message, "Failed to parse document id: " + id.developer_id.encode());
    EXPECT_THAT(caught.chain, ::testing::HasSubstr("Missing instance in identity string bogus"));

    common::document::ResolvedDocument doc = run(database::testing::must_get(reader, id));
    auto refused = catch_error(
        [&] { database::erased_system_table<SessionRequestsTable>()->validate_document(doc); });
    EXPECT_EQ(refused.message, "Failed to parse document id: " + id.developer_id.encode());
  }
}

TEST_F(SessionRequestModelTest, LookupConflictsWithAConcurrentRecordOfThePair) {
  database::Transaction looker = begin();
  EXPECT_FALSE(lookup(looker, 8, kAlice).has_value());
  // Give the transaction a write so that its reads are checked at commit.
  run(SessionRequestModel(looker).record_session_request(record(100, kAlice), Identity::system()));

  record_committed(record(8, kAlice));
  auto caught = catch_error([&] { commit(std::move(looker)); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_TRUE(caught.tag.has_value());
  EXPECT_EQ(*caught.tag, "OptimisticConcurrencyControlFailure") << caught.chain;

  // A commit of another pair does not conflict.
  database::Transaction other = begin();
  EXPECT_FALSE(lookup(other, 9, kAlice).has_value());
  run(SessionRequestModel(other).record_session_request(record(101, kAlice), Identity::system()));
  record_committed(record(10, kAlice));
  commit(std::move(other));
}

}  // namespace session_requests_test
}  // namespace
}  // namespace quorva::model::session_requests
