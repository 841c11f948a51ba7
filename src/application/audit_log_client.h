#pragma once
// Delivery of the audit log lines a mutation produced, after their variables were resolved.
// A mutation run waits for `send_logs` and fails with its error.
//
// `InMemoryAuditLogClient` is the delivery of a deployment without an audit log destination: it
// keeps the delivered batches in memory, in delivery order.
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime/runtime.h"
#include "events/audit_log_lines.h"

namespace quorva::application {

class AuditLogClient {
 public:
  virtual ~AuditLogClient() = default;
  virtual runtime::Future<void> send_logs(events::audit_log_lines::ResolvedAuditLogLines lines) = 0;
};

class InMemoryAuditLogClient final : public AuditLogClient {
 public:
  runtime::Future<void> send_logs(events::audit_log_lines::ResolvedAuditLogLines lines) override {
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
