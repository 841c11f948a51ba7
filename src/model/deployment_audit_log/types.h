#pragma once
// Deployment audit events and the audit entries that store them.
//
// An event is one administrative action of one of 37 kinds, each with its own payload record
// (`audit_events::*`). Its stored form is the kind's action name plus a metadata object holding exactly
// the kind's fields (every field written, Null for an absent optional value); "push_config" and
// "push_config_with_components" store their diff's own object, the pause, unpause and
// clear-tables kinds an empty object. The reader rebuilds an event from an object holding
// `action` and `metadata` with the value model's field readers and the typed conversions of each
// field (environment variable names, request destinations, deployment and usage-limit states,
// import modes, formats and requestors, component paths, table names, index lists, component
// table lists); fields the kind does not read are ignored.
//
// An entry is a stored event with who made it: `_deployment_audit_log` rows hold action,
// metadata, member_id, token_id, app_client_id, client_ip and client_user_agent.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/components/component_path.h"
#include "common/document/resolved_document.h"
#include "common/env_vars/environment_variables.h"
#include "common/http/request_destination.h"
#include "common/runtime/runtime.h"
#include "common/types/deployment.h"
#include "database/bootstrap_model/index.h"
#include "events/log_streaming.h"
#include "model/backend_state/types.h"
#include "model/config/config_diff.h"
#include "model/deployment_audit_log/index_diff.h"
#include "model/deployment_audit_log/push_diffs.h"
#include "model/snapshot_imports/types.h"
#include "model/usage_limits/types.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::model::deployment_audit_log {

using common::components::ComponentPath;
using common::env_vars::EnvVarName;

enum class DeploymentAuditLogEventKind : uint8_t {
  CreateEnvironmentVariable,
  UpdateEnvironmentVariable,
  DeleteEnvironmentVariable,
  CreateUsageLimit,
  UpdateUsageLimit,
  DeleteUsageLimit,
  UsageLimitExceeded,
  ReplaceEnvironmentVariable,
  UpdateCanonicalUrl,
  DeleteCanonicalUrl,
  PushConfig,
  PushConfigWithComponents,
  BuildIndexes,
  ChangeDeploymentState,
  PauseDeployment,
  UnpauseDeployment,
  ClearTables,
  SnapshotImport,
  DeleteScheduledJobsTable,
  DeleteTables,
  DeleteComponent,
  CancelAllScheduledFunctions,
  CancelScheduledFunction,
  RequestExport,
  CancelExport,
  SetExportExpiration,
  CreateIntegration,
  UpdateIntegration,
  DeleteIntegration,
  AddDocuments,
  DeleteDocuments,
  UpdateDocuments,
  CreateTable,
  DeleteFiles,
  GenerateUploadUrl,
  CreateDataSync,
  ChangeUsageLimitStopState,
};

inline constexpr size_t kDeploymentAuditLogEventKindCount = 37;

// Every kind, in the order above (the administration API lists action names in this order).
const std::array<DeploymentAuditLogEventKind, kDeploymentAuditLogEventKindCount>&
all_deployment_audit_log_event_kinds();
// The snake_case action name: "create_environment_variable", ..., "create_data_sync",
// "change_usage_limit_stop_state".
std::string_view action_name(DeploymentAuditLogEventKind kind);
// The kind of an action name, matched byte for byte; none for any other text.
std::optional<DeploymentAuditLogEventKind> kind_from_action(std::string_view action);

// A sorted map of component paths to table names, stored as [{"component", "table_names"}].
using ComponentTableNames = std::map<ComponentPath, std::vector<value::TableName>>;

namespace audit_events {

using Kind = DeploymentAuditLogEventKind;

template <Kind K>
struct EnvironmentVariable {
  static constexpr Kind kKind = K;
  EnvVarName variable_name;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};
using CreateEnvironmentVariable = EnvironmentVariable<Kind::CreateEnvironmentVariable>;
using UpdateEnvironmentVariable = EnvironmentVariable<Kind::UpdateEnvironmentVariable>;
using DeleteEnvironmentVariable = EnvironmentVariable<Kind::DeleteEnvironmentVariable>;

template <Kind K>
struct UsageLimit {
  static constexpr Kind kKind = K;
  std::string id;
  usage_limits::UsageLimitConfig config;
  friend bool operator==(const UsageLimit&, const UsageLimit&) = default;
};
using CreateUsageLimit = UsageLimit<Kind::CreateUsageLimit>;
using DeleteUsageLimit = UsageLimit<Kind::DeleteUsageLimit>;
using UsageLimitExceeded = UsageLimit<Kind::UsageLimitExceeded>;

struct UpdateUsageLimit {
  static constexpr Kind kKind = Kind::UpdateUsageLimit;
  std::string id;
  usage_limits::UsageLimitConfig previous;
  usage_limits::UsageLimitConfig current;
  friend bool operator==(const UpdateUsageLimit&, const UpdateUsageLimit&) = default;
};

struct ReplaceEnvironmentVariable {
  static constexpr Kind kKind = Kind::ReplaceEnvironmentVariable;
  // The name after the replacement.
  EnvVarName variable_name;
  EnvVarName previous_variable_name;
  friend bool operator==(const ReplaceEnvironmentVariable&,
                         const ReplaceEnvironmentVariable&) = default;
};

struct UpdateCanonicalUrl {
  static constexpr Kind kKind = Kind::UpdateCanonicalUrl;
  common::http::RequestDestination request_destination;
  std::string url;
  friend bool operator==(const UpdateCanonicalUrl&, const UpdateCanonicalUrl&) = default;
};

struct DeleteCanonicalUrl {
  static constexpr Kind kKind = Kind::DeleteCanonicalUrl;
  common::http::RequestDestination request_destination;
  friend bool operator==(const DeleteCanonicalUrl&, const DeleteCanonicalUrl&) = default;
};

struct PushConfig {
  static constexpr Kind kKind = Kind::PushConfig;
  config::ConfigDiff diff;
  friend bool operator==(const PushConfig&, const PushConfig&) = default;
};

struct PushConfigWithComponents {
  static constexpr Kind kKind = Kind::PushConfigWithComponents;
  PushComponentDiffs diffs;
  friend bool operator==(const PushConfigWithComponents&, const PushConfigWithComponents&) = default;
};

struct BuildIndexes {
  static constexpr Kind kKind = Kind::BuildIndexes;
  std::vector<NamedDeveloperIndexConfig> added_indexes;
  std::vector<NamedDeveloperIndexConfig> removed_indexes;
  friend bool operator==(const BuildIndexes&, const BuildIndexes&) = default;
};

struct ChangeDeploymentState {
  static constexpr Kind kKind = Kind::ChangeDeploymentState;
  common::types::OldBackendState old_state;
  common::types::OldBackendState new_state;
  friend bool operator==(const ChangeDeploymentState&, const ChangeDeploymentState&) = default;
};

template <Kind K>
struct NoPayload {
  static constexpr Kind kKind = K;
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};
using PauseDeployment = NoPayload<Kind::PauseDeployment>;
using UnpauseDeployment = NoPayload<Kind::UnpauseDeployment>;
using ClearTables = NoPayload<Kind::ClearTables>;

struct SnapshotImport {
  static constexpr Kind kKind = Kind::SnapshotImport;
  ComponentTableNames table_names;
  uint64_t table_count = 0;
  snapshot_imports::ImportMode import_mode = snapshot_imports::ImportMode::Append;
  snapshot_imports::ImportFormat import_format;
  snapshot_imports::ImportRequestor requestor;
  ComponentTableNames table_names_deleted;
  uint64_t table_count_deleted = 0;
  friend bool operator==(const SnapshotImport&, const SnapshotImport&) = default;
};

// The kinds that carry only the component they applied to.
template <Kind K>
struct InComponent {
  static constexpr Kind kKind = K;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  friend bool operator==(const InComponent&, const InComponent&) = default;
};
using DeleteScheduledJobsTable = InComponent<Kind::DeleteScheduledJobsTable>;
using DeleteComponent = InComponent<Kind::DeleteComponent>;
using CancelAllScheduledFunctions = InComponent<Kind::CancelAllScheduledFunctions>;
using GenerateUploadUrl = InComponent<Kind::GenerateUploadUrl>;

struct DeleteTables {
  static constexpr Kind kKind = Kind::DeleteTables;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::vector<value::TableName> table_names;
  friend bool operator==(const DeleteTables&, const DeleteTables&) = default;
};

struct CancelScheduledFunction {
  static constexpr Kind kKind = Kind::CancelScheduledFunction;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::string scheduled_function_id;
  std::optional<std::string> function_path;
  friend bool operator==(const CancelScheduledFunction&, const CancelScheduledFunction&) = default;
};

struct RequestExport {
  static constexpr Kind kKind = Kind::RequestExport;
  std::string id;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::string format;
  std::string requestor;
  friend bool operator==(const RequestExport&, const RequestExport&) = default;
};

struct CancelExport {
  static constexpr Kind kKind = Kind::CancelExport;
  std::string id;
  friend bool operator==(const CancelExport&, const CancelExport&) = default;
};

struct SetExportExpiration {
  static constexpr Kind kKind = Kind::SetExportExpiration;
  std::string id;
  int64_t expiration_ts_ms = 0;
  friend bool operator==(const SetExportExpiration&, const SetExportExpiration&) = default;
};

template <Kind K>
struct Integration {
  static constexpr Kind kKind = K;
  std::string id;
  std::string type;
  friend bool operator==(const Integration&, const Integration&) = default;
};
using CreateIntegration = Integration<Kind::CreateIntegration>;
using UpdateIntegration = Integration<Kind::UpdateIntegration>;
using DeleteIntegration = Integration<Kind::DeleteIntegration>;

template <Kind K>
struct Documents {
  static constexpr Kind kKind = K;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::string table;
  std::vector<std::string> document_ids;
  friend bool operator==(const Documents&, const Documents&) = default;
};
using AddDocuments = Documents<Kind::AddDocuments>;
using DeleteDocuments = Documents<Kind::DeleteDocuments>;
using UpdateDocuments = Documents<Kind::UpdateDocuments>;

struct CreateTable {
  static constexpr Kind kKind = Kind::CreateTable;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::string table;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};

struct DeleteFiles {
  static constexpr Kind kKind = Kind::DeleteFiles;
  std::optional<std::string> component_id;
  ComponentPath component = ComponentPath::root();
  std::vector<std::string> storage_ids;
  friend bool operator==(const DeleteFiles&, const DeleteFiles&) = default;
};

struct CreateDataSync {
  static constexpr Kind kKind = Kind::CreateDataSync;
  std::string sync_id;
  friend bool operator==(const CreateDataSync&, const CreateDataSync&) = default;
};

struct ChangeUsageLimitStopState {
  static constexpr Kind kKind = Kind::ChangeUsageLimitStopState;
  backend_state::UsageLimitStopState old_state;
  backend_state::UsageLimitStopState new_state;
  friend bool operator==(const ChangeUsageLimitStopState&,
                         const ChangeUsageLimitStopState&) = default;
};

// One alternative per kind, in kind order.
using Payload = std::variant<
    CreateEnvironmentVariable, UpdateEnvironmentVariable, DeleteEnvironmentVariable,
    CreateUsageLimit, UpdateUsageLimit, DeleteUsageLimit, UsageLimitExceeded,
    ReplaceEnvironmentVariable, UpdateCanonicalUrl, DeleteCanonicalUrl, PushConfig,
    PushConfigWithComponents, BuildIndexes, ChangeDeploymentState, PauseDeployment,
    UnpauseDeployment, ClearTables, SnapshotImport, DeleteScheduledJobsTable, DeleteTables,
    DeleteComponent, CancelAllScheduledFunctions, CancelScheduledFunction, RequestExport,
    CancelExport, SetExportExpiration, CreateIntegration, UpdateIntegration, DeleteIntegration,
    AddDocuments, DeleteDocuments, UpdateDocuments, CreateTable, DeleteFiles, GenerateUploadUrl,
    CreateDataSync, ChangeUsageLimitStopState>;

static_assert(std::variant_size_v<Payload> == kDeploymentAuditLogEventKindCount);

}  // namespace audit_events

struct DeploymentAuditLogEvent {
  audit_events::Payload payload;

  DeploymentAuditLogEventKind kind() const {
    return static_cast<DeploymentAuditLogEventKind>(payload.index());
  }
  std::string_view action() const { return action_name(kind()); }

  // The "build_indexes" event of an index diff: its indexes to add and to drop, in order; its
  // other lists are not recorded.
  static DeploymentAuditLogEvent from(const database::bootstrap_model::IndexDiff& diff);
  static DeploymentAuditLogEvent push_config(config::ConfigDiff diff);
  static DeploymentAuditLogEvent push_config_with_components(PushComponentDiffs diffs);

  // Reads `action` (a String: "expected string for action, got {}"), `metadata` (an Object:
  // "expected object for metadata, got {}", the second part "None" or "Some(<developer form>)"),
  // the kind ("action {} unrecognized"), then the kind's fields; other fields are ignored and
  // the first failure is thrown.
  static DeploymentAuditLogEvent try_from(value::QuorvaObject object);

  // The metadata object: the kind's fields, every one written.
  value::QuorvaObject metadata() const;

  // The stored entry: action, metadata, member_id, token_id, app_client_id, client_ip,
  // client_user_agent (Null when absent).
  value::QuorvaObject into_audit_log_object(std::optional<int64_t> member_id,
                                            std::optional<int64_t> token_id,
                                            std::optional<std::string> app_client_id,
                                            std::optional<std::string> client_ip,
                                            std::optional<std::string> client_user_agent) const;

  // The event for the log streams: the action and the metadata in its JSON form, at `ts`.
  // "DeploymentAuditLogEvent metdata was not a JSON object" when that form is not an object.
  ::quorva::events::log_streaming::LogEvent to_log_event(runtime::UnixTimestamp ts) const;
  ::quorva::events::log_streaming::LogEvent to_log_event(uint64_t seconds, uint32_t nanos) const {
    return to_log_event(runtime::UnixTimestamp::from_parts(seconds, nanos));
  }

  friend bool operator==(const DeploymentAuditLogEvent&, const DeploymentAuditLogEvent&) = default;
};

// ---------------------------------------------------------------------------------------------
// Entries

struct SerializedDeploymentAuditLogEntry {
  std::string action;
  value::QuorvaObject metadata;
  std::optional<int64_t> member_id;
  std::optional<int64_t> token_id;
  std::optional<std::string> app_client_id;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_user_agent;
  static constexpr std::string_view kRecordName = "SerializedDeploymentAuditLogEntry";
  static constexpr auto record_fields() {
    using S = SerializedDeploymentAuditLogEntry;
    return std::tuple(value::field("action", &S::action), value::field("metadata", &S::metadata),
                      value::field("member_id", &S::member_id),
                      value::field("token_id", &S::token_id),
                      value::field("app_client_id", &S::app_client_id),
                      value::field("client_ip", &S::client_ip),
                      value::field("client_user_agent", &S::client_user_agent));
  }
};

// Who made a change: an admin token (with the member it belongs to, if any, and the app client
// it was issued to), a member without a token, or the system.
struct DeploymentAuditLogActor {
  struct Token {
    std::optional<uint64_t> member_id;
    uint64_t token_id = 0;
    std::optional<std::string> app_client_id;
    friend bool operator==(const Token&, const Token&) = default;
  };
  struct Member {
    uint64_t member_id = 0;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };
  std::variant<Token, Member, System> v = System{};
  friend bool operator==(const DeploymentAuditLogActor&, const DeploymentAuditLogActor&) = default;
};

struct DeploymentAuditLogEntry {
  DeploymentAuditLogActor actor;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_user_agent;
  DeploymentAuditLogEvent event;
  // Milliseconds since the Unix epoch.
  int64_t create_time = 0;

  // Reads the stored entry (the record reader's errors; a negative member_id fails with "out of
  // range integral type conversion attempted", a negative token_id reads as 0), picks the actor
  // and rebuilds the event from `action` and `metadata`.
  static DeploymentAuditLogEntry from_audit_log_object(value::QuorvaObject object,
                                                       int64_t create_time);
  // The same with the document's creation time truncated toward zero (saturating).
  static DeploymentAuditLogEntry from_document(common::document::ResolvedDocument document);

  friend bool operator==(const DeploymentAuditLogEntry&, const DeploymentAuditLogEntry&) = default;
};

// The whole-object check of a `_deployment_audit_log` document: it must read as an event (its
// other fields are not checked here). The object is kept as stored.
struct DeploymentAuditLogRow {
  value::QuorvaObject object;
  struct Serialized {};
  static DeploymentAuditLogRow from_serialized(Serialized) { return {}; }
  static DeploymentAuditLogRow from_object(value::QuorvaObject o);
};

// Reads a component table list (the elements of an Array): each element an Object ("Value must
// be an Object"), `component` an optional path text, `table_names` an array of table names; the
// last of several elements with one path wins.
ComponentTableNames read_component_table_names(std::vector<value::QuorvaValue> elements);
// One element per entry in path order: {"component": text or Null, "table_names": [..]}.
value::QuorvaValue component_table_names_to_value(const ComponentTableNames& names);

}  // namespace quorva::model::deployment_audit_log
