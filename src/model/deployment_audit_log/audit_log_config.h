#pragma once
// Where the deployment's audit log is delivered besides `_deployment_audit_log`: the single row
// of `_audit_log_config`, read (and created with its default when missing) at start-up.
//
// Stored form {"firehoseStreamName": text | null, "includeInLogStreams": boolean | null}: both
// written, null for absent; each read as absent when missing or null; other fields ignored.
// `includeInLogStreams` is checked for its kind and dropped.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::deployment_audit_log {

struct SerializedAuditLogConfig {
  std::optional<std::string> firehose_stream_name;
  std::optional<bool> include_in_log_streams;
  static constexpr std::string_view kRecordName = "SerializedAuditLogConfig";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("firehoseStreamName", &SerializedAuditLogConfig::firehose_stream_name),
        value::field("includeInLogStreams", &SerializedAuditLogConfig::include_in_log_streams));
  }
};

struct AuditLogConfig {
  // None: no Firehose delivery.
  std::optional<std::string> firehose_stream_name;

  using Serialized = SerializedAuditLogConfig;
  static AuditLogConfig from_serialized(Serialized s) {
    return AuditLogConfig{std::move(s.firehose_stream_name)};
  }
  Serialized to_serialized() const { return Serialized{firehose_stream_name, std::nullopt}; }
  value::QuorvaObject to_object() const;

  friend bool operator==(const AuditLogConfig&, const AuditLogConfig&) = default;
};

using AuditLogConfigDoc = common::document::ParsedDocument<AuditLogConfig>;

// Works only within the caller's transaction; reads join its read set.
class AuditLogConfigModel {
 public:
  explicit AuditLogConfigModel(database::Transaction& tx) : tx_(tx) {}

  // None on an empty table; "expected at most 1 document from index {}, got {}" for several.
  runtime::Future<std::optional<std::shared_ptr<const AuditLogConfigDoc>>> get();
  // `get`, inserting the default record (no stream) into the transaction when there is none;
  // "Expected audit log config to exist" when the row is still missing.
  runtime::Future<std::shared_ptr<const AuditLogConfigDoc>> get_or_create();

 private:
  database::Transaction& tx_;
};

// The name must begin, byte for byte, with "customer-audit-logs-{instance name}"; otherwise
// BadRequest "InvalidAuditLogFirehoseStreamName".
void validate_audit_log_firehose_stream_name(std::string_view stream_name,
                                             std::string_view instance_name);

}  // namespace quorva::model::deployment_audit_log
