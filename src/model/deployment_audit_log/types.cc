#include "model/deployment_audit_log/types.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/error/error.h"
#include "value/object_fields.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {

using Kind = DeploymentAuditLogEventKind;
using value::FieldMap;
using value::QuorvaValue;

constexpr std::array<std::string_view, kDeploymentAuditLogEventKindCount> kActions = {
    "create_environment_variable",
    "update_environment_variable",
    "delete_environment_variable",
    "create_usage_limit",
    "update_usage_limit",
    "delete_usage_limit",
    "usage_limit_exceeded",
    "replace_environment_variable",
    "update_canonical_url",
    "delete_canonical_url",
    "push_config",
    "push_config_with_components",
    "build_indexes",
    "change_deployment_state",
    "pause_deployment",
    "unpause_deployment",
    "clear_tables",
    "snapshot_import",
    "delete_scheduled_jobs_table",
    "delete_tables",
    "delete_component",
    "cancel_all_scheduled_functions",
    "cancel_scheduled_function",
    "request_export",
    "cancel_export",
    "set_export_expiration",
    "create_integration",
    "update_integration",
    "delete_integration",
    "add_documents",
    "delete_documents",
    "update_documents",
    "create_table",
    "delete_files",
    "generate_upload_url",
    "create_data_sync",
    "change_usage_limit_stop_state",
};

std::string found_form(const std::optional<QuorvaValue>& v) {
  return v.has_value() ? "Some(" + v->debug_string() + ")" : "None";
}

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  void put(std::string_view name, QuorvaValue v) {
    fields_.insert_or_assign(value::FieldName::from_str(name), std::move(v));
  }
  void text(std::string_view name, std::string_view s) { put(name, QuorvaValue::string(s)); }
  void optional_text(std::string_view name, const std::optional<std::string>& s) {
    put(name, s.has_value() ? QuorvaValue::string(*s) : QuorvaValue::null());
  }
  void component(const std::optional<std::string>& id, const ComponentPath& path) {
    optional_text("component_id", id);
    optional_text("component", path.serialize());
  }
  template <typename T>
  void strings(std::string_view name, const std::vector<T>& list) {
    std::vector<QuorvaValue> elements;
    elements.reserve(list.size());
    for (const auto& s : list) {
      if constexpr (std::is_same_v<T, std::string>) {
        elements.push_back(QuorvaValue::string(s));
      } else {
        elements.push_back(QuorvaValue::string(s.as_str()));
      }
    }
    put(name, QuorvaValue::array(std::move(elements)));
  }
  void indexes(std::string_view name, const std::vector<NamedDeveloperIndexConfig>& list) {
    std::vector<QuorvaValue> elements;
    elements.reserve(list.size());
    for (const auto& index : list) elements.push_back(index_metadata_to_value(index));
    put(name, QuorvaValue::array(std::move(elements)));
  }
  value::QuorvaObject finish() && { return value::QuorvaObject::try_from(std::move(fields_)); }

 private:
  FieldMap fields_;
};

template <Kind K>
void write(const audit_events::EnvironmentVariable<K>& e, Writer& w) {
  w.text("variable_name", e.variable_name.as_str());
}
template <Kind K>
void write(const audit_events::UsageLimit<K>& e, Writer& w) {
  w.text("id", e.id);
  w.put("config", e.config.to_value());
}
void write(const audit_events::UpdateUsageLimit& e, Writer& w) {
  w.text("id", e.id);
  w.put("previous", e.previous.to_value());
  w.put("current", e.current.to_value());
}
void write(const audit_events::ReplaceEnvironmentVariable& e, Writer& w) {
  w.text("variable_name", e.variable_name.as_str());
  w.text("previous_variable_name", e.previous_variable_name.as_str());
}
void write(const audit_events::UpdateCanonicalUrl& e, Writer& w) {
  w.text("request_destination", common::http::to_string(e.request_destination));
  w.text("url", e.url);
}
void write(const audit_events::DeleteCanonicalUrl& e, Writer& w) {
  w.text("request_destination", common::http::to_string(e.request_destination));
}
void write(const audit_events::BuildIndexes& e, Writer& w) {
  w.indexes("added_indexes", e.added_indexes);
  w.indexes("removed_indexes", e.removed_indexes);
}
void write(const audit_events::ChangeDeploymentState& e, Writer& w) {
  w.text("old_state", common::types::display(e.old_state));
  w.text("new_state", common::types::display(e.new_state));
}
template <Kind K>
void write(const audit_events::NoPayload<K>&, Writer&) {}
void write(const audit_events::SnapshotImport& e, Writer& w) {
  w.put("table_names", component_table_names_to_value(e.table_names));
  w.put("table_count", QuorvaValue::int64(static_cast<int64_t>(e.table_count)));
  w.text("import_mode", snapshot_imports::to_string(e.import_mode));
  w.put("import_format", QuorvaValue(e.import_format.to_object()));
  w.put("requestor", QuorvaValue(e.requestor.to_object()));
  w.put("table_names_deleted", component_table_names_to_value(e.table_names_deleted));
  w.put("table_count_deleted", QuorvaValue::int64(static_cast<int64_t>(e.table_count_deleted)));
}
template <Kind K>
void write(const audit_events::InComponent<K>& e, Writer& w) {
  w.component(e.component_id, e.component);
}
void write(const audit_events::DeleteTables& e, Writer& w) {
  w.component(e.component_id, e.component);
  w.strings("table_names", e.table_names);
}
void write(const audit_events::CancelScheduledFunction& e, Writer& w) {
  w.component(e.component_id, e.component);
  w.text("scheduled_function_id", e.scheduled_function_id);
  w.optional_text("function_path", e.function_path);
}
void write(const audit_events::RequestExport& e, Writer& w) {
  w.text("id", e.id);
  w.component(e.component_id, e.component);
  w.text("format", e.format);
  w.text("requestor", e.requestor);
}
void write(const audit_events::CancelExport& e, Writer& w) { w.text("id", e.id); }
void write(const audit_events::SetExportExpiration& e, Writer& w) {
  w.text("id", e.id);
  w.put("expiration_ts_ms", QuorvaValue::int64(e.expiration_ts_ms));
}
template <Kind K>
void write(const audit_events::Integration<K>& e, Writer& w) {
  w.text("id", e.id);
  w.text("type", e.type);
}
template <Kind K>
void write(const audit_events::Documents<K>& e, Writer& w) {
  w.component(e.component_id, e.component);
  w.text("table", e.table);
  w.strings("document_ids", e.document_ids);
}
void write(const audit_events::CreateTable& e, Writer& w) {
  w.component(e.component_id, e.component);
  w.text("table", e.table);
}
void write(const audit_events::DeleteFiles& e, Writer& w) {
  w.component(e.component_id, e.component);
  w.strings("storage_ids", e.storage_ids);
}
void write(const audit_events::CreateDataSync& e, Writer& w) { w.text("sync_id", e.sync_id); }
void write(const audit_events::ChangeUsageLimitStopState& e, Writer& w) {
  w.text("old_state", backend_state::to_string(e.old_state));
  w.text("new_state", backend_state::to_string(e.new_state));
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<std::string> component_id(FieldMap& m) {
  return value::remove_nullable_string(m, "component_id");
}
ComponentPath component(FieldMap& m) {
  return ComponentPath::deserialize(value::remove_nullable_string(m, "component"));
}
EnvVarName env_var(FieldMap& m, std::string_view name) {
  return EnvVarName::from_str(value::remove_string(m, name));
}
common::http::RequestDestination destination(FieldMap& m) {
  return common::http::request_destination_from_str(value::remove_string(m, "request_destination"));
}
common::types::OldBackendState deployment_state(FieldMap& m, std::string_view name) {
  std::optional<common::types::OldBackendState> s =
      common::types::parse_old_backend_state(value::remove_string(m, name));
  if (!s.has_value()) throw errors::Error("Matching variant not found");
  return *s;
}
std::vector<NamedDeveloperIndexConfig> indexes(FieldMap& m, std::string_view name) {
  std::vector<NamedDeveloperIndexConfig> out;
  for (const QuorvaValue& element : value::remove_vec(m, name)) {
    out.push_back(value_to_index_metadata(element));
  }
  return out;
}
usage_limits::UsageLimitConfig usage_limit(FieldMap& m, std::string_view name) {
  std::optional<QuorvaValue> v = value::remove_field(m, name);
  if (!v.has_value() || v->as_object() == nullptr) {
    throw errors::Error(fmt::format("expected object for {}, got {}", name, found_form(v)));
  }
  return usage_limits::UsageLimitConfig::from_object(*v->as_object());
}
ComponentTableNames table_list(FieldMap& m, std::string_view name) {
  return read_component_table_names(value::remove_vec(m, name));
}

template <typename T>
struct Read;

template <Kind K>
struct Read<audit_events::EnvironmentVariable<K>> {
  static audit_events::EnvironmentVariable<K> read(FieldMap& m) { return {env_var(m, "variable_name")}; }
};
template <Kind K>
struct Read<audit_events::UsageLimit<K>> {
  static audit_events::UsageLimit<K> read(FieldMap& m) {
    std::string id = value::remove_string(m, "id");
    return {std::move(id), usage_limit(m, "config")};
  }
};
template <>
struct Read<audit_events::UpdateUsageLimit> {
  static audit_events::UpdateUsageLimit read(FieldMap& m) {
    std::string id = value::remove_string(m, "id");
    usage_limits::UsageLimitConfig previous = usage_limit(m, "previous");
    return {std::move(id), std::move(previous), usage_limit(m, "current")};
  }
};
template <>
struct Read<audit_events::ReplaceEnvironmentVariable> {
  static audit_events::ReplaceEnvironmentVariable read(FieldMap& m) {
    EnvVarName previous = env_var(m, "previous_variable_name");
    return {env_var(m, "variable_name"), std::move(previous)};
  }
};
template <>
struct Read<audit_events::UpdateCanonicalUrl> {
  static audit_events::UpdateCanonicalUrl read(FieldMap& m) {
    common::http::RequestDestination d = destination(m);
    return {d, value::remove_string(m, "url")};
  }
};
template <>
struct Read<audit_events::DeleteCanonicalUrl> {
  static audit_events::DeleteCanonicalUrl read(FieldMap& m) { return {destination(m)}; }
};
template <>
struct Read<audit_events::BuildIndexes> {
  static audit_events::BuildIndexes read(FieldMap& m) {
    std::vector<NamedDeveloperIndexConfig> added = indexes(m, "added_indexes");
    return {std::move(added), indexes(m, "removed_indexes")};
  }
};
template <>
struct Read<audit_events::ChangeDeploymentState> {
  static audit_events::ChangeDeploymentState read(FieldMap& m) {
    common::types::OldBackendState old_state = deployment_state(m, "old_state");
    return {old_state, deployment_state(m, "new_state")};
  }
};
template <Kind K>
struct Read<audit_events::NoPayload<K>> {
  static audit_events::NoPayload<K> read(FieldMap&) { return {}; }
};
template <>
struct Read<audit_events::SnapshotImport> {
  static audit_events::SnapshotImport read(FieldMap& m) {
    audit_events::SnapshotImport e;
    e.table_names = table_list(m, "table_names");
    e.table_names_deleted = table_list(m, "table_names_deleted");
    e.table_count = static_cast<uint64_t>(value::remove_int64(m, "table_count"));
    e.import_mode = snapshot_imports::import_mode_from_str(value::remove_string(m, "import_mode"));
    e.import_format = snapshot_imports::remove_import_format(m, "import_format");
    e.requestor = snapshot_imports::remove_import_requestor(m, "requestor");
    e.table_count_deleted = static_cast<uint64_t>(value::remove_int64(m, "table_count_deleted"));
    return e;
  }
};
template <Kind K>
struct Read<audit_events::InComponent<K>> {
  static audit_events::InComponent<K> read(FieldMap& m) {
    std::optional<std::string> id = component_id(m);
    return {std::move(id), component(m)};
  }
};
template <>
struct Read<audit_events::DeleteTables> {
  static audit_events::DeleteTables read(FieldMap& m) {
    audit_events::DeleteTables e;
    e.component_id = component_id(m);
    e.component = component(m);
    for (std::string& name : value::remove_vec_of_strings(m, "table_names")) {
      e.table_names.push_back(value::TableName::from_str(name));
    }
    return e;
  }
};
template <>
struct Read<audit_events::CancelScheduledFunction> {
  static audit_events::CancelScheduledFunction read(FieldMap& m) {
    audit_events::CancelScheduledFunction e;
    e.component_id = component_id(m);
    e.component = component(m);
    e.scheduled_function_id = value::remove_string(m, "scheduled_function_id");
    e.function_path = value::remove_nullable_string(m, "function_path");
    return e;
  }
};
template <>
struct Read<audit_events::RequestExport> {
  static audit_events::RequestExport read(FieldMap& m) {
    audit_events::RequestExport e;
    e.id = value::remove_string(m, "id");
    e.component_id = component_id(m);
    e.component = component(m);
    e.format = value::remove_string(m, "format");
    e.requestor = value::remove_string(m, "requestor");
    return e;
  }
};
template <>
struct Read<audit_events::CancelExport> {
  static audit_events::CancelExport read(FieldMap& m) { return {value::remove_string(m, "id")}; }
};
template <>
struct Read<audit_events::SetExportExpiration> {
  static audit_events::SetExportExpiration read(FieldMap& m) {
    std::string id = value::remove_string(m, "id");
    return {std::move(id), value::remove_int64(m, "expiration_ts_ms")};
  }
};
template <Kind K>
struct Read<audit_events::Integration<K>> {
  static audit_events::Integration<K> read(FieldMap& m) {
    std::string id = value::remove_string(m, "id");
    return {std::move(id), value::remove_string(m, "type")};
  }
};
template <Kind K>
struct Read<audit_events::Documents<K>> {
  static audit_events::Documents<K> read(FieldMap& m) {
    audit_events::Documents<K> e;
    e.component_id = component_id(m);
    e.component = component(m);
    e.table = value::remove_string(m, "table");
    e.document_ids = value::remove_vec_of_strings(m, "document_ids");
    return e;
  }
};
template <>
struct Read<audit_events::CreateTable> {
  static audit_events::CreateTable read(FieldMap& m) {
    audit_events::CreateTable e;
    e.component_id = component_id(m);
    e.component = component(m);
    e.table = value::remove_string(m, "table");
    return e;
  }
};
template <>
struct Read<audit_events::DeleteFiles> {
  static audit_events::DeleteFiles read(FieldMap& m) {
    audit_events::DeleteFiles e;
    e.component_id = component_id(m);
    e.component = component(m);
    e.storage_ids = value::remove_vec_of_strings(m, "storage_ids");
    return e;
  }
};
template <>
struct Read<audit_events::CreateDataSync> {
  static audit_events::CreateDataSync read(FieldMap& m) { return {value::remove_string(m, "sync_id")}; }
};
template <>
struct Read<audit_events::ChangeUsageLimitStopState> {
  static audit_events::ChangeUsageLimitStopState read(FieldMap& m) {
    backend_state::UsageLimitStopState old_state =
        backend_state::usage_limit_stop_state_from_str(value::remove_string(m, "old_state"));
    return {old_state,
            backend_state::usage_limit_stop_state_from_str(value::remove_string(m, "new_state"))};
  }
};

using Reader = audit_events::Payload (*)(const value::QuorvaObject& metadata);

template <size_t I>
audit_events::Payload read_alternative(const value::QuorvaObject& metadata) {
  using T = std::variant_alternative_t<I, audit_events::Payload>;
  if constexpr (std::is_same_v<T, audit_events::PushConfig>) {
    return audit_events::PushConfig{config::config_diff_from_value(QuorvaValue(metadata))};
  } else if constexpr (std::is_same_v<T, audit_events::PushConfigWithComponents>) {
    return audit_events::PushConfigWithComponents{PushComponentDiffs::try_from(metadata)};
  } else {
    FieldMap m = value::QuorvaObject(metadata).into_map();
    return audit_events::Payload(std::in_place_index<I>, Read<T>::read(m));
  }
}

template <size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}
constexpr auto kReaders =
    make_readers(std::make_index_sequence<kDeploymentAuditLogEventKindCount>());

}  // namespace

const std::array<Kind, kDeploymentAuditLogEventKindCount>& all_deployment_audit_log_event_kinds() {
  static const auto kinds = [] {
    std::array<Kind, kDeploymentAuditLogEventKindCount> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Kind>(i);
    return out;
  }();
  return kinds;
}

std::string_view action_name(Kind kind) { return kActions[static_cast<size_t>(kind)]; }

std::optional<Kind> kind_from_action(std::string_view action) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

ComponentTableNames read_component_table_names(std::vector<QuorvaValue> elements) {
  ComponentTableNames out;
  for (QuorvaValue& element : elements) {
    FieldMap m = std::move(element).into_object().into_map();
    ComponentPath path = ComponentPath::deserialize(value::remove_nullable_string(m, "component"));
    std::vector<value::TableName> names;
    for (const std::string& name : value::remove_vec_of_strings(m, "table_names")) {
      names.push_back(value::TableName::from_str(name));
    }
    out.insert_or_assign(std::move(path), std::move(names));
  }
  return out;
}

QuorvaValue component_table_names_to_value(const ComponentTableNames& names) {
  std::vector<QuorvaValue> elements;
  elements.reserve(names.size());
  for (const auto& [path, tables] : names) {
    Writer w;
    w.optional_text("component", path.serialize());
    w.strings("table_names", tables);
    elements.push_back(QuorvaValue(std::move(w).finish()));
  }
  return QuorvaValue::array(std::move(elements));
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::from(
    const database::bootstrap_model::IndexDiff& diff) {
  AuditLogIndexDiff audit = AuditLogIndexDiff::from(diff);
  return {audit_events::BuildIndexes{std::move(audit.added_indexes), std::move(audit.removed_indexes)}};
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::push_config(config::ConfigDiff diff) {
  return {audit_events::PushConfig{std::move(diff)}};
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::push_config_with_components(
    PushComponentDiffs diffs) {
  return {audit_events::PushConfigWithComponents{std::move(diffs)}};
}

DeploymentAuditLogEvent DeploymentAuditLogEvent::try_from(value::QuorvaObject object) {
  FieldMap fields = std::move(object).into_map();
  const std::string action = value::remove_string(fields, "action");
  std::optional<QuorvaValue> metadata = value::remove_field(fields, "metadata");
  if (!metadata.has_value() || metadata->as_object() == nullptr) {
    throw errors::Error(fmt::format("expected object for metadata, got {}", found_form(metadata)));
  }
  std::optional<Kind> kind = kind_from_action(action);
  if (!kind.has_value()) throw errors::Error(fmt::format("action {} unrecognized", action));
  return {kReaders[static_cast<size_t>(*kind)](*metadata->as_object())};
}

value::QuorvaObject DeploymentAuditLogEvent::metadata() const {
  if (const auto* push = std::get_if<audit_events::PushConfig>(&payload)) {
    return config::config_diff_to_object(push->diff);
  }
  if (const auto* push = std::get_if<audit_events::PushConfigWithComponents>(&payload)) {
    return SerializedPushComponentDiffs::try_from(push->diffs).to_object();
  }
  Writer w;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (!std::is_same_v<T, audit_events::PushConfig> &&
                      !std::is_same_v<T, audit_events::PushConfigWithComponents>) {
          write(e, w);
        }
      },
      payload);
  return std::move(w).finish();
}

value::QuorvaObject DeploymentAuditLogEvent::into_audit_log_object(
    std::optional<int64_t> member_id, std::optional<int64_t> token_id,
    std::optional<std::string> app_client_id, std::optional<std::string> client_ip,
    std::optional<std::string> client_user_agent) const {
  SerializedDeploymentAuditLogEntry entry{std::string(action()), metadata(),         member_id,
                                          token_id,              std::move(app_client_id),
                                          std::move(client_ip),  std::move(client_user_agent)};
  return value::to_object(entry);
}

::quorva::events::log_streaming::LogEvent DeploymentAuditLogEvent::to_log_event(
    runtime::UnixTimestamp ts) const {
  json::Value metadata_json = value::to_internal_json(metadata());
  if (!metadata_json.is_object()) {
    throw errors::Error("DeploymentAuditLogEvent metdata was not a JSON object");
  }
  return ::quorva::events::log_streaming::LogEvent{
      ts,
      ::quorva::events::log_streaming::AuditLog{std::string(action()), std::move(metadata_json.as_object())}};
}

// ---------------------------------------------------------------------------------------------
// Entries

DeploymentAuditLogEntry DeploymentAuditLogEntry::from_audit_log_object(value::QuorvaObject object,
                                                                       int64_t create_time) {
  SerializedDeploymentAuditLogEntry s =
      value::from_value<SerializedDeploymentAuditLogEntry>(QuorvaValue(std::move(object)));
  std::optional<uint64_t> member_id;
  if (s.member_id.has_value()) {
    if (*s.member_id < 0) throw errors::Error("out of range integral type conversion attempted");
    member_id = static_cast<uint64_t>(*s.member_id);
  }
  DeploymentAuditLogActor actor;
  if (s.token_id.has_value()) {
    // Kept as stored: a negative token id reads as token 0.
    const uint64_t token = *s.token_id < 0 ? 0 : static_cast<uint64_t>(*s.token_id);
    actor.v = DeploymentAuditLogActor::Token{member_id, token, std::move(s.app_client_id)};
  } else if (member_id.has_value()) {
    actor.v = DeploymentAuditLogActor::Member{*member_id};
  }
  FieldMap event_fields;
  event_fields.insert_or_assign(value::FieldName::from_str("action"),
                                QuorvaValue::string(s.action));
  event_fields.insert_or_assign(value::FieldName::from_str("metadata"),
                                QuorvaValue(std::move(s.metadata)));
  DeploymentAuditLogEvent event =
      DeploymentAuditLogEvent::try_from(value::QuorvaObject::try_from(std::move(event_fields)));
  return DeploymentAuditLogEntry{std::move(actor), std::move(s.client_ip),
                                 std::move(s.client_user_agent), std::move(event), create_time};
}

DeploymentAuditLogEntry DeploymentAuditLogEntry::from_document(
    common::document::ResolvedDocument document) {
  const double ms = document.creation_time().value();
  int64_t create_time = 0;
  if (std::isnan(ms)) {
    create_time = 0;
  } else if (ms >= 9223372036854775807.0) {
    create_time = std::numeric_limits<int64_t>::max();
  } else if (ms <= -9223372036854775808.0) {
    create_time = std::numeric_limits<int64_t>::min();
  } else {
    create_time = static_cast<int64_t>(ms);
  }
  return from_audit_log_object(std::move(document).into_value(), create_time);
}

DeploymentAuditLogRow DeploymentAuditLogRow::from_object(value::QuorvaObject o) {
  (void)DeploymentAuditLogEvent::try_from(o);
  return DeploymentAuditLogRow{std::move(o)};
}

}  // namespace quorva::model::deployment_audit_log
