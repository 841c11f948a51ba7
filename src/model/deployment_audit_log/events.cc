#include "model/deployment_audit_log/events.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "common/identity/identity.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "value/object_fields.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {

using Kind = DeploymentAuditLogEventKind;
using value::QuorvaValue;

constexpr std::array<std::pair<Kind, std::string_view>, 15> kKinds = {{
    {Kind::AddDocuments, "add_documents"},
    {Kind::DeleteDocuments, "delete_documents"},
    {Kind::UpdateDocuments, "update_documents"},
    {Kind::CreateTable, "create_table"},
    {Kind::DeleteFiles, "delete_files"},
    {Kind::GenerateUploadUrl, "generate_upload_url"},
    {Kind::CancelAllScheduledFunctions, "cancel_all_scheduled_functions"},
    {Kind::PauseDeployment, "pause_deployment"},
    {Kind::UnpauseDeployment, "unpause_deployment"},
    {Kind::CreateIntegration, "create_integration"},
    {Kind::UpdateIntegration, "update_integration"},
    {Kind::DeleteIntegration, "delete_integration"},
    {Kind::BuildIndexes, "build_indexes"},
    {Kind::PushConfig, "push_config"},
    {Kind::PushConfigWithComponents, "push_config_with_components"},
}};

// The audit log's other actions, recorded by the paths that produce them.
constexpr std::array<std::string_view, 21> kOtherActions = {"create_environment_variable",
                                                            "update_environment_variable",
                                                            "delete_environment_variable",
                                                            "create_usage_limit",
                                                            "update_usage_limit",
                                                            "delete_usage_limit",
                                                            "usage_limit_exceeded",
                                                            "replace_environment_variable",
                                                            "update_canonical_url",
                                                            "delete_canonical_url",
                                                            "change_deployment_state",
                                                            "clear_tables",
                                                            "snapshot_import",
                                                            "delete_scheduled_jobs_table",
                                                            "delete_tables",
                                                            "delete_component",
                                                            "cancel_scheduled_function",
                                                            "request_export",
                                                            "cancel_export",
                                                            "set_export_expiration",
                                                            "create_data_sync"};

bool is_deployment_kind(Kind k) {
  return k == Kind::PauseDeployment || k == Kind::UnpauseDeployment;
}
bool is_integration_kind(Kind k) {
  return k == Kind::CreateIntegration || k == Kind::UpdateIntegration ||
         k == Kind::DeleteIntegration;
}

bool has_table(Kind k) {
  return k == Kind::AddDocuments || k == Kind::DeleteDocuments || k == Kind::UpdateDocuments ||
         k == Kind::CreateTable;
}
std::optional<std::string_view> ids_field(Kind k) {
  if (k == Kind::AddDocuments || k == Kind::DeleteDocuments || k == Kind::UpdateDocuments) {
    return "document_ids";
  }
  if (k == Kind::DeleteFiles) return "storage_ids";
  return std::nullopt;
}

QuorvaValue optional_string(const std::optional<std::string>& s) {
  return s.has_value() ? QuorvaValue::string(*s) : QuorvaValue::null();
}
QuorvaValue optional_int(const std::optional<int64_t>& i) {
  return i.has_value() ? QuorvaValue::int64(*i) : QuorvaValue::null();
}

void put(value::FieldMap& m, std::string_view name, QuorvaValue v) {
  m.insert_or_assign(value::FieldName::from_str(name), std::move(v));
}

QuorvaValue index_list(const std::vector<NamedDeveloperIndexConfig>& list) {
  std::vector<QuorvaValue> elements;
  elements.reserve(list.size());
  for (const auto& index : list) elements.push_back(index_metadata_to_value(index));
  return QuorvaValue::array(std::move(elements));
}
std::vector<NamedDeveloperIndexConfig> read_index_list(value::FieldMap& m, std::string_view name) {
  std::vector<NamedDeveloperIndexConfig> out;
  for (const QuorvaValue& element : value::remove_vec(m, name)) {
    out.push_back(value_to_index_metadata(element));
  }
  return out;
}

std::string found_form(const std::optional<QuorvaValue>& v) {
  return v.has_value() ? "Some(" + v->debug_string() + ")" : "None";
}

}  // namespace

std::string_view action_name(Kind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return {};
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::from(
    const database::bootstrap_model::IndexDiff& diff) {
  AuditLogIndexDiff audit = AuditLogIndexDiff::from(diff);
  DeploymentAuditLogEvent event;
  event.kind = Kind::BuildIndexes;
  event.added_indexes = std::move(audit.added_indexes);
  event.removed_indexes = std::move(audit.removed_indexes);
  return event;
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::push_config(config::ConfigDiff diff) {
  DeploymentAuditLogEvent event;
  event.kind = Kind::PushConfig;
  event.config_diff = std::move(diff);
  return event;
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::push_config_with_components(
    PushComponentDiffs diffs) {
  DeploymentAuditLogEvent event;
  event.kind = Kind::PushConfigWithComponents;
  event.push_component_diffs = std::move(diffs);
  return event;
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::try_from(value::QuorvaObject object) {
  value::FieldMap fields = std::move(object).into_map();
  const std::string action = value::remove_string(fields, "action");
  std::optional<QuorvaValue> metadata = value::remove_field(fields, "metadata");
  if (!metadata.has_value() || metadata->as_object() == nullptr) {
    throw errors::Error(fmt::format("expected object for metadata, got {}", found_form(metadata)));
  }
  DeploymentAuditLogEvent event;
  bool found = false;
  for (const auto& [k, name] : kKinds) {
    if (name == action) {
      event.kind = k;
      found = true;
    }
  }
  if (!found) {
    for (std::string_view other : kOtherActions) {
      if (other == action) {
        throw errors::Error(fmt::format("audit events of action {} are not read here", action));
      }
    }
    throw errors::Error(fmt::format("action {} unrecognized", action));
  }
  if (event.kind == Kind::PushConfig) {
    event.config_diff = config::config_diff_from_value(*metadata);
    return event;
  }
  if (event.kind == Kind::PushConfigWithComponents) {
    event.push_component_diffs = PushComponentDiffs::try_from(*metadata->as_object());
    return event;
  }
  value::FieldMap m = value::QuorvaObject(*metadata->as_object()).into_map();
  if (is_deployment_kind(event.kind)) return event;
  if (event.kind == Kind::BuildIndexes) {
    event.added_indexes = read_index_list(m, "added_indexes");
    event.removed_indexes = read_index_list(m, "removed_indexes");
    return event;
  }
  if (is_integration_kind(event.kind)) {
    event.integration_id = value::remove_string(m, "id");
    event.integration_type = value::remove_string(m, "type");
    return event;
  }
  event.component_id = value::remove_nullable_string(m, "component_id");
  event.component =
      common::components::ComponentPath::deserialize(value::remove_nullable_string(m, "component"));
  if (has_table(event.kind)) event.table = value::remove_string(m, "table");
  if (auto field = ids_field(event.kind)) event.ids = value::remove_vec_of_strings(m, *field);
  return event;
}

value::QuorvaObject DeploymentAuditLogEvent::metadata() const {
  if (kind == Kind::PushConfig) {
    return config::config_diff_to_object(config_diff.value_or(config::ConfigDiff{}));
  }
  if (kind == Kind::PushConfigWithComponents) {
    return SerializedPushComponentDiffs::try_from(
               push_component_diffs.value_or(PushComponentDiffs{}))
        .to_object();
  }
  value::FieldMap m;
  if (is_integration_kind(kind)) {
    put(m, "id", QuorvaValue::string(integration_id));
    put(m, "type", QuorvaValue::string(integration_type));
  }
  if (kind == Kind::BuildIndexes) {
    put(m, "added_indexes", index_list(added_indexes));
    put(m, "removed_indexes", index_list(removed_indexes));
  }
  if (is_deployment_kind(kind) || is_integration_kind(kind) || kind == Kind::BuildIndexes) {
    return value::QuorvaObject::try_from(std::move(m));
  }
  put(m, "component_id", optional_string(component_id));
  put(m, "component", optional_string(component.serialize()));
  if (has_table(kind)) put(m, "table", QuorvaValue::string(table));
  if (auto field = ids_field(kind)) {
    std::vector<QuorvaValue> elements;
    elements.reserve(ids.size());
    for (const std::string& id : ids) elements.push_back(QuorvaValue::string(id));
    put(m, *field, QuorvaValue::array(std::move(elements)));
  }
  return value::QuorvaObject::try_from(std::move(m));
}

value::QuorvaObject DeploymentAuditLogEvent::into_audit_log_object(
    std::optional<int64_t> member_id, std::optional<int64_t> token_id,
    std::optional<std::string> app_client_id, std::optional<std::string> client_ip,
    std::optional<std::string> client_user_agent) const {
  value::FieldMap m;
  put(m, "action", QuorvaValue::string(action()));
  put(m, "metadata", QuorvaValue(metadata()));
  put(m, "member_id", optional_int(member_id));
  put(m, "token_id", optional_int(token_id));
  put(m, "app_client_id", optional_string(app_client_id));
  put(m, "client_ip", optional_string(client_ip));
  put(m, "client_user_agent", optional_string(client_user_agent));
  return value::QuorvaObject::try_from(std::move(m));
}

events::log_streaming::LogEvent DeploymentAuditLogEvent::to_log_event(uint64_t seconds,
                                                                      uint32_t nanos) const {
  json::Value metadata_json = value::to_internal_json(metadata());
  if (!metadata_json.is_object()) {
    throw errors::Error(fmt::format("audit log metadata must be an object, got {}",
                                    json::to_string(metadata_json)));
  }
  return events::log_streaming::LogEvent{
      runtime::UnixTimestamp::from_parts(seconds, nanos),
      events::log_streaming::AuditLog{std::string(action()), std::move(metadata_json.as_object())}};
}

runtime::Future<std::vector<value::ResolvedDocumentId>> DeploymentAuditLogModel::insert(
    std::vector<DeploymentAuditLogEvent> events, RequestMetadata request) {
  const common::identity::Identity& identity = tx_.identity();
  const auto* admin = std::get_if<common::identity::Identity::InstanceAdmin>(&identity.variant());
  if (admin == nullptr &&
      !std::holds_alternative<common::identity::Identity::System>(identity.variant())) {
    throw errors::into_error(
        database::bootstrap_model::unauthorized_error("insert_deployment_audit_log_event"));
  }
  std::optional<int64_t> member_id;
  if (admin != nullptr) {
    if (const auto* member = std::get_if<common::identity::AdminIdentityPrincipal::Member>(
            &admin->admin.principal.who)) {
      if (member->id.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw errors::Error("out of range integral type conversion attempted");
      }
      member_id = static_cast<int64_t>(member->id.value);
    }
  }
  std::vector<value::ResolvedDocumentId> ids;
  ids.reserve(events.size());
  for (const DeploymentAuditLogEvent& event : events) {
    value::QuorvaObject entry = event.into_audit_log_object(
        member_id, std::nullopt, std::nullopt, request.client_ip, request.client_user_agent);
    ids.push_back(co_await database::bootstrap_model::SystemMetadataModel(
                      tx_, value::TableNamespace::global())
                      .insert_metadata(DeploymentAuditLogsTable::table_name(), std::move(entry)));
  }
  co_return ids;
}

}  // namespace quorva::model::deployment_audit_log
