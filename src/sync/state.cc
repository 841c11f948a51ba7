#include "sync/state.h"

#include "base/error/error.h"

namespace quorva::sync {
namespace state_detail {
struct InvalidationWait {};
}  // namespace state_detail

SyncState::SyncState(uint64_t partition_id)
    : identity_(common::identity::Identity::unknown()), partition_id_(partition_id) {}
SyncState::~SyncState() = default;

bool version_less(const sync_types::StateVersion&, const sync_types::StateVersion&) {
  throw errors::Error("version_less is not built yet");
}
void SyncState::modify_query_set(sync_types::QuerySetVersion, sync_types::QuerySetVersion,
                                 std::vector<sync_types::QuerySetModification>) {
  throw errors::Error("modify_query_set is not built yet");
}
void SyncState::modify_identity(common::identity::Identity, sync_types::AuthenticationToken,
                                sync_types::IdentityVersion) {
  throw errors::Error("modify_identity is not built yet");
}
void SyncState::update_revalidated_identity(common::identity::Identity) {
  throw errors::Error("update_revalidated_identity is not built yet");
}
IdentityOrToken SyncState::identity(std::chrono::system_clock::time_point) const {
  throw errors::Error("identity is not built yet");
}
void SyncState::insert(sync_types::Query) { throw errors::Error("insert is not built yet"); }
void SyncState::remove(sync_types::QueryId) { throw errors::Error("remove is not built yet"); }
std::map<sync_types::QueryId, SubscriptionHandle> SyncState::take_subscriptions() {
  throw errors::Error("take_subscriptions is not built yet");
}
std::vector<QueryToFetch> SyncState::need_fetch() const {
  throw errors::Error("need_fetch is not built yet");
}
std::optional<sync_types::StateModification> SyncState::complete_fetch(sync_types::QueryId,
                                                                       QueryResult,
                                                                       std::vector<std::string>,
                                                                       std::optional<std::string>,
                                                                       SubscriptionHandle) {
  throw errors::Error("complete_fetch is not built yet");
}
void SyncState::refill_subscription(sync_types::QueryId, SubscriptionHandle) {
  throw errors::Error("refill_subscription is not built yet");
}
void SyncState::mark_awaiting_retry(sync_types::QueryId) {
  throw errors::Error("mark_awaiting_retry is not built yet");
}
bool SyncState::has_queries_awaiting_retry() const {
  throw errors::Error("has_queries_awaiting_retry is not built yet");
}
void SyncState::fill_invalidation_futures() {
  throw errors::Error("fill_invalidation_futures is not built yet");
}
runtime::Future<sync_types::QueryId> SyncState::next_invalidated_query() {
  throw errors::Error("next_invalidated_query is not built yet");
  co_return sync_types::QueryId{};
}
void SyncState::advance_version(sync_types::StateVersion) {
  throw errors::Error("advance_version is not built yet");
}
void SyncState::validate() const { throw errors::Error("validate is not built yet"); }

}  // namespace quorva::sync
