// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/audit_logging.h"

#include <string>

#include "common/tracing/span.h"

namespace quorva::application {

using common::tracing::Span;

runtime::Future<database::Transaction> begin_transaction(const database::Database& db,
                                                         common::identity::Identity identity) {
  // Lives until the database's answer is in. It is not made the thread's local parent: the
  // awaited call may resume on another thread, which must not be left with it as its parent.
  Span span = Span::enter_with_local_parent(std::string(kBeginSpan));
  co_return co_await db.begin(std::move(identity));
}

runtime::Future<sync_types::Timestamp> commit_transaction(const database::Database& db,
                                                          database::Transaction transaction,
                                                          database::WriteSource write_source) {
  Span span = Span::enter_with_local_parent(std::string(kCommitSpan));
  co_return co_await db.commit_with_write_source(std::move(transaction), std::move(write_source));
}

std::vector<events::log_streaming::LogEvent> audit_log_events_at(const AuditLogEvents& events,
                                                                 sync_types::Timestamp ts) {
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  const uint64_t seconds = ts.nanos() / kNanosPerSecond;
  const auto nanos = static_cast<uint32_t>(ts.nanos() % kNanosPerSecond);
  std::vector<events::log_streaming::LogEvent> out;
  out.reserve(events.size());
  for (const DeploymentAuditLogEvent& event : events) {
    out.push_back(event.to_log_event(seconds, nanos));
  }
  return out;
}

void send_committed_audit_log_events(events::LogSender& log_sender, const AuditLogEvents& events,
                                     sync_types::Timestamp ts) {
  if (events.empty()) return;
  log_sender.send_logs(audit_log_events_at(events, ts));
}

runtime::Future<sync_types::Timestamp> commit_with_audit_log_events(
    const database::Database& db, events::LogSender& log_sender, database::Transaction transaction,
    AuditLogEvents events, RequestMetadata request, database::WriteSource write_source) {
  {
    AuditLogEvents copy = events;
    model::deployment_audit_log::DeploymentAuditLogModel audit_log(transaction);
    (void)co_await audit_log.insert(std::move(copy), std::move(request));
  }
  const sync_types::Timestamp ts =
      co_await commit_transaction(db, std::move(transaction), std::move(write_source));
  send_committed_audit_log_events(log_sender, events, ts);
  co_return ts;
}

// ---- The application's members

events::LogSender& audit_log_sender(const Application& application) {
  static events::NullLogSender none;
  if (application.log_manager_client() == nullptr) return none;
  return *application.log_manager_client();
}

runtime::Future<database::Transaction> Application::begin(Identity identity) const {
  co_return co_await begin_transaction(database_, std::move(identity));
}

runtime::Future<sync_types::Timestamp> Application::commit(
    database::Transaction tx, database::WriteSource write_source) const {
  co_return co_await commit_transaction(database_, std::move(tx), std::move(write_source));
}

runtime::Future<sync_types::Timestamp> Application::commit_with_audit_log_events(
    database::Transaction tx, std::vector<DeploymentAuditLogEvent> events,
    RequestMetadata request_metadata, database::WriteSource write_source) const {
  co_return co_await ::quorva::application::commit_with_audit_log_events(
      database_, audit_log_sender(*this), std::move(tx), std::move(events),
      std::move(request_metadata), std::move(write_source));
}

}  // namespace quorva::application
