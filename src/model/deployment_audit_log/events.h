#pragma once
// The deployment audit log's writes and reads inside a transaction: one `_deployment_audit_log`
// document per event with who made the change and from where, and the entries listed back from
// a point in time. The events and entries themselves are in types.h.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "model/deployment_audit_log/types.h"
#include "value/document_id.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::deployment_audit_log {

// Where the request that made the change came from.
struct RequestMetadata {
  std::optional<std::string> client_ip;
  std::optional<std::string> client_user_agent;
};

// One page of entries and the cursor after its last entry; none once the range is exhausted.
struct DeploymentAuditLogPage {
  std::vector<DeploymentAuditLogEntry> entries;
  std::optional<common::query::Cursor> cursor;
};

class DeploymentAuditLogModel {
 public:
  explicit DeploymentAuditLogModel(database::Transaction& tx) : tx_(tx) {}

  // `insert_with_member_override` with no member given.
  runtime::Future<std::vector<value::ResolvedDocumentId>> insert(
      std::vector<DeploymentAuditLogEvent> events, RequestMetadata request);

  // One `_deployment_audit_log` document per event, in order, in the global namespace. The
  // transaction's identity must be an instance admin or the system (Forbidden
  // "SystemIdentityRequired", "Operation insert_deployment_audit_log_event not permitted"),
  // checked before anything is written. The member is `member_id` when given, else the admin's
  // team member; the token id and app client id come from the admin identity. An id above
  // 2^63 - 1 fails with "out of range integral type conversion attempted" before anything is
  // written.
  runtime::Future<std::vector<value::ResolvedDocumentId>> insert_with_member_override(
      std::vector<DeploymentAuditLogEvent> events, std::optional<uint64_t> member_id,
      RequestMetadata request);

  // Up to `max_entries` entries created at or after `from_ms` (compared as a Float64), in
  // creation order: through `by_creation_time`, or through `by_action_and_creation_time` for
  // one kind. `cursor` resumes after the last entry of an earlier page of the same query. A
  // document that does not read as an entry fails the call.
  runtime::Future<DeploymentAuditLogPage> list_events_from_time(
      uint64_t from_ms, std::optional<DeploymentAuditLogEventKind> kind, uint64_t max_entries,
      std::optional<common::query::Cursor> cursor = std::nullopt);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::deployment_audit_log
