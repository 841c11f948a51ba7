#include "sync/state.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/runtime/sync.h"
#include "errors/error_metadata.h"
#include "keybroker/identity.h"
#include "sync/metrics.h"

namespace quorva::sync {
namespace state_detail {

// One watched query's wait for invalidation. The state and the query both hold it; `aborted`
// cancels it without touching the set, and an aborted wait is dropped before it is polled again.
struct InvalidationWait {
  sync_types::QueryId query_id;
  SubscriptionHandle subscription;
  bool aborted = false;
};

}  // namespace state_detail

namespace {

using state_detail::InvalidationWait;

// Cancels the wait and lets go of its subscription: whoever else holds the handle (an update
// round) is then its only holder.
void abort_wait(std::shared_ptr<InvalidationWait>& wait) {
  if (!wait) return;
  wait->aborted = true;
  wait->subscription.reset();
  wait.reset();
}

runtime::Future<std::optional<sync_types::Timestamp>> wait_on(SubscriptionHandle subscription) {
  co_return co_await subscription->wait_for_invalidation();
}

namespace asio = boost::asio;
using sync_types::QueryId;

// "Condition failed: `<condition>`", then " (<a> vs <b>)" with the two values' debug texts unless
// one of them is longer than 40 characters.
[[noreturn]] void condition_failed(std::string_view condition, const std::string& a,
                                   const std::string& b) {
  std::string message = fmt::format("Condition failed: `{}`", condition);
  if (a.size() <= 40 && b.size() <= 40) message += fmt::format(" ({} vs {})", a, b);
  throw errors::Error(std::move(message));
}

void write_log_lines(value::Sha256& hasher, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::array<uint8_t, 8> len{};
    const uint64_t n = line.size();
    for (size_t i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    hasher.write(len);
    hasher.write(line);
  }
}

auto version_key(const sync_types::StateVersion& v) {
  return std::tuple(v.query_set.value, v.identity.value, v.ts.nanos());
}

}  // namespace

bool version_less(const sync_types::StateVersion& a, const sync_types::StateVersion& b) {
  return version_key(a) < version_key(b);
}

SyncState::SyncState(uint64_t partition_id)
    : identity_(common::identity::Identity::unknown()), partition_id_(partition_id) {}

SyncState::~SyncState() {
  for (const auto& wait : invalidation_futures_) wait->aborted = true;
}

void SyncState::modify_query_set(sync_types::QuerySetVersion base,
                                 sync_types::QuerySetVersion new_version,
                                 std::vector<sync_types::QuerySetModification> modifications) {
  if (base != received_.query_set) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "BaseVersionMismatch",
        fmt::format("Base version {} passed up doesn't match the current version {}", base.value,
                    received_.query_set.value)));
  }
  if (!(base < new_version)) {
    condition_failed("base_version < new_version", base.debug_string(), new_version.debug_string());
  }
  for (auto& m : modifications) pending_.push_back(std::move(m));
  received_.query_set = new_version;
}

void SyncState::modify_identity(common::identity::Identity identity,
                                sync_types::AuthenticationToken token,
                                sync_types::IdentityVersion base) {
  if (received_.identity != base) {
    condition_failed("self.received_client_version.identity == base_version",
                     received_.identity.debug_string(), base.debug_string());
  }
  identity_ = std::move(identity);
  auth_token_ = std::move(token);
  received_.identity = sync_types::IdentityVersion(received_.identity.value + 1);
}

void SyncState::update_revalidated_identity(common::identity::Identity identity) {
  identity_ = std::move(identity);
}

IdentityOrToken SyncState::identity(std::chrono::system_clock::time_point now) const {
  bool revalidate = false;
  try {
    revalidate = keybroker::check_valid(identity_, now);
  } catch (const errors::Error& e) {
    if (!e.is<keybroker::AdminIdentityExpired>()) throw;
    revalidate = true;
  }
  if (revalidate) return auth_token_;
  if (const auto* user = std::get_if<common::identity::Identity::User>(&identity_.variant())) {
    if (user->user.expiration <= now) {
      throw errors::Error(
          errors::ErrorMetadata::unauthenticated("TokenExpired", "Quorva token identity expired"));
    }
  }
  return identity_;
}

void SyncState::insert(sync_types::Query query) {
  const QueryId id = query.query_id;
  if (new_queries_.contains(id))
    throw errors::Error(fmt::format("Duplicate query ID: {}", id.value));
  new_queries_.emplace(id, std::move(query));
  refill_needed_ = true;
}

void SyncState::remove(QueryId id) {
  if (auto it = queries_.find(id); it != queries_.end()) {
    abort_wait(it->second.invalidation_future);
    queries_.erase(it);
    return;
  }
  if (new_queries_.erase(id) == 0) {
    throw errors::Error(fmt::format("Nonexistent query id: {}", id.value));
  }
}

std::map<QueryId, SubscriptionHandle> SyncState::take_subscriptions() {
  std::map<QueryId, SubscriptionHandle> out;
  for (auto& [id, q] : queries_) {
    if (q.subscription) out.emplace(id, std::move(q.subscription));
    q.subscription.reset();
    abort_wait(q.invalidation_future);
    refill_needed_ = true;
  }
  return out;
}

std::vector<QueryToFetch> SyncState::need_fetch() const {
  std::vector<QueryToFetch> out;
  for (const auto& [id, q] : queries_) {
    if (!q.subscription) out.push_back(QueryToFetch{q.query, q.result_hash.has_value()});
  }
  for (const auto& [id, q] : new_queries_) out.push_back(QueryToFetch{q, false});
  return out;
}

std::optional<sync_types::StateModification> SyncState::complete_fetch(
    QueryId id, QueryResult result, std::vector<std::string> log_lines,
    std::optional<std::string> journal, SubscriptionHandle subscription) {
  if (auto pending = new_queries_.find(id); pending != new_queries_.end()) {
    sync_types::Query query = std::move(pending->second);
    new_queries_.erase(pending);
    if (queries_.contains(id)) throw errors::Error(fmt::format("Duplicate query ID: {}", id.value));
    queries_.emplace(id, SyncedQuery{std::move(query), nullptr, nullptr, std::nullopt, false});
  }
  auto it = queries_.find(id);
  if (it == queries_.end()) throw errors::Error(fmt::format("Nonexistent query ID: {}", id.value));
  SyncedQuery& q = it->second;
  if (q.subscription) {
    throw errors::Error(
        fmt::format("Completing future for query that was already up-to-date: {}", id.value));
  }
  q.query.journal = std::optional<std::optional<std::string>>(journal);
  abort_wait(q.invalidation_future);
  q.awaiting_retry = false;

  value::Sha256 hasher;
  const auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&result);
  if (value != nullptr) {
    hasher.write(value->as_str());
    const std::array<uint8_t, 1> separator{0xFF};
    hasher.write(separator);
  } else {
    std::get<application::function_log::RedactedJsError>(result).deduplication_hash(hasher);
  }
  write_log_lines(hasher, log_lines);
  const ResultHash hash{value != nullptr, hasher.finalize()};
  const bool duplicate = q.result_hash.has_value() && *q.result_hash == hash;
  metrics::log_query_result_dedup(partition_id_, duplicate ? 1 : 0);
  q.result_hash = hash;
  q.subscription = std::move(subscription);
  if (duplicate) return std::nullopt;

  sync_types::LogLinesMessage lines{std::move(log_lines)};
  if (value != nullptr) {
    return sync_types::StateModification(
        sync_types::QueryUpdated{id, *value, std::move(lines), std::move(journal)});
  }
  metrics::log_query_failed(partition_id_);
  sync_types::ErrorPayload payload =
      std::get<application::function_log::RedactedJsError>(std::move(result)).into_error_payload();
  return sync_types::StateModification(sync_types::QueryFailed{id, std::move(payload.message),
                                                               std::move(lines), std::move(journal),
                                                               std::move(payload.data)});
}

void SyncState::refill_subscription(QueryId id, SubscriptionHandle subscription) {
  auto it = queries_.find(id);
  if (it == queries_.end()) throw errors::Error(fmt::format("Nonexistent query ID: {}", id.value));
  if (!it->second.result_hash) {
    throw errors::Error("Refilling subscription for query with no result");
  }
  it->second.subscription = std::move(subscription);
}

void SyncState::mark_awaiting_retry(QueryId id) {
  auto it = queries_.find(id);
  if (it == queries_.end()) throw errors::Error(fmt::format("Nonexistent query ID: {}", id.value));
  if (!it->second.result_hash) throw errors::Error("Retrying query with no result");
  it->second.subscription.reset();
  abort_wait(it->second.invalidation_future);
  it->second.awaiting_retry = true;
}

bool SyncState::has_queries_awaiting_retry() const {
  return std::any_of(queries_.begin(), queries_.end(),
                     [](const auto& entry) { return entry.second.awaiting_retry; });
}

void SyncState::fill_invalidation_futures() {
  uint64_t created = 0;
  for (auto& [id, q] : queries_) {
    if (q.invalidation_future || q.awaiting_retry) continue;
    if (!q.subscription) throw errors::Error(fmt::format("Missing subscription for {}", id.value));
    auto wait = std::make_shared<InvalidationWait>(InvalidationWait{id, q.subscription, false});
    q.invalidation_future = wait;
    invalidation_futures_.push_back(std::move(wait));
    ++created;
  }
  metrics::log_create_invalidation_futures(partition_id_, created);
  refill_needed_ = false;
}

bool SyncState::has_invalidations_to_watch() const {
  if (refill_needed_) return false;
  return std::any_of(invalidation_futures_.begin(), invalidation_futures_.end(),
                     [](const auto& w) { return !w->aborted; });
}

runtime::Future<QueryId> SyncState::next_invalidated_query() {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::erase_if(invalidation_futures_, [](const auto& w) { return w->aborted; });
    if (refill_needed_ || invalidation_futures_.empty()) {
      // Nothing to watch until the caller changes the state, which it does only after dropping
      // this wait.
      std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
      co_await never->wait();
      continue;
    }
    // The waits run only while this call is awaited; a wait abandoned with it starts afresh next
    // time (waiting for an invalidation changes nothing, and completes at once when it has
    // already happened).
    std::vector<std::shared_ptr<InvalidationWait>> waits = invalidation_futures_;
    size_t winner = 0;
    std::exception_ptr failure;
    if (waits.size() == 1) {
      // One watched query (most sessions): its wait runs in this coroutine, without a task of
      // its own and a group around it; cancelling this call cancels it all the same.
      SubscriptionHandle subscription = waits.front()->subscription;
      try {
        (void)co_await wait_on(std::move(subscription));
      } catch (const boost::system::system_error&) {
        throw;  // cancelled: the wait stays as it was
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      using Op =
          decltype(asio::co_spawn(ex, wait_on(waits.front()->subscription), asio::deferred));
      std::vector<Op> ops;
      ops.reserve(waits.size());
      for (const auto& w : waits) {
        SubscriptionHandle subscription = w->subscription;
        ops.push_back(asio::co_spawn(ex, wait_on(std::move(subscription)), asio::deferred));
      }
      auto [order, exceptions, results] =
          co_await asio::experimental::make_parallel_group(std::move(ops))
              .async_wait(asio::experimental::wait_for_one(), asio::deferred);
      winner = order.front();
      failure = exceptions[winner];
    }
    asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      // The caller dropped the wait (maybe after it completed): every wait stays as it was.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    const std::shared_ptr<InvalidationWait> done = waits[winner];
    if (done->aborted) continue;
    std::erase(invalidation_futures_, done);
    if (failure) std::rethrow_exception(failure);
    if (auto it = queries_.find(done->query_id); it != queries_.end()) {
      if (it->second.invalidation_future == done) it->second.invalidation_future.reset();
    }
    done->subscription.reset();
    refill_needed_ = true;
    co_return done->query_id;
  }
}

void SyncState::advance_version(sync_types::StateVersion version) {
  if (version_less(version, current_version_)) {
    throw errors::Error(fmt::format("Version went backwards: {} > {}",
                                    current_version_.debug_string(), version.debug_string()));
  }
  if (version == current_version_) metrics::log_empty_transition(partition_id_);
  current_version_ = version;
}

void SyncState::validate() const {
  for (const auto& [id, q] : queries_) {
    if (!q.result_hash) throw errors::Error("Condition failed: `query.result_hash.is_some()`");
    if (refill_needed_ || q.awaiting_retry) continue;
    if (!q.subscription) {
      throw errors::Error("Condition failed: `self.refill_needed || query.subscription.is_some()`");
    }
    if (!q.invalidation_future) {
      throw errors::Error(
          "Condition failed: `self.refill_needed || query.invalidation_future.is_some()`");
    }
  }
}

}  // namespace quorva::sync
