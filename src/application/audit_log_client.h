#pragma once
// Delivery of the audit log lines a function run produced, after their variables were resolved.
// The run waits for `send_logs` and fails with its error.
//
// The destination is chosen once, when the application starts, from the deployment's audit log
// configuration: an AWS Firehose delivery stream when one is configured (one record per line,
// the bytes counted as the run's audit log egress), else the deployment's log streams, as
// custom-audit log events through the log manager.
//
// `InMemoryAuditLogClient` keeps the delivered batches in memory, in delivery order (tests).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws_utils/firehose_client.h"
#include "common/runtime/runtime.h"
#include "database/usage_stats.h"
#include "events/audit_log_lines.h"
#include "events/log_sender.h"

namespace quorva::application {

using aws_utils::FirehoseClient;
using aws_utils::FirehosePutRecordBatchEntry;
using aws_utils::FirehosePutRecordBatchOutput;

struct AuditLogFirehoseClient {
  std::string delivery_stream_name;
  std::shared_ptr<FirehoseClient> client;
};

// The charge of a batch: each text's byte length rounded up to a multiple of 5000 (an empty text
// counts 0), summed.
uint64_t calculate_audit_log_egress(const std::vector<std::string>& json_texts);

class AuditLogClient {
 public:
  // Without a log manager client the log streams road drops the events.
  explicit AuditLogClient(events::LogSenderPtr log_manager_client = nullptr,
                          std::shared_ptr<AuditLogFirehoseClient> firehose = nullptr)
      : log_manager_client_(std::move(log_manager_client)), firehose_(std::move(firehose)) {}
  virtual ~AuditLogClient() = default;

  // Delivers the lines. Through Firehose: the rendering error before anything is sent, the
  // request's failure, or BadRequest "AuditLogFailed" when records were rejected (the first five
  // entries' errors logged); only a full delivery adds its egress to `usage` (when given).
  virtual runtime::Future<void> send_logs(events::audit_log_lines::ResolvedAuditLogLines lines,
                                          std::shared_ptr<database::UsageStatsTracker> usage);

  // Each line as one custom-audit log event at the lines' timestamp, in one batch. Never fails.
  void send_to_log_streams(events::audit_log_lines::ResolvedAuditLogLines lines) const;

  bool has_firehose() const { return firehose_ != nullptr; }

 private:
  events::LogSenderPtr log_manager_client_;
  std::shared_ptr<AuditLogFirehoseClient> firehose_;
};

class InMemoryAuditLogClient final : public AuditLogClient {
 public:
  runtime::Future<void> send_logs(events::audit_log_lines::ResolvedAuditLogLines lines,
                                  std::shared_ptr<database::UsageStatsTracker>) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(std::move(lines));
    co_return;
  }
  std::vector<events::audit_log_lines::ResolvedAuditLogLines> delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::audit_log_lines::ResolvedAuditLogLines> delivered_;
};

}  // namespace quorva::application
