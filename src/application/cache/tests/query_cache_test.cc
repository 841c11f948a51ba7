// The query cache store on its own: keys, planning decisions, publishing, removal, the byte
// bound and the result channel.
#include "application/cache/query_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>

#include "application/cache/metrics.h"
#include "common/components/component_id.h"
#include "runtime/testing.h"

namespace quorva::application::cache {
namespace {
namespace query_cache_test {

using common::functions::AllowedVisibility;
using common::identity::IdentityCacheKey;
using common::types::RepeatableTimestamp;
using sync_types::Timestamp;

const IdentityCacheKey kAlice = IdentityCacheKey::DeploymentAdmin{"quorva", {"alice"}};
const IdentityCacheKey kBob = IdentityCacheKey::DeploymentAdmin{"quorva", {"bob00"}};

QueryCacheTenantId tenant() {
  static const QueryCacheTenantId t = QueryCacheTenantId::allocate();
  return t;
}

RequestedCacheKey request(std::string args = "[1]", IdentityCacheKey who = kAlice,
                          common::query::QueryJournal journal = {},
                          QueryCacheTenantId t = tenant()) {
  return RequestedCacheKey(
      t, common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str("q.js:f")},
      sync_types::SerializedArgs::from_slice(args), std::move(who), std::move(journal),
      AllowedVisibility::PublicOnly);
}

common::query::QueryJournal journal_at(uint8_t byte) {
  return common::query::QueryJournal{common::query::Cursor{
      common::interval::CursorPosition::after(common::interval::BinaryKey({byte})),
      std::vector<uint8_t>(32, 7)}};
}

CacheResult result_at(uint64_t run_ts, uint64_t token_ts, bool observed_identity = false,
                      common::query::QueryJournal journal = {}) {
  auto outcome = std::make_shared<udf::UdfOutcome>(
      udf::UdfOutcome{.path = {common::components::ComponentPath::root(),
                               sync_types::CanonicalizedUdfPath::from_str("q.js:f")},
                      .arguments = sync_types::SerializedArgs::from_slice("[1]"),
                      .identity = common::identity::InertIdentity::Unknown{},
                      .unix_timestamp = {},
                      .observed_identity = observed_identity,
                      .log_lines = {},
                      .audit_log_lines = {},
                      .journal = std::move(journal),
                      .result = udf::PackedResult::from_stored_text("1"),
                      .syscall_trace = {},
                      .udf_server_version = std::nullopt,
                      .user_execution_time = {}});
  return CacheResult{
      std::move(outcome),
      database::Token(std::make_shared<const database::ReadSet>(), Timestamp::from_u64(token_ts)),
      Timestamp::from_u64(run_ts),
      udf::VisibilityInfo{common::components::ComponentId::root(), false,
                          model::modules::Visibility::Public}};
}

RepeatableTimestamp ts(uint64_t n) {
  return RepeatableTimestamp::new_validated(Timestamp::from_u64(n));
}

const runtime::Instant kStart{};

std::string plan_name(QueryCache& cache, const RequestedCacheKey& r, uint64_t at,
                      runtime::Instant now = kStart) {
  auto planned = cache.plan_cache_op(r, std::nullopt, kStart, now, ts(at));
  return planned.has_value() ? std::string(planned->first.name()) : "none";
}

// Stores `result` the way a finished request does: plan (inserting a waiting entry), complete.
void compute(const std::shared_ptr<QueryCache>& shared, const RequestedCacheKey& r,
             const CacheResult& result) {
  auto planned = shared->plan_cache_op(r, std::nullopt, kStart, kStart, ts(result.run_ts.nanos()));
  ASSERT_TRUE(planned.has_value());
  auto& go = std::get<CacheOp::Go>(planned->first.v);
  ASSERT_TRUE(go.inserted);
  WaitingEntryGuard guard(shared, planned->second, go.id);
  guard.complete(r.cache_keys_after_execution(*result.outcome), result);
}

TEST(QueryCacheKeys, EqualityAndHashCoverEveryField) {
  const StoredCacheKey base = request().precise_cache_key();
  const QueryCacheTenantId other_tenant = QueryCacheTenantId::allocate();
  struct Case {
    const char* name;
    StoredCacheKey key;
  };
  const Case cases[] = {
      {"args written differently", request("[ 1]").precise_cache_key()},
      {"other identity", request("[1]", kBob).precise_cache_key()},
      {"no identity", base.with_identity(std::nullopt)},
      {"other journal", base.with_journal(journal_at(1))},
      {"other tenant", request("[1]", kAlice, {}, other_tenant).precise_cache_key()},
      {"all visibility", StoredCacheKey(tenant(), base.path(), base.args(), base.identity(),
                                        base.journal(), AllowedVisibility::All)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.key == base) << c.name;
  }
  const StoredCacheKey same = request().precise_cache_key();
  EXPECT_TRUE(same == base);
  EXPECT_EQ(same.hash(), base.hash());
  // The cursor's bytes count in the size.
  EXPECT_EQ(base.with_journal(journal_at(1)).size(), base.size() + 1 + 32);
}

TEST(QueryCacheKeys, KeysAfterExecution) {
  const RequestedCacheKey r = request("[1]", kAlice, journal_at(1));
  const StoredCacheKey precise = r.precise_cache_key();
  const StoredCacheKey anyone = precise.with_identity(std::nullopt);

  auto same_journal = r.cache_keys_after_execution(*result_at(1, 1, false, journal_at(1)).outcome);
  ASSERT_EQ(same_journal.size(), 1u);
  EXPECT_TRUE(same_journal[0] == anyone);

  auto read_identity = r.cache_keys_after_execution(*result_at(1, 1, true, journal_at(1)).outcome);
  ASSERT_EQ(read_identity.size(), 1u);
  EXPECT_TRUE(read_identity[0] == precise);

  auto new_journal = r.cache_keys_after_execution(*result_at(1, 1, false, journal_at(2)).outcome);
  ASSERT_EQ(new_journal.size(), 2u);
  EXPECT_TRUE(new_journal[0] == anyone.with_journal(journal_at(2)));
  EXPECT_TRUE(new_journal[1] == anyone);
}

TEST(QueryCachePlan, SharedAndPreciseEntries) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  // A result that did not read the identity serves another identity.
  compute(cache, request("[1]"), result_at(90, 90));
  EXPECT_EQ(plan_name(*cache, request("[1]", kBob), 100), "Ready");
  // One that read it serves only its own identity.
  compute(cache, request("[2]"), result_at(90, 90, true));
  EXPECT_EQ(plan_name(*cache, request("[2]"), 100), "Ready");
  auto other = cache->plan_cache_op(request("[2]", kBob), std::nullopt, kStart, kStart, ts(100));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::get<CacheOp::Go>(other->first.v).inserted);
  // Entries of another tenant never match.
  const QueryCacheTenantId t2 = QueryCacheTenantId::allocate();
  auto foreign =
      cache->plan_cache_op(request("[1]", kBob, {}, t2), std::nullopt, kStart, kStart, ts(100));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->first.name(), "Go");
}

TEST(QueryCachePlan, PreciseEntryDecidesOverTheSharedOne) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  compute(cache, request("[1]"), result_at(90, 90));  // shared, ready at 90
  EXPECT_EQ(plan_name(*cache, request("[1]"), 92), "Ready");
  // A precise entry at 95 is found first: too new for 92, although the shared one would serve.
  cache->publish({request("[1]").precise_cache_key()}, result_at(95, 95, true));
  auto precise = cache->plan_cache_op(request("[1]"), std::nullopt, kStart, kStart, ts(92));
  ASSERT_TRUE(precise.has_value());
  EXPECT_EQ(precise->first.name(), "Go");
  EXPECT_FALSE(std::get<CacheOp::Go>(precise->first.v).inserted);
  EXPECT_TRUE(precise->second == request("[1]").precise_cache_key());
}

TEST(QueryCachePlan, TimestampsAndPeerTimeouts) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  compute(cache, request("[1]"), result_at(90, 90));
  EXPECT_EQ(plan_name(*cache, request("[1]"), 100), "Ready");
  EXPECT_EQ(plan_name(*cache, request("[1]"), 80), "Go");

  // A peer computing at 110 cannot serve 100; one at 100 can, until it outlives the budget.
  auto peer = cache->plan_cache_op(request("[2]"), std::nullopt, kStart, kStart, ts(110));
  ASSERT_TRUE(peer.has_value());
  auto below = cache->plan_cache_op(request("[2]"), std::nullopt, kStart, kStart, ts(100));
  ASSERT_TRUE(below.has_value());
  EXPECT_FALSE(std::get<CacheOp::Go>(below->first.v).inserted);

  auto peer100 = cache->plan_cache_op(request("[3]"), std::nullopt, kStart, kStart, ts(100));
  ASSERT_TRUE(peer100.has_value());
  const runtime::Instant later = kStart + std::chrono::seconds(2);
  auto waiting = cache->plan_cache_op(request("[3]"), std::nullopt, later, later, ts(100));
  ASSERT_TRUE(waiting.has_value());
  auto& wait = std::get<CacheOp::Wait>(waiting->first.v);
  EXPECT_EQ(wait.timeout, total_query_timeout() - std::chrono::seconds(2));

  const double timeouts = metrics::CACHE_PLAN_PEER_TIMEOUT_TOTAL->value().get();
  const runtime::Instant expired = kStart + total_query_timeout();
  EXPECT_EQ(plan_name(*cache, request("[3]"), 100, expired), "none");
  EXPECT_FALSE(cache->entry_kind(request("[3]").precise_cache_key()).has_value());
  EXPECT_EQ(metrics::CACHE_PLAN_PEER_TIMEOUT_TOTAL->value().get(), timeouts + 1);
}

TEST(QueryCachePublish, NewerResultsReplaceOlderOnesAreDropped) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  const RequestedCacheKey r = request();
  const RequestedCacheKey::Keys keys{r.precise_cache_key().with_identity(std::nullopt)};
  cache->publish(keys, result_at(90, 95));

  const double dropped = metrics::CACHE_DROP_CACHE_RESULT_TOO_OLD_TOTAL->value().get();
  cache->publish(keys, result_at(90, 95));  // same pair: dropped
  EXPECT_EQ(metrics::CACHE_DROP_CACHE_RESULT_TOO_OLD_TOTAL->value().get(), dropped + 1);
  cache->publish(keys, result_at(90, 99));  // later token: replaces
  auto planned = cache->plan_cache_op(r, std::nullopt, kStart, kStart, ts(100));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(std::get<CacheOp::Ready>(planned->first.v).result.token.ts(), Timestamp::from_u64(99));

  // remove_ready of another run timestamp leaves the entry; of its own removes it.
  cache->remove_ready(keys[0], Timestamp::from_u64(80));
  EXPECT_TRUE(cache->entry_kind(keys[0]).has_value());
  cache->remove_ready(keys[0], Timestamp::from_u64(90));
  EXPECT_FALSE(cache->entry_kind(keys[0]).has_value());
  EXPECT_EQ(cache->size(), 0u);
}

// A hit revalidated at a later timestamp leaves the stored entry there; an older token, another
// run's entry or another read set changes nothing, and the entry's size stays the same.
TEST(QueryCachePublish, AdvanceTokenMovesTheStoredTokenForward) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  const RequestedCacheKey r = request();
  const StoredCacheKey key = r.precise_cache_key().with_identity(std::nullopt);
  cache->publish({key}, result_at(90, 95));
  const size_t size = cache->size();
  auto stored_token = [&]() {
    auto planned = cache->plan_cache_op(r, std::nullopt, kStart, kStart, ts(200));
    return std::get<CacheOp::Ready>(planned->first.v).result.token;
  };
  const database::Token original = stored_token();
  cache->advance_token(key, Timestamp::from_u64(90),
                       database::Token(original.reads(), Timestamp::from_u64(150)));
  EXPECT_EQ(stored_token().ts(), Timestamp::from_u64(150));
  EXPECT_EQ(cache->size(), size);
  // Not backwards, not for another run timestamp, not with another read set.
  cache->advance_token(key, Timestamp::from_u64(90),
                       database::Token(original.reads(), Timestamp::from_u64(120)));
  cache->advance_token(key, Timestamp::from_u64(80),
                       database::Token(original.reads(), Timestamp::from_u64(180)));
  cache->advance_token(key, Timestamp::from_u64(90),
                       database::Token(std::make_shared<const database::ReadSet>(),
                                       Timestamp::from_u64(190)));
  EXPECT_EQ(stored_token().ts(), Timestamp::from_u64(150));
  // A key with no entry is left alone.
  cache->advance_token(request("[7]").precise_cache_key(), Timestamp::from_u64(90),
                       database::Token(original.reads(), Timestamp::from_u64(190)));
  EXPECT_FALSE(cache->entry_kind(request("[7]").precise_cache_key()).has_value());
}

TEST(QueryCacheSize, ByteBoundEvictsLeastRecentlyUsed) {
  // The size of one ready entry, measured on a roomy store.
  size_t one = 0;
  {
    QueryCache probe(1 << 20);
    probe.publish({request("[0]").precise_cache_key()}, result_at(1, 1));
    one = probe.size();
    ASSERT_GT(one, 0u);
  }
  auto key = [](int i) { return request("[" + std::to_string(i) + "]").precise_cache_key(); };

  QueryCache cache(2 * one);
  cache.publish({key(1)}, result_at(1, 1));
  cache.publish({key(2)}, result_at(1, 1));
  EXPECT_EQ(cache.size(), 2 * one);  // exactly at the limit: nothing evicted
  EXPECT_EQ(cache.entry_count(), 2u);

  // Using key 1 (remove_ready with another timestamp removes nothing) makes key 2 the oldest.
  cache.remove_ready(key(1), Timestamp::from_u64(77));
  const double evicted = metrics::QUERY_CACHE_EVICTED_TOTAL->value().get();
  cache.publish({key(3)}, result_at(1, 1));
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_TRUE(cache.entry_kind(key(1)).has_value());
  EXPECT_FALSE(cache.entry_kind(key(2)).has_value());
  EXPECT_TRUE(cache.entry_kind(key(3)).has_value());
  EXPECT_EQ(metrics::QUERY_CACHE_EVICTED_TOTAL->value().get(), evicted + 1);

  // An entry larger than the whole limit goes as soon as it is stored.
  QueryCache tiny(one - 1);
  tiny.publish({key(1)}, result_at(1, 1));
  EXPECT_EQ(tiny.entry_count(), 0u);
  EXPECT_EQ(tiny.size(), 0u);
}

TEST(QueryCacheGuard, DropClosesForWaitersCompleteBroadcastsToLateReceivers) {
  auto cache = std::make_shared<QueryCache>(1 << 20);
  const RequestedCacheKey r = request();
  {
    auto planned = cache->plan_cache_op(r, std::nullopt, kStart, kStart, ts(10));
    ASSERT_TRUE(planned.has_value());
    auto& go = std::get<CacheOp::Go>(planned->first.v);
    WaitingEntryGuard guard(cache, planned->second, go.id);
    auto waiter = cache->plan_cache_op(r, std::nullopt, kStart, kStart, ts(10));
    ASSERT_TRUE(waiter.has_value());
    ResultReceiver rx = std::get<CacheOp::Wait>(waiter->first.v).receiver;
    EXPECT_FALSE(rx.closed());
    go.sender.close();  // the computing request failed
    EXPECT_TRUE(rx.closed());
    EXPECT_FALSE(rx.result().has_value());
  }  // the guard removes its waiting entry
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);

  auto [tx, rx] = result_channel();
  tx.send(result_at(5, 5));
  ResultReceiver late = rx;  // cloned after publication
  ASSERT_TRUE(late.closed());
  ASSERT_TRUE(late.result().has_value());
  EXPECT_EQ(late.result()->run_ts, Timestamp::from_u64(5));
}

// A waiter's bounded wait: true once the channel closes in time (published or not), false at the
// deadline when it has not; the clock only moves in the test runtime when the test moves it.
TEST(QueryCacheWait, BoundedWaitForThePeer) {
  struct Case {
    const char* name;
    bool close_first;                                   // closed before the wait starts
    std::optional<std::chrono::milliseconds> close_at;  // closed while it waits
    bool publish;
    bool expected;
  };
  const Case cases[] = {
      {"already closed", true, std::nullopt, true, true},
      {"published in time", false, std::chrono::milliseconds(400), true, true},
      {"closed empty in time", false, std::chrono::milliseconds(400), false, true},
      {"nothing before the deadline", false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make(3);
    auto [tx, rx] = result_channel();
    std::optional<ResultSender> sender(std::move(tx));
    auto finish = [&] {
      if (c.publish) sender->send(result_at(5, 5));
      sender.reset();
    };
    if (c.close_first) finish();
    auto answer = std::make_shared<std::optional<bool>>();
    auto waiting = [](ResultReceiver receiver, runtime::TestRuntime& r,
                      std::shared_ptr<std::optional<bool>> out) -> runtime::Future<void> {
      *out = co_await receiver.wait_for(r, std::chrono::seconds(1));
    };
    boost::asio::co_spawn(rt->executor(), waiting(rx, *rt, answer), boost::asio::detached);
    rt->run_until_idle();
    if (c.close_at) {
      EXPECT_FALSE(answer->has_value());
      rt->advance(*c.close_at);
      finish();
      rt->run_until_idle();
    } else if (!c.close_first) {
      rt->advance(std::chrono::milliseconds(999));
      EXPECT_FALSE(answer->has_value());
      rt->advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, c.expected);
    EXPECT_EQ(rx.result().has_value(), c.publish && c.expected);
  }
}

}  // namespace query_cache_test
}  // namespace
}  // namespace quorva::application::cache
