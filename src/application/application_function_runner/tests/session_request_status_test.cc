// Idempotent client mutations over a whole database on SQLite and Postgres: a committed request is
// answered from its record (value with the first commit's timestamp, log lines, timestamp), only to
// the identity that sent it; a request that staged nothing runs again.
#include "application/application_function_runner/session_request_status.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frames of the test helpers as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>

#include "application/application_function_runner/metrics.h"
#include "common/identity/identity.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "model/session_requests/session_requests.h"
#include "model/tests/store_test_util.h"
#include "runtime/testing.h"
#include "value/json_packed_value.h"

namespace quorva::application::application_function_runner {
namespace {
namespace session_request_status_test {

using common::identity::Identity;
using common::identity::InertIdentity;
using events::log_lines::LogLevel;
using events::log_lines::LogLine;
using events::log_lines::LogLines;

constexpr std::string_view kSession = "7d1c2a40-3b5e-4c6f-8a9b-0e1f2a3b4c5d";
const InertIdentity kUser = InertIdentity::User{"https://auth.quorva.test|app-user"};
const InertIdentity kOther = InertIdentity::User{"https://auth.quorva.test|other-user"};

SessionRequestIdentifier request(uint32_t n) {
  return SessionRequestIdentifier{sync_types::SessionId::from_str(kSession), n};
}

LogLines lines() {
  LogLines l;
  l.push(LogLine::new_developer_log_line(LogLevel::Log, {"counted"},
                                         runtime::UnixTimestamp::from_secs(1700000000)));
  return l;
}

udf::ValidatedUdfOutcome outcome_with(std::string packed_result, InertIdentity identity) {
  auto o = udf::ValidatedUdfOutcome::from_error(
      errors::JsError("unused"),
      common::components::CanonicalizedComponentFunctionPath{
          common::components::ComponentPath::root(),
          sync_types::CanonicalizedUdfPath::from_str("counter.js:increment")},
      sync_types::SerializedArgs::from_slice("[]"), identity, *runtime::TestRuntime::make(),
      std::nullopt);
  o.result = udf::PackedResult::from_stored_text(std::move(packed_result));
  o.log_lines = lines();
  return o;
}

class SessionRequestStatusTest : public model::testing::StoreTest {
 protected:
  sync_types::Timestamp commit_at(database::Transaction tx) {
    return run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  // One attempt of a mutation: look the request up, and when it has no record, stage it.
  std::optional<MutationRunReturn> attempt(database::Transaction& tx,
                                           std::optional<SessionRequestIdentifier> id,
                                           const udf::ValidatedUdfOutcome& outcome) {
    auto found = run(check_mutation_status(tx, id, outcome.identity));
    if (!found && id) run(write_mutation_status(tx, *id, outcome));
    return found;
  }
};

TEST_P(SessionRequestStatusTest, CommittedRequestIsAnsweredFromItsRecord) {
  const auto outcome = outcome_with(R"({"n":1,"at":{"$commitTs":null}})", kUser);
  for (uint32_t n : {0u, 4294967295u}) {
    SCOPED_TRACE(n);
    database::Transaction first = begin();
    EXPECT_FALSE(attempt(first, request(n), outcome).has_value());
    const sync_types::Timestamp ts = commit_at(std::move(first));

    const uint64_t already_before =
        metrics::APPLICATION_MUTATION_ALREADY_COMMITTED_SECONDS->value().count();
    database::Transaction again = begin();
    auto found = attempt(again, request(n), outcome);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ts, ts);
    EXPECT_EQ(found->log_lines, lines());
    // The placeholder holds the first run's commit timestamp.
    auto v = found->value.unpack();
    const value::QuorvaObject* obj = v.as_object();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(*obj->get("at"), value::QuorvaValue::int64(static_cast<int64_t>(ts.nanos())));
    EXPECT_EQ(*obj->get("n"), value::QuorvaValue::float64(1));
    EXPECT_EQ(metrics::APPLICATION_MUTATION_ALREADY_COMMITTED_SECONDS->value().count(),
              already_before + 1);
    // The stored row names the request id as the 64-bit integer itself.
    auto stored =
        run(model::session_requests::SessionRequestModel(again).get_session_request_record(
            request(n), Identity::system(), kUser));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first.request_id, n);
  }
}

TEST_P(SessionRequestStatusTest, AnotherIdentityIsRefusedTheStoredResult) {
  const auto outcome = outcome_with("7", kUser);
  database::Transaction first = begin();
  attempt(first, request(3), outcome);
  commit(std::move(first));

  database::Transaction other = begin();
  auto e = run_error(check_mutation_status(other, request(3), kOther));
  EXPECT_EQ(errors::short_msg(e), "SessionRequestIdentityMismatch");
  EXPECT_EQ(e.chain().find("7"), std::string::npos) << e.chain();
}

TEST_P(SessionRequestStatusTest, UncommittedOrUnnamedRequestsLeaveNoRecord) {
  const auto outcome = outcome_with("1", kUser);
  {
    // The attempt staged its record, but its transaction is dropped (the mutation threw).
    database::Transaction dropped = begin();
    attempt(dropped, request(9), outcome);
  }
  database::Transaction tx = begin();
  EXPECT_FALSE(attempt(tx, request(9), outcome).has_value());  // runs again
  // Without an identifier nothing is looked up or staged.
  EXPECT_FALSE(attempt(tx, std::nullopt, outcome).has_value());
  commit(std::move(tx));
  database::Transaction later = begin();
  EXPECT_TRUE(run(check_mutation_status(later, request(9), kUser)).has_value());
  EXPECT_FALSE(run(check_mutation_status(later, request(10), kUser)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SessionRequestStatusTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace session_request_status_test
}  // namespace
}  // namespace quorva::application::application_function_runner
