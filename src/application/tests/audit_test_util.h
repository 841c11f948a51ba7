#pragma once
// What the audited-commit tests share: a log sender that keeps every batch with the newest
// readable timestamp of the database at the moment of the hand-over, and the stored audit rows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "events/log_sender.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "sync_types/timestamp.h"
#include "value/value_json.h"

namespace quorva::application::testing {

class RecordingLogSender final : public events::LogSender {
 public:
  struct Batch {
    std::vector<events::log_streaming::LogEvent> events;
    // What readers could see when the batch was handed over.
    sync_types::Timestamp readable_at;
  };

  explicit RecordingLogSender(const database::Database& db) : db_(db) {}

  void send_logs(std::vector<events::log_streaming::LogEvent> events) override {
    std::lock_guard lock(mu_);
    batches_.push_back(Batch{std::move(events), db_.now_ts_for_reads().ts()});
  }
  void shutdown() override {}

  std::vector<Batch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  database::Database db_;
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

// Each stored audit row as "<action> <metadata as JSON>", in insertion order.
inline runtime::Future<std::vector<std::string>> audit_rows(database::Transaction& tx) {
  using model::deployment_audit_log::DeploymentAuditLogsTable;
  auto rows = co_await database::query_system(
                  tx, value::TableNamespace::global(),
                  database::SystemIndex<DeploymentAuditLogsTable>::by_creation_time())
                  .all();
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const value::QuorvaObject& o = row->value().object;
    out.push_back(std::string(o.get("action")->as_string()->as_str()) + " " +
                  value::json_serialize(*o.get("metadata")));
  }
  co_return out;
}

}  // namespace quorva::application::testing
