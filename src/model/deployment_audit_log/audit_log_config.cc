#include "model/deployment_audit_log/audit_log_config.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "model/deployment_audit_log/deployment_audit_log.h"

namespace quorva::model::deployment_audit_log {

namespace {

runtime::Future<std::optional<std::shared_ptr<const AuditLogConfigDoc>>> read_config(
    database::Transaction& tx) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::audit_log_config::AuditLogConfigModel::get");
  std::optional<database::SystemRecordPtr<AuditLogConfigTable>> row =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<AuditLogConfigTable>::by_id())
          .unique();
  if (!row) co_return std::nullopt;
  co_return std::move(*row);
}

runtime::Future<std::shared_ptr<const AuditLogConfigDoc>> read_or_create_config(
    database::Transaction& tx) {
  if (auto found = co_await read_config(tx)) co_return std::move(*found);
  database::bootstrap_model::SystemMetadataModel model(tx, value::TableNamespace::global());
  co_await model.insert(AuditLogConfigTable::table_name(), AuditLogConfig{}.to_object());
  auto created = co_await read_config(tx);
  if (!created) throw errors::Error("Expected audit log config to exist");
  co_return std::move(*created);
}

}  // namespace

value::QuorvaObject AuditLogConfig::to_object() const { return value::to_object(to_serialized()); }

runtime::Future<std::optional<std::shared_ptr<const AuditLogConfigDoc>>>
AuditLogConfigModel::get() {
  // The frame holds the transaction, not this short-lived model.
  return read_config(tx_);
}

runtime::Future<std::shared_ptr<const AuditLogConfigDoc>> AuditLogConfigModel::get_or_create() {
  return read_or_create_config(tx_);
}

void validate_audit_log_firehose_stream_name(std::string_view stream_name,
                                             std::string_view instance_name) {
  const std::string prefix = fmt::format("customer-audit-logs-{}", instance_name);
  if (stream_name.starts_with(prefix)) return;
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "InvalidAuditLogFirehoseStreamName",
      fmt::format("Expected audit log firehose stream name to start with \"{}\" but got {}", prefix,
                  stream_name)));
}

}  // namespace quorva::model::deployment_audit_log
