// Client mutations through the retry loop, end to end: the counters app on the server library in
// real isolates, over SQLite and Postgres. Conflicts are real commit conflicts (a write committed
// between a run and its commit); the function log, the metrics and the stored counter show what
// ran and what committed.
//
// Tests named Knob* run in ctest entries of their own with the knobs set, and the contention case
// on SQLite in one with room in the function log for every attempt (CMakeLists.txt).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "application/application_function_runner/metrics.h"
#include "application/application_function_runner/tests/counters_fixture.h"
#include "errors/error_chain.h"
#include "model/session_requests/session_requests.h"

namespace quorva::application::application_function_runner::testing {
namespace {

using function_log::FunctionExecution;

constexpr std::string_view kSession = "0b5e9c1a-6f2d-4e8b-9a3c-1d2e3f405162";

SessionRequestIdentifier request_id(uint32_t n) {
  return SessionRequestIdentifier{sync_types::SessionId::from_str(kSession), n};
}

Identity admin() {
  return Identity::InstanceAdmin{common::identity::AdminIdentity{
      "quorva-test", {common::identity::AdminIdentityPrincipal::Member{{7}}}, {}}};
}

double number(const value::JsonPackedValue<value::QuorvaValue>& v) {
  return value::to_internal_json(v.unpack()).as_number().as_double();
}

double occ_retries_count(quorva::metrics::Histogram& h) {
  return static_cast<double>(h.value().count());
}
double occ_retries_sum(quorva::metrics::Histogram& h) { return h.value().sum(); }

class RetryMutationTest : public CountersFixture {
 protected:
  void SetUp() override {
    CountersFixture::SetUp();
    counter_ = create_counter();
  }

  std::string counter_args() const { return fmt::format(R"({{"id":"{}"}})", counter_); }
  runtime::Future<MutationResult> increment(
      std::optional<SessionRequestIdentifier> id = std::nullopt,
      Identity identity = Identity::system()) {
    return mutate("increment", counter_args(), std::move(id), std::move(identity));
  }

  // The committed value of the counter.
  double stored_value() {
    database::Transaction tx = begin();
    auto doc = run(database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
                       .get_with_ts(value::DeveloperDocumentId::from_str(counter_), std::nullopt));
    EXPECT_TRUE(doc.has_value());
    return value::to_internal_json(doc->first.value).find("value")->as_number().as_double();
  }

  // The function log's entries for `name` ("counters.js:<name>"), oldest first.
  std::vector<FunctionExecution> log_entries(std::string_view name) {
    auto [entries, cursor] = run(function_log_->stream(0.0));
    (void)cursor;
    std::vector<FunctionExecution> out;
    for (FunctionExecution& e : entries) {
      const auto* f = e.params.function();
      if (f != nullptr &&
          f->identifier.udf_path.to_string() == fmt::format("counters.js:{}", name)) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  std::string counter_;
};

// One run in the caller's transaction: counted, handed back uncommitted, and conflicting with a
// table created before its commit; a call the validation refuses comes back as its error with
// the transaction untouched.
TEST_P(RetryMutationTest, MutationRunHandsItsTransactionBackUncommitted) {
  auto count = [](const char* result) {
    return counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"mutation", result});
  };
  const double successes = count("success");
  const double user_errors = count("user_error");
  auto run_once = [&](std::string_view name) {
    return run(app_->run_mutation_no_udf_log(
        begin(), common::components::ExportPath::from_str(fmt::format("counters.js:{}", name)),
        sync_types::SerializedArgs::from_slice("[" + counter_args() + "]"),
        AllowedVisibility::PublicOnly, context(http_api())));
  };

  auto [missing_tx, missing] = run_once("missing");
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing_tx.stats().size(), 0u);
  EXPECT_EQ(count("user_error"), user_errors + 1);

  auto [tx, outcome] = run_once("increment");
  ASSERT_FALSE(outcome.is_error());
  EXPECT_EQ(outcome.log_lines.len(), 1u);
  EXPECT_EQ(count("success"), successes + 1);
  EXPECT_EQ(stored_value(), 0.0);
  database::Transaction other = begin();
  (void)run(database::bootstrap_model::UserFacingModel(other, value::TableNamespace::global())
                .insert(value::TableName::from_str("others"),
                        value::object_from_internal_json(json::Value(json::Object{}))));
  commit(std::move(other));
  const errors::Error e = run_error(od_->db->commit_with_write_source(std::move(tx), "test"));
  EXPECT_TRUE(errors::is_occ(e)) << e.chain();
  EXPECT_EQ(stored_value(), 0.0);
}

TEST_P(RetryMutationTest, OneConflictThenCommit) {
  const double retries_count = occ_retries_count(*metrics::OCC_RETRIES_TOTAL);
  const double retries_sum = occ_retries_sum(*metrics::OCC_RETRIES_TOTAL);
  audit_->conflicts_to_inject = 1;
  const MutationResult r = run(increment());
  const auto* ret = std::get_if<MutationRunReturn>(&r);
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(number(ret->value), 1.0);
  ASSERT_EQ(ret->log_lines.len(), 1u);
  EXPECT_EQ(audit_->injected.load(), 1);
  EXPECT_EQ(stored_value(), 1.0);

  const auto entries = log_entries("increment");
  ASSERT_EQ(entries.size(), 2u);
  // The conflicted attempt, retried, then the commit.
  ASSERT_TRUE(entries[0].occ_info.has_value());
  EXPECT_EQ(entries[0].occ_info->retry_count, 0u);
  EXPECT_TRUE(entries[0].will_retry);
  EXPECT_FALSE(entries[1].occ_info.has_value());
  EXPECT_FALSE(entries[1].params.has_error());
  EXPECT_EQ(entries[1].mutation_retry_count, 1u);
  // Every attempt is an execution of its own in the same request.
  EXPECT_NE(entries[0].context.execution_id, entries[1].context.execution_id);
  EXPECT_EQ(entries[0].context.request_id, entries[1].context.request_id);
  EXPECT_EQ(occ_retries_count(*metrics::OCC_RETRIES_TOTAL), retries_count + 1);
  EXPECT_EQ(occ_retries_sum(*metrics::OCC_RETRIES_TOTAL), retries_sum + 1);
}

TEST_P(RetryMutationTest, AlwaysConflictingGivesUpAfterFiveAttempts) {
  const double occ_timer = histogram_count(*metrics::APPLICATION_MUTATION_SECONDS, {"occ"});
  audit_->conflicts_to_inject = 1000;
  const errors::Error e = run_error(increment());
  EXPECT_TRUE(errors::is_occ(e)) << e.chain();
  EXPECT_EQ(audit_->injected.load(), 5);
  EXPECT_EQ(stored_value(), 0.0);
  const auto entries = log_entries("increment");
  ASSERT_EQ(entries.size(), 5u);
  for (uint64_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(entries[n].occ_info.has_value());
    EXPECT_EQ(entries[n].occ_info->retry_count, n);
    EXPECT_EQ(entries[n].will_retry, n < 4);
  }
  EXPECT_TRUE(entries[4].params.has_error());
  EXPECT_EQ(histogram_count(*metrics::APPLICATION_MUTATION_SECONDS, {"occ"}), occ_timer + 1);
}

TEST_P(RetryMutationTest, ThrowingMutationCommitsNothingAndLeavesNoRecord) {
  for (int send = 0; send < 2; ++send) {
    SCOPED_TRACE(send);
    const MutationResult r = run(mutate("incrementThenThrow", counter_args(), request_id(3)));
    const auto* err = std::get_if<MutationRunError>(&r);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->error.message.find("counter refused"), std::string::npos) << err->error.message;
    ASSERT_EQ(err->log_lines.len(), 1u);
  }
  EXPECT_EQ(stored_value(), 0.0);
  // No record: the second send ran again.
  const auto entries = log_entries("incrementThenThrow");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].params.has_error());
}

TEST_P(RetryMutationTest, SystemMutationRefusedToOtherIdentitiesBeforeAnyWork) {
  const auto path = common::components::ExportPath::from_str("_system/cli/tables.js:default");
  const errors::Error e = run_error(
      app_->retry_mutation(request(), path, sync_types::SerializedArgs::from_slice("[{}]"),
                           Identity::unknown(), std::nullopt, http_api(), std::nullopt));
  EXPECT_EQ(errors::short_msg(e), "SystemIdentityRequired");
  EXPECT_EQ(errors::msg(e), "Operation mutation not permitted");
  EXPECT_TRUE(errors::is_forbidden(e));
}

TEST_P(RetryMutationTest, RepeatedRequestIsAnsweredFromItsRecord) {
  const SessionRequestIdentifier id = request_id(4294967295u);
  const MutationResult first = run(increment(id));
  const MutationResult again = run(increment(id));
  const auto* a = std::get_if<MutationRunReturn>(&first);
  const auto* b = std::get_if<MutationRunReturn>(&again);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ts, a->ts);
  EXPECT_EQ(number(b->value), 1.0);
  ASSERT_EQ(b->log_lines.len(), 1u);
  EXPECT_EQ(stored_value(), 1.0);
  EXPECT_EQ(log_entries("increment").size(), 1u);
  // Another request of the session runs.
  const MutationResult other = run(increment(request_id(4294967294u)));
  ASSERT_TRUE(std::holds_alternative<MutationRunReturn>(other));
  EXPECT_EQ(stored_value(), 2.0);
}

TEST_P(RetryMutationTest, ConcurrentSendsOfOneRequestCommitOnce) {
  const SessionRequestIdentifier id = request_id(11);
  std::vector<std::optional<MutationResult>> results(2);
  std::vector<std::optional<errors::Error>> errors_seen(2);
  auto send = [&](size_t i) -> runtime::Future<void> {
    try {
      results[i] = co_await increment(id);
    } catch (const errors::Error& e) {
      errors_seen[i] = e;
    }
  };
  run([&]() -> runtime::Future<void> {
    auto h0 = od_->rt->spawn("send_0", send(0));
    auto h1 = od_->rt->spawn("send_1", send(1));
    co_await h0->join();
    co_await h1->join();
  }());
  EXPECT_EQ(stored_value(), 1.0);
  std::optional<sync_types::Timestamp> ts;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (errors_seen[i]) {
      // Only a conflict with the retries used up may fail a send.
      EXPECT_TRUE(errors::is_occ(*errors_seen[i])) << errors_seen[i]->chain();
      continue;
    }
    const auto* r = std::get_if<MutationRunReturn>(&*results[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(number(r->value), 1.0);
    if (ts) {
      EXPECT_EQ(r->ts, *ts);
    }
    ts = r->ts;
  }
  EXPECT_TRUE(ts.has_value());
}

TEST_P(RetryMutationTest, AnotherIdentityIsRefusedTheRecord) {
  const SessionRequestIdentifier id = request_id(5);
  ASSERT_TRUE(std::holds_alternative<MutationRunReturn>(run(increment(id, admin()))));
  const errors::Error e = run_error(increment(id, Identity::system()));
  EXPECT_EQ(errors::short_msg(e), "SessionRequestIdentityMismatch") << e.chain();
  EXPECT_EQ(stored_value(), 1.0);
  // The refused attempt ran nothing and logged nothing.
  EXPECT_EQ(log_entries("increment").size(), 1u);
}

// 32 callers increment one counter 2,000 times in all: every success committed exactly one
// increment, and every failure is a conflict that used up its retries.
TEST_P(RetryMutationTest, ContendedCounterCountsEverySuccess) {
  constexpr int kCallers = 32;
  constexpr int kCalls = 2000;
  std::atomic<int> next{0};
  std::atomic<int> successes{0};
  std::atomic<int> conflicts{0};
  std::atomic<int> others{0};
  auto caller = [&]() -> runtime::Future<void> {
    while (next.fetch_add(1) < kCalls) {
      try {
        MutationResult r = co_await increment();
        if (std::holds_alternative<MutationRunReturn>(r)) {
          successes.fetch_add(1);
        } else {
          others.fetch_add(1);
        }
      } catch (const errors::Error& e) {
        (errors::is_occ(e) ? conflicts : others).fetch_add(1);
      }
    }
  };
  run([&]() -> runtime::Future<void> {
    std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
    for (int i = 0; i < kCallers; ++i) handles.push_back(od_->rt->spawn("caller", caller()));
    for (auto& h : handles) co_await h->join();
  }());
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(successes.load() + conflicts.load(), kCalls);
  EXPECT_EQ(stored_value(), static_cast<double>(successes.load()));
  // Each failure is the fifth conflict of its call.
  int given_up = 0;
  for (const FunctionExecution& e : log_entries("increment")) {
    if (e.occ_info && !e.will_retry) {
      EXPECT_EQ(e.occ_info->retry_count, 4u);
      ++given_up;
    }
  }
  EXPECT_EQ(given_up, conflicts.load());
}

// UDF_EXECUTOR_OCC_MAX_RETRIES=0: the first conflict is the answer.
TEST_P(RetryMutationTest, KnobNoRetries) {
  audit_->conflicts_to_inject = 1;
  const errors::Error e = run_error(increment());
  EXPECT_TRUE(errors::is_occ(e)) << e.chain();
  const auto entries = log_entries("increment");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].occ_info.has_value());
  EXPECT_EQ(entries[0].occ_info->retry_count, 0u);
  EXPECT_FALSE(entries[0].will_retry);
  EXPECT_EQ(stored_value(), 0.0);
}

// A write-throughput limit that the injected conflict's write exceeds for the rest of the test:
// one conflict and then refusals share the four retries; the last refusal is the answer, and
// only the conflict and that refusal reach the function log.
TEST_P(RetryMutationTest, KnobWriteLimitSharesTheBudgetWithConflicts) {
  const double runs = counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"mutation", "success"});
  audit_->conflicts_to_inject = 1;
  audit_->pad_bytes = 900'000;
  const errors::Error e = run_error(increment());
  // Only the conflicted attempt ran; the refused ones never reached the function.
  EXPECT_EQ(counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"mutation", "success"}), runs + 1);
  EXPECT_EQ(errors::short_msg(e), "TooManyWrites") << e.chain();
  EXPECT_EQ(audit_->injected.load(), 1);
  const auto entries = log_entries("increment");
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].occ_info.has_value());
  EXPECT_TRUE(entries[0].will_retry);
  EXPECT_FALSE(entries[1].occ_info.has_value());
  EXPECT_TRUE(entries[1].params.has_error());
  EXPECT_EQ(entries[1].mutation_retry_count, 4u);
  EXPECT_EQ(stored_value(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RetryMutationTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::application::application_function_runner::testing
