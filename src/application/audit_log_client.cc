#include "application/audit_log_client.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "events/log_streaming.h"

namespace quorva::application {

namespace {
constexpr std::string_view kTarget = "application::audit_log_client";
constexpr uint64_t kEgressUnit = 5000;
// Of a batch with rejected records, at most this many entries are looked at for their errors.
constexpr size_t kLoggedFirehoseErrors = 5;
}  // namespace

uint64_t calculate_audit_log_egress(const std::vector<std::string>& json_texts) {
  uint64_t total = 0;
  for (const std::string& text : json_texts) {
    const uint64_t n = text.size();
    total += (n + kEgressUnit - 1) / kEgressUnit * kEgressUnit;
  }
  return total;
}

void AuditLogClient::send_to_log_streams(
    events::audit_log_lines::ResolvedAuditLogLines lines) const {
  if (!log_manager_client_) return;
  std::vector<events::log_streaming::LogEvent> events;
  events.reserve(lines.lines.size());
  for (auto& line : lines.lines) {
    events.push_back(events::log_streaming::LogEvent{
        .timestamp = lines.timestamp,
        .payload = events::log_streaming::CustomAudit{std::move(line.body)},
    });
  }
  log_manager_client_->send_logs(std::move(events));
}

runtime::Future<void> AuditLogClient::send_logs(
    events::audit_log_lines::ResolvedAuditLogLines lines,
    std::shared_ptr<database::UsageStatsTracker> usage) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("application::AuditLogClient::send_logs");
  if (!firehose_) {
    send_to_log_streams(std::move(lines));
    co_return;
  }
  std::vector<std::string> records = lines.to_json_strings();
  const uint64_t egress = calculate_audit_log_egress(records);
  if (!records.empty()) {
    std::string stream = firehose_->delivery_stream_name;
    FirehosePutRecordBatchOutput output =
        co_await firehose_->client->put_record_batch(std::move(stream), std::move(records));
    if (output.failed_put_count != 0) {
      const size_t looked_at = std::min(kLoggedFirehoseErrors, output.request_responses.size());
      for (size_t i = 0; i < looked_at; ++i) {
        const FirehosePutRecordBatchEntry& entry = output.request_responses[i];
        if (!entry.error_code) continue;
        log::error(kTarget, "Firehose error while delivering audit logs: {}: {}", *entry.error_code,
                   entry.error_message.value_or(""));
      }
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "AuditLogFailed", "Failed to deliver audit logs to AWS Firehose"));
    }
  }
  if (usage) usage->track_audit_log_egress(egress);
}

}  // namespace quorva::application
