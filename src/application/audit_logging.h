#pragma once
// The application's transactions: begin and commit, each traced as a span of the calling
// request, and administrative changes committed together with the deployment audit events that
// describe them.
//
// Order of effects of an audited change: its own writes and one `_deployment_audit_log` row per
// event are staged in one transaction; one commit makes both durable, or neither; only then are
// the events handed to the log streams, stamped with the commit timestamp, in the order the
// change produced them. The hand-over never waits and never fails the change: a full or stopped
// log sender drops and counts what it cannot take.
//
// Writing audit rows needs an instance admin or the system as the transaction's identity
// (Forbidden "SystemIdentityRequired", "Operation insert_deployment_audit_log_event not
// permitted"), checked before anything is written, so a refused change commits nothing. The
// helpers hold no lock; ordering among concurrent commits is the committer's.
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "application/application.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/transaction.h"
#include "database/write_source.h"
#include "events/log_sender.h"
#include "events/log_streaming.h"
#include "model/deployment_audit_log/events.h"
#include "sync_types/timestamp.h"

namespace quorva::application {

using model::deployment_audit_log::DeploymentAuditLogEvent;
using model::deployment_audit_log::RequestMetadata;
using AuditLogEvents = std::vector<DeploymentAuditLogEvent>;

// The names of the spans `begin_transaction` and `commit_transaction` open.
inline constexpr std::string_view kBeginSpan = "application::Application<_>::begin::{{closure}}";
inline constexpr std::string_view kCommitSpan = "application::Application<_>::commit::{{closure}}";

// Begins a transaction for `identity` within a span that is a child of the caller's current one
// (none when the caller has none). The database's error passes through unchanged.
runtime::Future<database::Transaction> begin_transaction(const database::Database& db,
                                                         common::identity::Identity identity);

// Commits under `write_source` within a span, as `begin_transaction`. The commit timestamp, or
// the database's error (an optimistic-concurrency conflict among them) unchanged; never retries.
runtime::Future<sync_types::Timestamp> commit_transaction(const database::Database& db,
                                                          database::Transaction transaction,
                                                          database::WriteSource write_source);

// The events as log events at `ts` (whole seconds and the remaining nanoseconds), in order; the
// first conversion error is thrown.
std::vector<events::log_streaming::LogEvent> audit_log_events_at(const AuditLogEvents& events,
                                                                 sync_types::Timestamp ts);

// Hands the events of a committed change to `log_sender` at its commit timestamp, in one call
// (none for no events). A conversion error is thrown and nothing is sent.
void send_committed_audit_log_events(events::LogSender& log_sender, const AuditLogEvents& events,
                                     sync_types::Timestamp ts);

// Inserts the events into `_deployment_audit_log` through `transaction` with the request
// metadata, commits under `write_source`, then sends the events to `log_sender` at the commit
// timestamp. A refused insert or a failed commit commits nothing and sends nothing; a conversion
// error after the commit is returned although the commit stands (nothing is sent then).
runtime::Future<sync_types::Timestamp> commit_with_audit_log_events(
    const database::Database& db, events::LogSender& log_sender, database::Transaction transaction,
    AuditLogEvents events, RequestMetadata request, database::WriteSource write_source);

// What an audited action yields: its value and the events that describe what it did.
template <typename T>
using Audited = std::pair<T, AuditLogEvents>;

// The value type of an action `F(Transaction&) -> Future<Audited<T>>`.
template <typename F>
using AuditedValue =
    typename std::invoke_result_t<F&, database::Transaction&>::value_type::first_type;

// Runs `action` on `transaction`, then inserts a copy of the events it yielded into
// `_deployment_audit_log` of the same transaction with the request metadata. An error of the
// action or of the insert is thrown; nothing is committed here.
template <typename F>
runtime::Future<Audited<AuditedValue<F>>> insert_deployment_audit_log_events(
    database::Transaction& transaction, RequestMetadata request, F action) {
  Audited<AuditedValue<F>> result = co_await action(transaction);
  AuditLogEvents copy = result.second;
  model::deployment_audit_log::DeploymentAuditLogModel audit_log(transaction);
  (void)co_await audit_log.insert(std::move(copy), std::move(request));
  co_return result;
}

// An audited administrative change inside the database's retry loop for optimistic-concurrency
// conflicts (`Database::execute_with_occ_retries`: a fresh transaction per attempt, backoff from
// 10 ms up to 2 s, at most three attempts): each attempt runs `action` through
// `insert_deployment_audit_log_events` and commits under `write_source`. The events of the
// attempt that committed are then sent at its commit timestamp; those of failed attempts are
// dropped with their transaction. Returns the value, the events and the commit timestamp.
template <typename F>
runtime::Future<database::OccRetryResult<Audited<AuditedValue<F>>>>
execute_with_audit_log_events_and_occ_retries(const database::Database& db,
                                              events::LogSender& log_sender,
                                              common::identity::Identity identity,
                                              RequestMetadata request,
                                              database::WriteSource write_source, F action) {
  auto attempt = [&request, &action](database::Transaction& tx) {
    RequestMetadata metadata = request;
    return insert_deployment_audit_log_events(tx, std::move(metadata), action);
  };
  // Administrative changes are not accounted as function usage.
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  database::OccRetryResult<Audited<AuditedValue<F>>> committed =
      co_await db.execute_with_occ_retries(std::move(identity), no_usage_tracker,
                                           std::move(write_source), attempt);
  send_committed_audit_log_events(log_sender, committed.value.second, committed.ts);
  co_return committed;
}

// Where `application` hands committed audit events: its log manager client (a sender that drops
// everything when it has none).
events::LogSender& audit_log_sender(const Application& application);

template <typename T>
runtime::Future<std::pair<T, std::vector<DeploymentAuditLogEvent>>>
Application::insert_deployment_audit_log_events(database::Transaction& tx,
                                                RequestMetadata request_metadata,
                                                AuditedAction<T> action) const {
  co_return co_await ::quorva::application::insert_deployment_audit_log_events(
      tx, std::move(request_metadata), std::move(action));
}

}  // namespace quorva::application
