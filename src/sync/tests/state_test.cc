// The session state over subscriptions whose invalidation the test fires: version checks, the
// query set through rounds (insert, take, fetch, complete, refill), result digests, the waits for
// invalidation with their aborts and cancellation, identity expiry and revalidation, and the
// awaiting-retry mark.
#include "sync/state.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "common/knobs/knobs.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sync/metrics.h"

namespace quorva::sync {
namespace {
namespace state_test {

using errors::testing::catch_error;
using sync_types::IdentityVersion;
using sync_types::QueryId;
using sync_types::QuerySetVersion;
using sync_types::StateVersion;
using sync_types::Timestamp;

constexpr uint64_t kPartition = 7;

// A subscription the test invalidates by hand.
class ManualSubscription final : public application::api::SubscriptionTrait {
 public:
  runtime::Future<std::optional<Timestamp>> wait_for_invalidation() override {
    co_await invalidated->wait();
    co_return std::nullopt;
  }
  runtime::Future<application::api::SubscriptionValidity> extend_validity(Timestamp) override {
    co_return application::api::SubscriptionValid{};
  }
  std::shared_ptr<runtime::AsyncEvent> invalidated = runtime::AsyncEvent::make();
};

sync_types::Query query(uint32_t id) {
  return sync_types::Query{QueryId(id), sync_types::UdfPath::from_str("app:list"),
                           sync_types::SerializedArgs::from_slice("[{}]"), std::nullopt,
                           std::nullopt};
}
QueryResult packed(std::string text) {
  return value::JsonPackedValue<value::QuorvaValue>::from_stored_text(std::move(text));
}
QueryResult js_error(std::string message, bool redacted) {
  return application::function_log::RedactedJsError(
      errors::JsError(std::move(message)), redacted,
      common::execution_context::RequestId::from_str("req"));
}

double counter(metrics::CounterVec& m) {
  auto s = m.find({std::to_string(kPartition)});
  return s ? static_cast<double>(s->value.get()) : 0;
}

class SyncStateTest : public ::testing::Test {
 protected:
  // One round: every query the state lists completes with `result` and a fresh subscription.
  std::vector<std::optional<sync_types::StateModification>> round(
      const std::function<QueryResult()>& result, std::vector<std::string> lines = {}) {
    (void)state_.take_subscriptions();
    std::vector<std::optional<sync_types::StateModification>> out;
    for (const QueryToFetch& f : state_.need_fetch()) {
      auto sub = std::make_shared<ManualSubscription>();
      subs_[f.query.query_id.value] = sub;
      out.push_back(state_.complete_fetch(f.query.query_id, result(), lines, std::nullopt, sub));
    }
    state_.fill_invalidation_futures();
    state_.validate();
    return out;
  }
  std::vector<std::optional<sync_types::StateModification>> round(
      const std::string& value, std::vector<std::string> lines = {}) {
    return round([&] { return packed(value); }, std::move(lines));
  }

  // Runs `next_invalidated_query` as a task until nothing is left to run.
  std::unique_ptr<runtime::SpawnHandle> watch(std::optional<QueryId>& out) {
    auto handle =
        rt_->spawn("watch", [](SyncState& s, std::optional<QueryId>& out) -> runtime::Future<void> {
          out = co_await s.next_invalidated_query();
        }(state_, out));
    rt_->run_until_idle();
    return handle;
  }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  SyncState state_{kPartition};
  std::map<uint32_t, std::shared_ptr<ManualSubscription>> subs_;
};

TEST_F(SyncStateTest, QuerySetAndIdentityVersions) {
  state_.validate();
  EXPECT_EQ(state_.current_version(), StateVersion{});
  state_.modify_query_set(
      QuerySetVersion(0), QuerySetVersion(1),
      {sync_types::QuerySetModification{sync_types::QuerySetModification::Add{query(1)}}});
  EXPECT_EQ(state_.received_client_version().query_set, QuerySetVersion(1));

  struct Case {
    uint32_t base, next;
    std::optional<std::string> tag;
    std::string message;
  };
  const Case cases[] = {
      {0, 2, "BaseVersionMismatch", "Base version 0 passed up doesn't match the current version 1"},
      {1, 1, std::nullopt,
       "Condition failed: `base_version < new_version` (QuerySetVersion(1) vs QuerySetVersion(1))"},
      {1, 0, std::nullopt,
       "Condition failed: `base_version < new_version` (QuerySetVersion(1) vs QuerySetVersion(0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto caught = catch_error([&] {
      state_.modify_query_set(
          QuerySetVersion(c.base), QuerySetVersion(c.next),
          {sync_types::QuerySetModification{sync_types::QuerySetModification::Remove{QueryId(1)}}});
    });
    EXPECT_EQ(caught.tag, c.tag);
    EXPECT_EQ(caught.message, c.message);
    // Refused modifications are dropped and the received version stays.
    EXPECT_EQ(state_.received_client_version().query_set, QuerySetVersion(1));
  }
  EXPECT_EQ(state_.take_pending_modifications().size(), 1u);

  const auto system = common::identity::Identity::system();
  state_.modify_identity(system, {}, IdentityVersion(0));
  state_.modify_identity(system, {}, IdentityVersion(1));
  EXPECT_EQ(state_.received_client_version().identity, IdentityVersion(2));
  EXPECT_EQ(catch_error([&] { state_.modify_identity(system, {}, IdentityVersion(0)); }).message,
            "Condition failed: `self.received_client_version.identity == base_version` "
            "(IdentityVersion(2) vs IdentityVersion(0))");
  EXPECT_EQ(state_.received_client_version().identity, IdentityVersion(2));
}

TEST_F(SyncStateTest, AdvanceVersionIsLexicographic) {
  const double empty_before = counter(*metrics::SYNC_EMPTY_TRANSITION_TOTAL);
  const StateVersion v{QuerySetVersion(2), IdentityVersion(1), Timestamp::from_u64(5)};
  state_.advance_version(v);
  state_.advance_version(v);  // equal: an empty transition
  EXPECT_EQ(counter(*metrics::SYNC_EMPTY_TRANSITION_TOTAL), empty_before + 1);

  const StateVersion backwards[] = {
      {QuerySetVersion(1), IdentityVersion(9), Timestamp::from_u64(9)},
      {QuerySetVersion(2), IdentityVersion(0), Timestamp::from_u64(9)},
      {QuerySetVersion(2), IdentityVersion(1), Timestamp::from_u64(4)},
  };
  for (const StateVersion& b : backwards) {
    EXPECT_EQ(catch_error([&] { state_.advance_version(b); }).message,
              "Version went backwards: " + v.debug_string() + " > " + b.debug_string());
  }
  EXPECT_EQ(state_.current_version(), v);
  const StateVersion forward{QuerySetVersion(3), IdentityVersion(0), Timestamp::from_u64(0)};
  state_.advance_version(forward);
  EXPECT_EQ(state_.current_version(), forward);
}

TEST_F(SyncStateTest, QueriesThroughRounds) {
  state_.insert(query(1));
  EXPECT_TRUE(state_.refill_needed());
  EXPECT_EQ(catch_error([&] { state_.insert(query(1)); }).message, "Duplicate query ID: 1");
  auto first = round("1.0", {"a"});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].has_value());
  const auto& updated = std::get<sync_types::QueryUpdated>(first[0]->kind);
  EXPECT_EQ(updated.value.as_str(), "1.0");
  EXPECT_EQ(updated.log_lines.lines, std::vector<std::string>{"a"});
  EXPECT_FALSE(state_.refill_needed());

  // A query only pending is removed from the pending ones; an unknown id is refused.
  state_.insert(query(2));
  state_.remove(QueryId(2));
  EXPECT_TRUE(state_.new_queries().empty());
  EXPECT_EQ(catch_error([&] { state_.remove(QueryId(9)); }).message, "Nonexistent query id: 9");

  // The round's failures.
  auto taken = state_.take_subscriptions();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(catch_error([&] { state_.refill_subscription(QueryId(9), nullptr); }).message,
            "Nonexistent query ID: 9");
  EXPECT_EQ(catch_error([&] {
              (void)state_.complete_fetch(QueryId(9), packed("1"), {}, std::nullopt, nullptr);
            }).message,
            "Nonexistent query ID: 9");
  state_.refill_subscription(QueryId(1), taken.at(QueryId(1)));
  EXPECT_EQ(catch_error([&] {
              (void)state_.complete_fetch(QueryId(1), packed("1"), {}, std::nullopt, nullptr);
            }).message,
            "Completing future for query that was already up-to-date: 1");
  state_.fill_invalidation_futures();
  state_.validate();

  // A synced id inserted again completes as a duplicate.
  state_.insert(query(1));
  (void)state_.take_subscriptions();
  EXPECT_EQ(catch_error([&] {
              (void)state_.complete_fetch(QueryId(1), packed("1.0"), {}, std::nullopt, nullptr);
            }).message,
            "Duplicate query ID: 1");
}

TEST_F(SyncStateTest, NewQueryAndTakeSubscriptionsEdges) {
  // Nothing synced: nothing taken, no refill needed; a query set without a result cannot refill.
  EXPECT_TRUE(state_.take_subscriptions().empty());
  EXPECT_FALSE(state_.refill_needed());
  state_.insert(query(3));
  state_.insert(query(1));
  const auto fetch = state_.need_fetch();
  ASSERT_EQ(fetch.size(), 2u);
  EXPECT_EQ(fetch[0].query.query_id, QueryId(1));  // ascending ids
  EXPECT_FALSE(fetch[0].had_result);
  auto sub = std::make_shared<ManualSubscription>();
  (void)state_.complete_fetch(QueryId(1), packed("1"), {}, std::string("j1"), sub);
  EXPECT_EQ(state_.queries().at(QueryId(1)).query.journal,
            std::optional<std::optional<std::string>>(std::string("j1")));
  (void)state_.complete_fetch(QueryId(3), packed("3"), {}, std::nullopt, sub);
  state_.fill_invalidation_futures();
  state_.validate();

  // The synced query held by a round comes first, flagged as having had a result.
  (void)state_.take_subscriptions();
  state_.insert(query(2));
  const auto again = state_.need_fetch();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].query.query_id, QueryId(1));
  EXPECT_TRUE(again[0].had_result);
  EXPECT_EQ(again[2].query.query_id, QueryId(2));
  EXPECT_FALSE(again[2].had_result);
}

TEST_F(SyncStateTest, ResultDigests) {
  const double dedup_before = counter(*metrics::SYNC_QUERY_RESULT_DEDUP_TOTAL);
  const double failed_before = counter(*metrics::SYNC_QUERY_FAILED_TOTAL);
  state_.insert(query(1));
  ASSERT_TRUE(round("\"x\"", {"line"})[0].has_value());

  // Each row re-runs query 1; `sent` tells whether the result differs from the one before.
  struct Case {
    std::string name;
    std::function<QueryResult()> result;
    std::vector<std::string> lines;
    bool sent;
  };
  const Case cases[] = {
      {"same value, same lines", [] { return packed("\"x\""); }, {"line"}, false},
      {"other lines", [] { return packed("\"x\""); }, {"other"}, true},
      {"no lines", [] { return packed("\"x\""); }, {}, true},
      {"lines split differently", [] { return packed("\"x\""); }, {"oth", "er"}, true},
      {"the same text as an error", [] { return js_error("\"x\"", false); }, {}, true},
      {"same error again, other request", [] { return js_error("\"x\"", false); }, {}, false},
      {"same error, redacted", [] { return js_error("\"x\"", true); }, {}, true},
      {"a value again", [] { return packed("\"x\""); }, {}, true},
  };
  int dups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = round(c.result, c.lines);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].has_value(), c.sent);
    if (!c.sent) ++dups;
  }
  EXPECT_EQ(counter(*metrics::SYNC_QUERY_RESULT_DEDUP_TOTAL), dedup_before + dups);
  EXPECT_EQ(counter(*metrics::SYNC_QUERY_FAILED_TOTAL), failed_before + 2);

  // The digest itself: the value's bytes, 0xFF, then each line's length (8 bytes, little
  // endian) and its bytes. Without lines: the value and 0xFF only.
  const auto digest_of = [](std::string_view value, const std::vector<std::string>& lines) {
    value::Sha256 h;
    h.write(value);
    h.write(std::string_view("\xff", 1));
    for (const std::string& line : lines) {
      std::string len(8, '\0');
      for (size_t i = 0; i < 8; ++i) len[i] = static_cast<char>((line.size() >> (8 * i)) & 0xff);
      h.write(len);
      h.write(line);
    }
    return h.finalize();
  };
  (void)round("[1]", {});
  EXPECT_EQ(state_.queries().at(QueryId(1)).result_hash, (ResultHash{true, digest_of("[1]", {})}));
  (void)round("[1]", {"ab", "c"});
  EXPECT_EQ(state_.queries().at(QueryId(1)).result_hash,
            (ResultHash{true, digest_of("[1]", {"ab", "c"})}));

  // An error is sent as its display text with its custom data.
  auto data_error = errors::JsError("boom");
  data_error.custom_data = value::QuorvaValue::int64(4);
  const auto out = round(
      [&] {
        return QueryResult(application::function_log::RedactedJsError(
            data_error, false, common::execution_context::RequestId::from_str("req")));
      },
      {});
  ASSERT_TRUE(out[0].has_value());
  const auto& failed = std::get<sync_types::QueryFailed>(out[0]->kind);
  EXPECT_NE(failed.error_message.find("boom"), std::string::npos);
  ASSERT_TRUE(failed.error_data.has_value());
  EXPECT_EQ(failed.error_data->unpack(), value::QuorvaValue::int64(4));
}

TEST_F(SyncStateTest, InvalidationWaits) {
  // A new state watches nothing: the wait never finishes.
  std::optional<QueryId> seen;
  auto idle = watch(seen);
  EXPECT_FALSE(idle->is_finished());
  idle->shutdown();
  rt_->run_until_idle();

  state_.insert(query(1));
  state_.insert(query(2));
  state_.insert(query(3));
  (void)round("1");

  // A dropped wait leaves every query watched.
  auto dropped = watch(seen);
  EXPECT_FALSE(dropped->is_finished());
  dropped->shutdown();
  rt_->run_until_idle();
  EXPECT_FALSE(seen.has_value());
  state_.validate();

  // Removing a watched query whose invalidation already fired skips its wait.
  subs_[1]->invalidated->set();
  state_.remove(QueryId(1));
  EXPECT_EQ(subs_[1].use_count(), 1);  // the state let go of the removed query's subscription
  subs_[2]->invalidated->set();
  EXPECT_EQ(rt_->block_on(state_.next_invalidated_query()), QueryId(2));
  EXPECT_TRUE(state_.refill_needed());
  // While a refill is needed nothing is polled, even a fired invalidation.
  subs_[3]->invalidated->set();
  auto held = watch(seen);
  EXPECT_FALSE(held->is_finished());
  held->shutdown();
  rt_->run_until_idle();
  state_.validate();  // no subscription is required while a refill is needed

  // The round hands 2 a still-valid subscription back; 3 gets a new result. Only the new wait
  // fires.
  auto taken = state_.take_subscriptions();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(subs_[3].use_count(), 2);  // the test and the round: the state holds none
  state_.refill_subscription(QueryId(2), std::make_shared<ManualSubscription>());
  auto fresh = std::make_shared<ManualSubscription>();
  (void)state_.complete_fetch(QueryId(3), packed("2"), {}, std::nullopt, fresh);
  taken.clear();
  state_.fill_invalidation_futures();
  state_.validate();
  auto pending = watch(seen);
  EXPECT_FALSE(seen.has_value());
  fresh->invalidated->set();
  rt_->run_until_idle();
  EXPECT_EQ(seen, QueryId(3));

  // A synced query with neither subscription nor wait cannot be watched.
  taken = state_.take_subscriptions();
  EXPECT_EQ(catch_error([&] { state_.fill_invalidation_futures(); }).message,
            "Missing subscription for 2");
  EXPECT_TRUE(state_.refill_needed());
  EXPECT_NO_THROW(state_.validate());  // the refill is still needed
}

// The session loop drops the wait whenever something else comes first: the dropped wait must
// leave every query watched, and the next wait must still see an invalidation. A session watching
// one query waits on it alone, others on all of theirs together: both ways are run.
class SyncStateWaitTest : public SyncStateTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SyncStateWaitTest, DroppedWaitKeepsWatching) {
  const uint32_t count = GetParam();
  for (uint32_t id = 1; id <= count; ++id) state_.insert(query(id));
  (void)round("1");
  for (int turn = 0; turn < 3; ++turn) {
    std::optional<QueryId> seen;
    auto dropped = watch(seen);
    dropped->shutdown();
    rt_->run_until_idle();
    EXPECT_FALSE(seen.has_value());
  }
  subs_[count]->invalidated->set();
  EXPECT_EQ(rt_->block_on(state_.next_invalidated_query()), QueryId(count));
  EXPECT_TRUE(state_.refill_needed());
  // Dropped just as the invalidation is seen: the query is not lost either.
  (void)round("1");
  std::optional<QueryId> seen;
  auto racing = watch(seen);
  subs_[1]->invalidated->set();
  racing->shutdown();
  rt_->run_until_idle();
  if (!seen) {
    EXPECT_FALSE(state_.refill_needed());
    EXPECT_EQ(rt_->block_on(state_.next_invalidated_query()), QueryId(1));
  } else {
    EXPECT_EQ(seen, QueryId(1));
  }
  // A round that takes the subscriptions while a wait runs: the wait sees nothing of them.
  (void)round("1");
  std::optional<QueryId> stale;
  auto running = watch(stale);
  auto taken = state_.take_subscriptions();
  subs_[1]->invalidated->set();
  rt_->run_until_idle();
  EXPECT_FALSE(stale.has_value());
  running->shutdown();
  rt_->run_until_idle();
  EXPECT_FALSE(stale.has_value());
}

INSTANTIATE_TEST_SUITE_P(QueryCounts, SyncStateWaitTest, ::testing::Values(1u, 2u));

TEST_F(SyncStateTest, AwaitingRetry) {
  state_.insert(query(1));
  state_.insert(query(2));
  (void)round("1");
  auto taken = state_.take_subscriptions();
  // The round finds 1 temporarily unavailable and hands 2 back.
  state_.mark_awaiting_retry(QueryId(1));
  state_.refill_subscription(QueryId(2), taken.at(QueryId(2)));
  EXPECT_TRUE(state_.has_queries_awaiting_retry());
  state_.fill_invalidation_futures();
  state_.validate();
  const auto again = state_.need_fetch();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].query.query_id, QueryId(1));
  EXPECT_TRUE(again[0].had_result);
  // Its old subscription no longer reports it; 2 is still watched.
  subs_[1]->invalidated->set();
  subs_[2]->invalidated->set();
  EXPECT_EQ(rt_->block_on(state_.next_invalidated_query()), QueryId(2));

  // The retry's result completes it like any other run.
  (void)state_.take_subscriptions();
  EXPECT_FALSE(state_
                   .complete_fetch(QueryId(1), packed("1"), {}, std::nullopt,
                                   std::make_shared<ManualSubscription>())
                   .has_value());
  EXPECT_FALSE(state_.has_queries_awaiting_retry());

  EXPECT_EQ(catch_error([&] { state_.mark_awaiting_retry(QueryId(5)); }).message,
            "Nonexistent query ID: 5");
}

TEST_F(SyncStateTest, Identities) {
  const auto now = std::chrono::system_clock::now();
  // A new state runs as the unknown identity.
  const auto initial = state_.identity(now);
  ASSERT_TRUE(std::holds_alternative<common::identity::Identity>(initial));
  EXPECT_TRUE(std::holds_alternative<common::identity::Identity::Unknown>(
      std::get<common::identity::Identity>(initial).variant()));

  const auto revalidate = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::nanoseconds(*common::knobs::ADMIN_IDENTITY_REVALIDATION_DELAY));
  const auto expire = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::nanoseconds(*common::knobs::ADMIN_IDENTITY_EXPIRATION_DELAY));
  ASSERT_LT(revalidate, expire);
  const auto admin_made = [&](std::chrono::seconds age) {
    common::identity::AdminIdentity admin;
    admin.instance_name = "app";
    admin.principal.who = common::identity::AdminIdentityPrincipal::Team{};
    admin.created = now - age;
    return common::identity::Identity(common::identity::Identity::InstanceAdmin{admin});
  };
  const sync_types::AuthenticationToken admin_token{
      sync_types::AuthenticationToken::Admin{"app|key", std::nullopt}};

  // Which identities come back as themselves and which as the stored token to re-authenticate.
  struct Case {
    std::string name;
    common::identity::Identity identity;
    bool token;
  };
  const Case cases[] = {
      {"system", common::identity::Identity::system(), false},
      {"fresh admin", admin_made(revalidate - std::chrono::seconds(1)), false},
      {"admin due for revalidation", admin_made(revalidate + std::chrono::seconds(1)), true},
      {"expired admin", admin_made(expire + std::chrono::seconds(1)), true},
  };
  uint32_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.modify_identity(c.identity, admin_token, IdentityVersion(version++));
    const auto got = state_.identity(now);
    EXPECT_EQ(std::holds_alternative<sync_types::AuthenticationToken>(got), c.token);
    if (c.token) {
      const auto& admin = std::get<sync_types::AuthenticationToken::Admin>(
          std::get<sync_types::AuthenticationToken>(got).kind);
      EXPECT_EQ(admin.key, "app|key");
    }
  }

  // Revalidation replaces the identity only.
  state_.update_revalidated_identity(admin_made(std::chrono::seconds(0)));
  EXPECT_TRUE(std::holds_alternative<common::identity::Identity>(state_.identity(now)));
  EXPECT_EQ(state_.received_client_version().identity, IdentityVersion(version));

  // A user identity runs until its expiration, then fails with TokenExpired.
  common::identity::UserIdentity user{std::make_shared<const sync_types::UserIdentityAttributes>()};
  user.expiration = now + std::chrono::seconds(1);
  state_.modify_identity(common::identity::Identity::User{user},
                         {sync_types::AuthenticationToken::User{"jwt"}},
                         IdentityVersion(version++));
  EXPECT_TRUE(std::holds_alternative<common::identity::Identity>(state_.identity(now)));
  for (const auto at : {now + std::chrono::seconds(1), now + std::chrono::seconds(60)}) {
    const auto expired = catch_error([&] { (void)state_.identity(at); });
    EXPECT_EQ(expired.tag, "TokenExpired");
    EXPECT_EQ(expired.message, "Quorva token identity expired");
  }
}

}  // namespace state_test
}  // namespace
}  // namespace quorva::sync
