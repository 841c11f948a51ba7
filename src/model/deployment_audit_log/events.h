#pragma once
// The audit events that system functions record (adding, updating and deleting documents,
// creating a table, deleting stored files, generating an upload URL), the application's
// cancelling of scheduled functions, pausing and resuming the deployment, changing its log
// sinks (integrations) and pushing code and configuration, their metadata objects, the stored entry that carries one
// with who made it, their insert into `_deployment_audit_log` and their form for the log streams.
//
// The other kinds of the audit log (environment variables, usage limits,
// exports, ...) are recorded by the administrative paths that produce them; their
// action names are known here and refused as not read by this reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/index.h"
#include "events/log_streaming.h"
#include "model/config/config_diff.h"
#include "model/deployment_audit_log/index_diff.h"
#include "model/deployment_audit_log/push_diffs.h"
#include "value/document_id.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::deployment_audit_log {

enum class DeploymentAuditLogEventKind : uint8_t {
  AddDocuments,
  DeleteDocuments,
  UpdateDocuments,
  CreateTable,
  DeleteFiles,
  GenerateUploadUrl,
  // One batch of the application's cancel-all (metadata: the component and its id only).
  CancelAllScheduledFunctions,
  // The user paused or resumed the deployment (no metadata).
  PauseDeployment,
  UnpauseDeployment,
  // A log sink was added, reconfigured or removed (metadata: its id and kind name).
  CreateIntegration,
  UpdateIntegration,
  DeleteIntegration,
  // A schema preparation started index builds (metadata: the added and removed indexes, each a
  // named developer index config).
  BuildIndexes,
  // A single-step push (metadata: the stored configuration diff).
  PushConfig,
  // A staged push (metadata: the stored component diffs, auth diff, message and Node version).
  PushConfigWithComponents,
};

// "add_documents", "delete_documents", "update_documents", "create_table", "delete_files",
// "generate_upload_url", "cancel_all_scheduled_functions", "pause_deployment",
// "unpause_deployment", "create_integration", "update_integration", "delete_integration",
// "build_indexes", "push_config", "push_config_with_components".
std::string_view action_name(DeploymentAuditLogEventKind kind);

struct DeploymentAuditLogEvent {
  DeploymentAuditLogEventKind kind = DeploymentAuditLogEventKind::GenerateUploadUrl;
  std::optional<std::string> component_id;
  common::components::ComponentPath component = common::components::ComponentPath::root();
  // The documents' kinds and "create_table".
  std::string table;
  // `document_ids` of the documents' kinds, `storage_ids` of "delete_files".
  std::vector<std::string> ids;
  // The integration kinds: the log sink's id as text ("id") and its kind name ("type").
  std::string integration_id;
  std::string integration_type;
  // "build_indexes".
  std::vector<NamedDeveloperIndexConfig> added_indexes;
  std::vector<NamedDeveloperIndexConfig> removed_indexes;
  // "push_config" and "push_config_with_components": the whole metadata object.
  std::optional<config::ConfigDiff> config_diff;
  std::optional<PushComponentDiffs> push_component_diffs;

  // The "build_indexes" event of an index diff: its indexes to add and to drop, in order; its
  // other lists are not recorded.
  static DeploymentAuditLogEvent from(const database::bootstrap_model::IndexDiff& diff);
  static DeploymentAuditLogEvent push_config(config::ConfigDiff diff);
  static DeploymentAuditLogEvent push_config_with_components(PushComponentDiffs diffs);

  // Reads `action` and `metadata` (other fields ignored): "expected string for action, got {}",
  // "expected object for metadata, got {}" ("None", or "Some(<developer form>)"),
  // "action {} unrecognized", then the fields of the kind with the value model's field readers;
  // a `component` text that is no component path fails with its `BadRequest` error.
  static DeploymentAuditLogEvent try_from(value::QuorvaObject object);

  std::string_view action() const { return action_name(kind); }
  // The fields of the kind, every one written (Null for an absent component id, and for the
  // root component). The deployment and integration kinds carry no component: pause and
  // unpause have an empty object, the integrations {"id", "type"}; the push kinds write their
  // diff's stored object (which fails where a part has no stored form).
  value::QuorvaObject metadata() const;

  // The stored entry: action, metadata, member_id, token_id, app_client_id, client_ip,
  // client_user_agent (Null when absent).
  value::QuorvaObject into_audit_log_object(std::optional<int64_t> member_id,
                                            std::optional<int64_t> token_id,
                                            std::optional<std::string> app_client_id,
                                            std::optional<std::string> client_ip,
                                            std::optional<std::string> client_user_agent) const;

  // The event for the log streams, at `seconds` and `nanos` since the Unix epoch: the action and
  // the metadata in its JSON form. "audit log metadata must be an object, got {}" for metadata
  // whose JSON form is not an object.
  events::log_streaming::LogEvent to_log_event(uint64_t seconds, uint32_t nanos) const;

  friend bool operator==(const DeploymentAuditLogEvent&, const DeploymentAuditLogEvent&) = default;
};

// Where the request that made the change came from.
struct RequestMetadata {
  std::optional<std::string> client_ip;
  std::optional<std::string> client_user_agent;
};

class DeploymentAuditLogModel {
 public:
  explicit DeploymentAuditLogModel(database::Transaction& tx) : tx_(tx) {}

  // One `_deployment_audit_log` document per event, in order, in the global namespace. The
  // transaction's identity must be an instance admin or the system (Forbidden
  // "SystemIdentityRequired", "Operation insert_deployment_audit_log_event not permitted"),
  // checked before anything is written; an admin who is a team member is recorded as the member.
  runtime::Future<std::vector<value::ResolvedDocumentId>> insert(
      std::vector<DeploymentAuditLogEvent> events, RequestMetadata request);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::deployment_audit_log
