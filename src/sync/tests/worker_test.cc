// The sync worker driven through its two channels as the endpoint drives it, over a whole
// application (SQLite, real isolates with test modules): subscriptions and their Transitions,
// rounds paced by the transitions waiting to be sent, queries that come back temporarily
// unavailable, failing re-authentication, and the identity and path checks. The loop's timing
// (pings, the ends of the session) runs on the test runtime.
#include "sync/worker.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <string>
#include <vector>

#include "common/tracing/span.h"

#include "sync/tests/sync_worker_fixture.h"

namespace quorva::sync {
namespace {
namespace worker_test {

using namespace testing;

class SyncWorkerTest : public SyncWorkerFixture {};

TEST_P(SyncWorkerTest, SubscribeMutateAndUnchangedResults) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(first.start_version.query_set.value, 0u);
    EXPECT_EQ(first.end_version.query_set.value, 1u);
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));

    // A mutation of the session: its response, then the Transition with the new value at a
    // timestamp at or past the commit.
    co_await s.send(rt(), mutation(7, "q.js:add"));
    std::vector<sync_types::Transition> mutated =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(1); });
    EXPECT_EQ(mutated.front().start_version, first.end_version);
    EXPECT_EQ(updated_values(mutated.back()), (std::map<uint32_t, std::string>{{1, "1.0"}}));
    while (s.responses.empty()) {
      ServerMessage message = co_await s.next(rt());
      if (auto* r = std::get_if<sync_types::MutationResponse>(&message.kind)) {
        s.responses.push_back(std::move(*r));
      }
    }
    EXPECT_EQ(s.responses.front().request_id, 7u);
    EXPECT_TRUE(s.responses.front().ts.has_value());
    if (s.responses.front().ts) {
      EXPECT_GE(mutated.back().end_version.ts, *s.responses.front().ts);
    }

    // A second query whose result stays the same when notes are added: after the next write its
    // re-run sends nothing for it. (A write can take more than one round to be answered: the
    // mutation's response and the invalidation each ask for one; rounds with no change send
    // Transitions without modifications.)
    co_await s.send(rt(), add_query(1, 2, "q.js:any"));
    std::vector<sync_types::Transition> added =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(2); });
    EXPECT_EQ(updated_values(added.back()), (std::map<uint32_t, std::string>{{2, "true"}}));
    co_await s.send(rt(), mutation(8, "q.js:add"));
    std::vector<sync_types::Transition> after =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(1); });
    EXPECT_EQ(updated_values(after.back()), (std::map<uint32_t, std::string>{{1, "2.0"}}));
    for (const sync_types::Transition& t : after) EXPECT_FALSE(updated_values(t).contains(2));
    co_await rt().wait(300ms);
    co_await s.expect_no_modifications(rt());

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, OneRoundForInvalidationsWhileTransitionsWait) {
  Session s = Session::make(api_, od_->rt);
  const double rounds_before = [] {
    auto series = metrics::SYNC_UPDATE_QUERIES_SECONDS->find({"success", "0"});
    return series ? static_cast<double>(series->value.count()) : 0.0;
  }();
  auto rounds = [&] {
    auto series = metrics::SYNC_UPDATE_QUERIES_SECONDS->find({"success", "0"});
    return (series ? static_cast<double>(series->value.count()) : 0.0) - rounds_before;
  };
  auto body = [&](Running& running) -> runtime::Future<void> {
    // Two Transitions that nobody reads.
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    co_await s.send(rt(), add_query(1, 2, "q.js:any"));
    for (int i = 0; i < 1000 && rounds() < 2; ++i) co_await rt().wait(10ms);
    EXPECT_EQ(rounds(), 2);

    // Two writes invalidate both queries; with two Transitions waiting no round starts.
    co_await add_note();
    co_await add_note();
    co_await rt().wait(500ms);
    EXPECT_EQ(rounds(), 2);
    EXPECT_TRUE(s.worker->update_scheduled());

    // Taking one makes room: one round answers both writes.
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));
    sync_types::Transition second = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(second), (std::map<uint32_t, std::string>{{2, "false"}}));
    sync_types::Transition third = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(third), (std::map<uint32_t, std::string>{{1, "2.0"}, {2, "true"}}));
    co_await rt().wait(300ms);
    EXPECT_EQ(rounds(), 3);
    EXPECT_FALSE(s.worker->update_scheduled());

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

// Sessions watching one query with the same arguments and identity share its result and its read
// set, yet each gets its own version sequence; one dropping the query leaves the others watching,
// and a session that subscribes while a commit reaches the others ends up at that commit or later.
TEST_P(SyncWorkerTest, SessionsWatchingOneQueryKeepTheirOwnVersions) {
  Session a = Session::make(api_, od_->rt);
  Session b = Session::make(api_, od_->rt);
  Session c = Session::make(api_, od_->rt);
  // Each Transition starts where the session's previous one ended.
  auto step = [](const sync_types::Transition& t, sync_types::StateVersion& version) {
    EXPECT_EQ(t.start_version, version);
    version = t.end_version;
  };
  auto chained = [&](const std::vector<sync_types::Transition>& seen,
                     sync_types::StateVersion& version) {
    for (const sync_types::Transition& t : seen) step(t, version);
  };
  sync_types::StateVersion version_a;
  sync_types::StateVersion version_b;
  auto count_is = [](std::string value) {
    return [value](const auto& values) { return values.contains(1) && values.at(1) == value; };
  };
  // Made outside the coroutines: g++ 12 cannot build a string from a literal inside a co_await.
  const auto count_0 = count_is("0.0");
  const auto count_1 = count_is("1.0");
  const auto count_2 = count_is("2.0");
  const auto count_3 = count_is("3.0");
  const std::string two = "2.0";
  const std::string three = "3.0";
  auto body_a = [&](Running& running_a) -> runtime::Future<void> {
    auto body_b = [&](Running& running_b) -> runtime::Future<void> {
      // B's query set moves on its own: another query first, so its versions differ from A's.
      co_await b.send(rt(), add_query(0, 5, "q.js:any"));
      chained(co_await b.transitions_until(rt(), [](const auto& v) { return v.contains(5); }),
              version_b);
      co_await a.send(rt(), add_query(0, 1, "q.js:count"));
      co_await b.send(rt(), add_query(1, 1, "q.js:count"));
      chained(co_await a.transitions_until(rt(), count_0), version_a);
      chained(co_await b.transitions_until(rt(), count_0), version_b);
      EXPECT_EQ(version_a.query_set.value, 1u);
      EXPECT_EQ(version_b.query_set.value, 2u);

      co_await add_note();
      chained(co_await a.transitions_until(rt(), count_1), version_a);
      chained(co_await b.transitions_until(rt(), count_1), version_b);

      // A drops the query; B still hears of the next write.
      ClientMessage remove_count = modify(1, {remove_mod(1)});
      co_await a.send(rt(), std::move(remove_count));
      while (version_a.query_set.value < 2) {
        sync_types::Transition t = co_await a.next_transition(rt());
        step(t, version_a);
      }
      co_await add_note();
      chained(co_await b.transitions_until(rt(), count_2), version_b);

      // C subscribes while a commit reaches B: it ends at that commit's value (or sees it
      // after an earlier one).
      auto body_c = [&](Running& running_c) -> runtime::Future<void> {
        co_await c.send(rt(), add_query(0, 1, "q.js:count"));
        co_await add_note();
        std::vector<sync_types::Transition> seen_c = co_await c.transitions_until(rt(), count_3);
        for (const sync_types::Transition& t : seen_c) {
          auto values = updated_values(t);
          if (values.contains(1)) {
            EXPECT_TRUE(values.at(1) == two || values.at(1) == three);
          }
        }
        chained(co_await b.transitions_until(rt(), count_3), version_b);
        c.to_worker.close();
        co_await running_c.finish();
      };
      co_await with_worker(c, body_c);

      // A's query set is empty: none of those writes gave it a value.
      co_await a.expect_no_modifications(rt());
      b.to_worker.close();
      co_await running_b.finish();
    };
    co_await with_worker(b, body_b);
    a.to_worker.close();
    co_await running_a.finish();
  };
  run(with_worker(a, body_a));
}

// Sessions of different identities watching one query with the same arguments: a result that
// read the identity is never served from another identity's run, neither at subscription nor in
// the rounds after a write (their read sets are shared only within one identity).
TEST_P(SyncWorkerTest, SessionsOfOtherIdentitiesNeverShareAResult) {
  const std::string admin_key =
      broker_.issue_admin_key(common::identity::MemberId{5}, rt().system_time());
  auto acting_as = [&](std::string subject) {
    sync_types::UserIdentityAttributes user(
        sync_types::UserIdentifier::construct("https://auth.quorva.test", subject));
    user.issuer = "https://auth.quorva.test";
    user.subject = std::move(subject);
    return ClientMessage{ClientMessage::Authenticate{
        sync_types::IdentityVersion(0),
        sync_types::AuthenticationToken{
            sync_types::AuthenticationToken::Admin{admin_key, std::move(user)}}}};
  };
  struct Watcher {
    Session session;
    std::string prefix;  // what every value it sees starts with
  };
  std::vector<Watcher> watchers;
  watchers.push_back({Session::make(api_, od_->rt), "\"app-user-1:"});
  watchers.push_back({Session::make(api_, od_->rt), "\"app-user-2:"});
  watchers.push_back({Session::make(api_, od_->rt), "\"nobody:"});
  std::vector<ClientMessage> logins;
  logins.push_back(acting_as("app-user-1"));
  logins.push_back(acting_as("app-user-2"));
  // Made outside the coroutines: g++ 12 cannot build a string from a literal inside a co_await.
  // A value of another identity ends the wait too (the checks below report it).
  auto value_is = [](std::string prefix, std::string value) {
    return [prefix, value](const auto& values) {
      return values.contains(1) && (values.at(1) == value || values.at(1).rfind(prefix, 0) != 0);
    };
  };
  std::vector<std::vector<sync_types::Transition>> seen(watchers.size());
  // Every watcher subscribes and sees its own count, then a write reaches each of them.
  auto all = [&](auto& self, size_t i) -> runtime::Future<void> {
    if (i == watchers.size()) {
      for (size_t w = 0; w < watchers.size(); ++w) {
        const auto first = value_is(watchers[w].prefix, watchers[w].prefix + "0\"");
        std::vector<sync_types::Transition> got =
            co_await watchers[w].session.transitions_until(rt(), first);
        for (sync_types::Transition& t : got) seen[w].push_back(std::move(t));
      }
      co_await add_note();
      for (size_t w = 0; w < watchers.size(); ++w) {
        const auto second = value_is(watchers[w].prefix, watchers[w].prefix + "1\"");
        std::vector<sync_types::Transition> got =
            co_await watchers[w].session.transitions_until(rt(), second);
        for (sync_types::Transition& t : got) seen[w].push_back(std::move(t));
      }
      co_return;
    }
    Session& s = watchers[i].session;
    auto body = [&](Running& running) -> runtime::Future<void> {
      if (i < logins.size()) co_await s.send(rt(), std::move(logins[i]));
      co_await s.send(rt(), add_query(0, 1, "q.js:who"));
      co_await self(self, i + 1);
      s.to_worker.close();
      co_await running.finish();
    };
    co_await with_worker(s, body);
  };
  // A session left waiting for a value it never gets fails the test instead of hanging it.
  run(runtime::with_timeout(rt(), "sessions of three identities", 60s, all(all, 0)));
  for (size_t w = 0; w < watchers.size(); ++w) {
    size_t values = 0;
    for (const sync_types::Transition& t : seen[w]) {
      for (const auto& [id, value] : updated_values(t)) {
        ++values;
        EXPECT_EQ(value.rfind(watchers[w].prefix, 0), 0u) << value;
      }
    }
    EXPECT_GE(values, 2u);
  }
}

TEST_P(SyncWorkerTest, SyncedQueryTemporarilyUnavailableWaitsForTheRetry) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));

    // The re-run after a write comes back unavailable: the Transition leaves the query out and
    // the session goes on, the query waiting for the retry instead of an invalidation.
    api_->fail_next(errors::ErrorMetadata::feature_temporarily_unavailable(
        "SearchIndexesUnavailable", "Search indexes are not ready yet"));
    co_await add_note();
    sync_types::Transition skipped = co_await s.next_transition(rt());
    EXPECT_TRUE(skipped.modifications.empty());
    EXPECT_TRUE(s.worker->state().queries().at(sync_types::QueryId(1)).awaiting_retry);

    // A later write does not fail the session either; the retry runs the query again.
    co_await add_note();
    sync_types::Transition retried = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(retried), (std::map<uint32_t, std::string>{{1, "2.0"}}));
    EXPECT_FALSE(s.worker->state().queries().at(sync_types::QueryId(1)).awaiting_retry);

    // Watched again: the next write is seen through its subscription.
    co_await add_note();
    sync_types::Transition watched = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(watched), (std::map<uint32_t, std::string>{{1, "3.0"}}));

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, FailedReauthenticationEndsWithAuthUpdateFailed) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    ClientMessage authenticate{ClientMessage::Authenticate{
        sync_types::IdentityVersion(0),
        sync_types::AuthenticationToken{sync_types::AuthenticationToken::User{"not-a-token"}}}};
    co_await s.send(rt(), std::move(authenticate));
    std::optional<errors::Error> ended;
    try {
      co_await running.finish();
    } catch (const errors::Error& e) {
      ended.emplace(e);
    }
    EXPECT_TRUE(ended.has_value());
    if (ended) {
      const errors::ErrorMetadata* md = errors::find_metadata(*ended);
      EXPECT_TRUE(md != nullptr && md->code.kind() == errors::ErrorCode::Kind::AuthUpdateFailed)
          << ended->display();
    }
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, RetriedQueriesAndRounds) {
  Session s = Session::make(api_, od_->rt);
  auto counter = [](quorva::metrics::CounterVec& m) {
    auto series = m.find({"0"});
    return series ? series->value.get() : 0;
  };
  const auto query_retries = counter(*metrics::SYNC_WORKER_QUERY_RETRY_TOTAL);
  const auto round_retries = counter(*metrics::SYNC_WORKER_UPDATE_QUERIES_RETRY_TOTAL);
  auto body = [&](Running& running) -> runtime::Future<void> {
    // An overloaded run is retried for that query alone.
    api_->fail_next(errors::ErrorMetadata::overloaded("Busy", "try again"));
    const int runs = api_->query_runs;
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));
    EXPECT_EQ(api_->query_runs - runs, 2);
    EXPECT_EQ(counter(*metrics::SYNC_WORKER_QUERY_RETRY_TOTAL), query_retries + 1);

    // A run whose timestamp left retention restarts the round at a new timestamp. Query 1 is
    // still valid and does not run; query 2 runs in both attempts.
    api_->fail_next(errors::ErrorMetadata::out_of_retention());
    const int before_second = api_->query_runs;
    co_await s.send(rt(), add_query(1, 2, "q.js:any"));
    sync_types::Transition second = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(second), (std::map<uint32_t, std::string>{{2, "false"}}));
    EXPECT_EQ(api_->query_runs - before_second, 2);
    EXPECT_EQ(counter(*metrics::SYNC_WORKER_UPDATE_QUERIES_RETRY_TOTAL), round_retries + 1);

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, QuerySetBatches) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    // Added and removed in one batch: never run, answered as removed.
    const int runs = api_->query_runs;
    ClientMessage add_and_remove = modify(0, {add_mod(1, "q.js:count"), remove_mod(1)});
    co_await s.send(rt(), std::move(add_and_remove));
    sync_types::Transition gone = co_await s.next_transition(rt());
    EXPECT_EQ(gone.modifications.size(), 1u);
    if (!gone.modifications.empty()) {
      const auto* removed = std::get_if<sync_types::QueryRemoved>(&gone.modifications[0].kind);
      EXPECT_TRUE(removed != nullptr && removed->query_id.value == 1);
    }
    EXPECT_EQ(api_->query_runs, runs);

    // Removed and added again under the same id: the new query's result, not a removal.
    ClientMessage add_two = modify(1, {add_mod(2, "q.js:count"), add_mod(3, "q.js:count")});
    co_await s.send(rt(), std::move(add_two));
    sync_types::Transition both = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(both), (std::map<uint32_t, std::string>{{2, "0.0"}, {3, "0.0"}}));
    ClientMessage replace_one = modify(2, {remove_mod(3), remove_mod(2), add_mod(2, "q.js:any")});
    co_await s.send(rt(), std::move(replace_one));
    sync_types::Transition replaced = co_await s.next_transition(rt());
    EXPECT_EQ(replaced.modifications.size(), 2u);
    if (replaced.modifications.size() == 2) {
      // In ascending id order.
      const auto* updated = std::get_if<sync_types::QueryUpdated>(&replaced.modifications[0].kind);
      EXPECT_TRUE(updated != nullptr && updated->query_id.value == 2 &&
                  updated->value.as_str() == "false");
      const auto* removed = std::get_if<sync_types::QueryRemoved>(&replaced.modifications[1].kind);
      EXPECT_TRUE(removed != nullptr && removed->query_id.value == 3);
    }

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

// A recoverable subscription-stream failure ends the run with that error, after the connection
// was held until the reconnect limiter admits it, the client acts, or the client goes.
TEST_P(SyncWorkerTest, RecoverableFailureHoldsTheConnection) {
  auto outcomes = [](std::string_view outcome) {
    auto series = metrics::SYNC_SUBSCRIPTION_RECONNECT_DELAY_TOTAL->find({std::string(outcome)});
    return series ? series->value.get() : 0;
  };
  auto affected = [] {
    return metrics::SYNC_SUBSCRIPTION_RECONNECT_AFFECTED_QUERY_SET_TOTAL->value().count();
  };
  // What the client does while the connection is held.
  enum class Then { Nothing, EventThenModify, Close };
  struct Case {
    std::string name;
    bool limiter;
    bool partition_closed;  // another session took the partition's rate first
    bool fail_first_round;  // the failure hits the round of a query-set change not yet answered
    Then then;
    std::string outcome;  // empty: none recorded
  };
  const std::vector<Case> cases = {
      {"no limiter", false, false, false, Then::Nothing, ""},
      {"admitted", true, false, false, Then::Nothing, "admitted"},
      {"query set change outstanding", true, true, true, Then::Nothing, "client_activity"},
      {"event ignored, then a change", true, true, false, Then::EventThenModify, "client_activity"},
      {"client gone", true, true, false, Then::Close, "browser_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->recoverable_failures = false;
    std::shared_ptr<SubscriptionReconnectRateLimiter> limiter;
    if (c.limiter) limiter = std::make_shared<SubscriptionReconnectRateLimiter>(1.0);
    if (c.partition_closed) {
      // Admitted at once, it keeps the partition closed for 1000 s.
      (void)limiter->reserve(0, 1000, rt().monotonic_now());
    }
    Session s = Session::make(
        api_, od_->rt, [](sync_types::SessionId) {}, limiter);
    const auto outcome_before = c.outcome.empty() ? 0 : outcomes(c.outcome);
    const auto affected_before = affected();
    auto body = [&](Running& running) -> runtime::Future<void> {
      if (c.fail_first_round) {
        api_->recoverable_failures = true;
        co_await s.send(rt(), add_query(0, 1, "q.js:count"));
      } else {
        co_await s.send(rt(), add_query(0, 1, "q.js:count"));
        (void)co_await s.next_transition(rt());
        api_->recoverable_failures = true;
        co_await add_note();
      }
      // The run has failed once the affected query set is recorded; the connection may still be
      // held.
      for (int i = 0; i < 1000 && affected() == affected_before; ++i) co_await rt().wait(10ms);
      co_await rt().wait(100ms);
      if (c.then == Then::EventThenModify) {
        ClientMessage event{
            ClientMessage::Event{sync_types::ClientEvent{"Unknown", json::Value()}}};
        co_await s.send(rt(), std::move(event));
        co_await rt().wait(100ms);
        EXPECT_FALSE(running.task.done());
        co_await s.send(rt(), add_query(1, 2, "q.js:any"));
      } else if (c.then == Then::Close) {
        EXPECT_FALSE(running.task.done());
        s.to_worker.close();
      }
      std::optional<errors::Error> ended;
      try {
        co_await running.finish();
      } catch (const errors::Error& e) {
        ended.emplace(e);
      }
      EXPECT_TRUE(ended && application::api::is_recoverable_subscription_stream_failure(*ended));
    };
    run(with_worker(s, body));
    EXPECT_EQ(affected(), affected_before + 1);
    if (!c.outcome.empty()) {
      EXPECT_EQ(outcomes(c.outcome), outcome_before + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncWorkerTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

// ---- without an application

TEST(SyncWorkerIdentity, AuthenticationUpdateError) {
  struct Case {
    errors::ErrorMetadata failure;
    bool becomes_auth_update_failed;
  };
  const std::vector<Case> cases = {
      {errors::ErrorMetadata::forbidden("NoAccess", "not yours"), true},
      {errors::ErrorMetadata::unauthenticated("BadToken", "bad token"), true},
      {errors::ErrorMetadata::bad_request("Malformed", "malformed"), true},
      {errors::ErrorMetadata::overloaded("Busy", "try later"), false},
  };
  for (const Case& c : cases) {
    const std::string tag(c.failure.short_msg.str());
    const std::string message(c.failure.msg.str());
    const errors::Error out = SyncWorker::authentication_update_error(errors::Error(c.failure));
    const errors::ErrorMetadata* md = errors::find_metadata(out);
    ASSERT_NE(md, nullptr) << tag;
    EXPECT_EQ(md->code.kind() == errors::ErrorCode::Kind::AuthUpdateFailed,
              c.becomes_auth_update_failed)
        << tag;
    EXPECT_EQ(md->short_msg.str(), tag);
    EXPECT_EQ(md->msg.str(), message);
  }
  // Without metadata: unchanged.
  EXPECT_EQ(SyncWorker::authentication_update_error(errors::Error("boom")).display(), "boom");
}

TEST(SyncWorkerIdentity, ParseAdminComponentPath) {
  const Identity user(Identity::User{common::identity::UserIdentity{
      std::make_shared<const sync_types::UserIdentityAttributes>()}});
  const sync_types::UdfPath path = sync_types::UdfPath::from_str("q:get");
  struct Case {
    std::string component;
    Identity identity;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", user, true},
      {"", Identity::unknown(), true},
      {"chat", user, false},
      {"chat", Identity::unknown(), false},
      {"chat", Identity::system(), true},
  };
  for (const Case& c : cases) {
    const auto caught = errors::testing::catch_error([&] {
      const auto parsed = SyncWorker::parse_admin_component_path(c.component, path, c.identity);
      EXPECT_EQ(parsed.udf_path.to_string(), "q.js:get");
      EXPECT_EQ(parsed.component.is_root(), c.component.empty());
    });
    EXPECT_EQ(caught.thrown, !c.allowed) << c.component;
    if (caught.thrown) {
      EXPECT_EQ(caught.message,
                "Only admin or system users can call functions on non-root components directly");
    }
  }
  // A path that does not parse fails with the parser's error.
  EXPECT_TRUE(errors::testing::catch_error([&] {
                (void)SyncWorker::parse_admin_component_path("a//b", path, Identity::system());
              }).thrown);
}

// The loop's timing on the test runtime. No client message arrives, so the application is
// never called: the facade is only held.
class SyncWorkerLoopTest : public SyncWorkerTest {};

TEST_P(SyncWorkerLoopTest, PingsEveryFifteenSecondsAndRunsNoRound) {
  auto test_rt = runtime::TestRuntime::make();
  Session s = Session::make(api_, test_rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    for (int i = 1; i <= 3; ++i) {
      ServerMessage message = co_await s.next(*test_rt, 60s);
      EXPECT_TRUE(std::holds_alternative<sync_types::Ping>(message.kind)) << message.type_name();
      EXPECT_EQ(test_rt->elapsed(), i * kSyncPingInterval);
    }
    EXPECT_FALSE(s.worker->update_scheduled());
    // The client going away ends the run with success.
    s.to_worker.close();
    co_await running.finish();
    EXPECT_EQ(test_rt->elapsed(), 3 * kSyncPingInterval);
  };
  test_rt->block_on(with_worker(s, body));
}

TEST_P(SyncWorkerLoopTest, EndsOnceTheSendLoopIsGone) {
  auto test_rt = runtime::TestRuntime::make();
  Session s = Session::make(api_, test_rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await test_rt->wait(1s);
    // Dropping the receiving end wakes the worker, which ends at once instead of waking on every
    // poll until its next Ping fails.
    { SingleFlightReceiver gone = std::move(s.from_worker); }
    co_await running.finish();
    EXPECT_EQ(test_rt->elapsed(), 1s);
  };
  test_rt->block_on(with_worker(s, body));
}

TEST_P(SyncWorkerLoopTest, DroppedBeforeConnectRecordsConnectError) {
  auto errors_recorded = [] {
    auto series = metrics::SYNC_CONNECT_SECONDS->find({"error", "0"});
    return series ? series->value.count() : 0;
  };
  const auto before = errors_recorded();
  bool called = false;
  {
    Session s = Session::make(api_, runtime::TestRuntime::make(),
                              [&](sync_types::SessionId) { called = true; });
  }
  EXPECT_EQ(errors_recorded(), before + 1);
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncWorkerLoopTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

// Run with REQUEST_TRACE_SAMPLE_CONFIG sampling every round: a round is one trace, its root
// "sync-worker/update-queries" and one "update_query" child per query it runs.
class SyncWorkerTraceTest : public SyncWorkerTest {};

struct CollectedSpans : common::tracing::SpanReporter {
  void report(std::vector<common::tracing::SpanRecord> spans) override {
    std::lock_guard lock(mutex);
    traces.push_back(std::move(spans));
  }
  std::mutex mutex;
  std::vector<std::vector<common::tracing::SpanRecord>> traces;
};

std::string property(const common::tracing::SpanRecord& span, const std::string& key) {
  for (const auto& [k, v] : span.properties) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST_P(SyncWorkerTraceTest, EachRoundIsATraceWithAChildPerQuery) {
  auto spans = std::make_shared<CollectedSpans>();
  common::tracing::set_span_reporter(spans);
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    (void)co_await s.next_transition(rt());
    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
  common::tracing::set_span_reporter(nullptr);

  std::lock_guard lock(spans->mutex);
  bool found = false;
  for (const auto& trace : spans->traces) {
    const common::tracing::SpanRecord* root = nullptr;
    for (const auto& span : trace) {
      if (span.name == "sync-worker/update-queries") root = &span;
    }
    if (root == nullptr) continue;
    EXPECT_EQ(property(*root, "udf_type"), "query");
    for (const auto& span : trace) {
      if (span.name != "update_query") continue;
      found = true;
      EXPECT_EQ(span.parent_span_id, root->span_id);
      EXPECT_EQ(span.trace_id, root->trace_id);
      EXPECT_NE(property(span, "udf_path").find("count"), std::string::npos)
          << property(span, "udf_path");
    }
  }
  EXPECT_TRUE(found) << spans->traces.size() << " traces";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncWorkerTraceTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace worker_test
}  // namespace
}  // namespace quorva::sync
