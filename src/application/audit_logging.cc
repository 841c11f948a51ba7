// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/audit_logging.h"

#include <string>

#include "common/tracing/span.h"

namespace quorva::application {

using common::tracing::Span;

runtime::Future<database::Transaction> begin_transaction(const database::Database& db,
                                                         common::identity::Identity identity) {
  // Lives until the database's answer is in.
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

}  // namespace quorva::application
