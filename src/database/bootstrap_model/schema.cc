#include "errors/error_chain.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include "base/log/log.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/document/parsed_document.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/schema_validation_progress.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/bootstrap_model/table.h"
#include "database/system_tables.h"
#include "database/patch.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::SchemaMetadata;
using common::bootstrap_model::SchemaState;
using common::document::CreationTime;
using common::document::ResolvedDocument;

std::optional<
    std::pair<value::ResolvedDocumentId, std::shared_ptr<const common::schemas::DatabaseSchema>>>
SchemaModel::get_by_state(const SchemaState& state) {
  const bool allowed = std::holds_alternative<SchemaState::Pending>(state.v) ||
                       std::holds_alternative<SchemaState::Validated>(state.v) ||
                       std::holds_alternative<SchemaState::Active>(state.v);
  if (!allowed) {
    throw errors::Error(
        "Getting schema by state is only permitted for Pending, Validated, or Active states, "
        "since Failed or Overwritten states may have multiple documents.");
  }
  return tx_.get_schema_by_state(ns_, state);
}

namespace {

constexpr std::string_view kLogTarget = "database::bootstrap_model::schema";
constexpr const char* kBothInFlight =
    "Invalid schema state: both pending and validated schemas exist";

using common::schemas::DatabaseSchema;
using common::schemas::SchemaEnforcementError;
using common::schemas::SchemaValidationError;

template <typename S>
bool is(const SchemaState& state) {
  return std::holds_alternative<S>(state.v);
}

errors::Error already_failed(const SchemaState::Failed& failed) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "SchemaAlreadyFailed",
      fmt::format("Schema has already been failed with error: {}", failed.error)));
}

errors::Error already_overwritten() {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "SchemaAlreadyOverwritten", "Schema has already been overwritten."));
}

}  // namespace

runtime::Future<void> SchemaModel::enforce(const ResolvedDocument& document) {
  tx_.take_table_mapping_dep();
  const value::NamespacedTableMapping mapping = tx_.table_mapping().namespace_view(ns_);
  if (mapping.is_system_tablet(document.id().tablet_id)) co_return;
  co_await enforce_with_table_mapping(document, mapping);
}

runtime::Future<void> SchemaModel::enforce_with_table_mapping(
    const ResolvedDocument& document, const value::NamespacedTableMapping& mapping) {
  const value::TableName table = mapping.tablet_name(document.id().tablet_id);

  if (auto active = get_by_state(SchemaState::active())) {
    if (auto error = active->second->check_new_document(document, table, mapping,
                                                        tx_.virtual_system_mapping())) {
      throw errors::into_error(std::move(*error).to_error_metadata());
    }
  }

  auto pending = get_by_state(SchemaState::pending());
  auto validated = get_by_state(SchemaState::validated());
  if (pending && validated) throw errors::Error(kBothInFlight);
  auto& in_flight = pending ? pending : validated;
  if (!in_flight) co_return;
  if (auto error = in_flight->second->check_new_document(document, table, mapping,
                                                         tx_.virtual_system_mapping())) {
    // A schema still being validated does not refuse the write: it fails instead.
    co_await mark_failed(in_flight->first, SchemaValidationError::from(std::move(*error)));
  }
}

runtime::Future<void> SchemaModel::enforce_table_deletion(value::TableName table_name) {
  if (!tx_.table_mapping().namespace_view(ns_).name_exists(table_name)) co_return;

  if (auto active = get_by_state(SchemaState::active())) {
    if (auto error = active->second->check_delete_table(table_name)) {
      throw errors::into_error(std::move(*error).to_error_metadata());
    }
  }
  auto pending = get_by_state(SchemaState::pending());
  auto validated = get_by_state(SchemaState::validated());
  if (pending && validated) throw errors::Error(kBothInFlight);
  auto& in_flight = pending ? pending : validated;
  if (!in_flight) co_return;
  if (auto error = in_flight->second->check_delete_table(table_name)) {
    co_await mark_failed(in_flight->first, SchemaValidationError::from(std::move(*error)));
  }
}

runtime::Future<SchemaMetadata> SchemaModel::read_record(value::ResolvedDocumentId id,
                                                         const char* missing_message) {
  std::optional<ResolvedDocument> document = co_await tx_.get(id);
  if (!document) throw errors::Error(missing_message);
  auto parsed = common::document::parse_document<SchemaMetadata>(std::move(*document));
  co_return *parsed;
}

runtime::Future<void> SchemaModel::set_state(value::ResolvedDocumentId id,
                                             const SchemaState& state) {
  std::map<value::FieldName, common::types::MaybeValue> fields;
  fields.emplace(value::FieldName::from_str("state"), common::types::MaybeValue(state.to_value()));
  (void)co_await SystemMetadataModel(tx_, ns_).patch(id, PatchValue::from_map(std::move(fields)));
}

runtime::Future<void> SchemaModel::mark_validated(value::ResolvedDocumentId id) {
  SchemaMetadata record = co_await read_record(id, "Schema to mark as validated must exist.");
  const SchemaState& state = record.state;
  if (is<SchemaState::Pending>(state)) {
    co_await set_state(id, SchemaState::validated());
    log::info(kLogTarget, "Marked pending schema as validated");
  } else if (is<SchemaState::Validated>(state)) {
    throw errors::Error("Schema is already validated.");
  } else if (is<SchemaState::Active>(state)) {
    throw errors::Error("Schema is already active.");
  } else if (const auto* failed = std::get_if<SchemaState::Failed>(&state.v)) {
    throw already_failed(*failed);
  } else {
    throw already_overwritten();
  }
}

runtime::Future<void> SchemaModel::mark_overwritten(value::ResolvedDocumentId id) {
  co_await set_state(id, SchemaState::overwritten());
  (void)co_await delete_old_failed_and_overwritten_schemas();
  co_await SchemaValidationProgressModel(tx_, ns_).delete_schema_validation_progress(id);
}

runtime::Future<void> SchemaModel::overwrite_by_state(SchemaState state) {
  if (auto existing = get_by_state(state)) co_await mark_overwritten(existing->first);
}

runtime::Future<void> SchemaModel::clear_active() {
  co_await overwrite_by_state(SchemaState::active());
}

runtime::Future<SchemaMetadata> SchemaModel::get_validated_or_active(value::ResolvedDocumentId id) {
  std::optional<ResolvedDocument> document = co_await tx_.get(id);
  if (!document) throw errors::Error(fmt::format("No document found for schema ID {}", id.display()));
  SchemaMetadata record = *common::document::parse_document<SchemaMetadata>(std::move(*document));
  const SchemaState& state = record.state;
  if (is<SchemaState::Validated>(state) || is<SchemaState::Active>(state)) co_return record;
  if (is<SchemaState::Pending>(state)) {
    throw errors::Error(
        fmt::format("Expected schema to be Validated, but it's Pending {}", id.display()));
  }
  if (const auto* failed = std::get_if<SchemaState::Failed>(&state.v)) throw already_failed(*failed);
  throw already_overwritten();
}

runtime::Future<void> SchemaModel::mark_active(value::ResolvedDocumentId id) {
  SchemaMetadata record = co_await get_validated_or_active(id);
  co_await SchemaValidationProgressModel(tx_, ns_).delete_schema_validation_progress(id);
  if (is<SchemaState::Validated>(record.state)) {
    co_await clear_active();
    co_await set_state(id, SchemaState::active());
  } else if (!is<SchemaState::Active>(record.state)) {
    throw errors::Error("expected validated or active schema");
  }
}

runtime::Future<std::optional<SchemaDiff>> SchemaModel::apply(
    std::optional<value::ResolvedDocumentId> id) {
  std::optional<DatabaseSchema> previous;
  if (auto active = get_by_state(SchemaState::active())) previous = *active->second;
  std::optional<DatabaseSchema> next;
  if (id) {
    SchemaMetadata record = co_await get_validated_or_active(*id);
    next = record.database_schema();
  }
  std::optional<SchemaDiff> diff;
  if (previous != next) diff = SchemaDiff{std::move(previous), std::move(next)};
  // The states move even when the schemas are equal: the applied record becomes the Active one.
  if (id) {
    co_await mark_active(*id);
  } else {
    co_await clear_active();
  }
  co_return diff;
}

runtime::Future<void> SchemaModel::ensure_schemas_table() {
  if (tx_.table_mapping().namespace_view(ns_).name_exists(SchemasTable::table_name())) co_return;
  DefaultSystemTableModels models;
  (void)co_await create_system_table(tx_, models, ns_, SchemasTable::table_name(), std::nullopt);
  for (const SystemIndex<SchemasTable>& index : SchemasTable::indexes()) {
    common::bootstrap_model::DeveloperIndexMetadata record{
        index.name(), enabled_database_index_config(index.fields())};
    (void)co_await IndexModel(tx_).add_system_index(ns_, std::move(record));
  }
}

runtime::Future<std::pair<value::ResolvedDocumentId, SchemaState>> SchemaModel::submit_pending(
    DatabaseSchema schema) {
  // The tables a schema names exist (empty) before it is validated.
  for (const auto& [table, definition] : schema.tables) {
    co_await TableModel(tx_).insert_table_metadata(ns_, table);
  }
  co_await ensure_schemas_table();

  if (auto active = get_by_state(SchemaState::active()); active && *active->second == schema) {
    // Whatever was in flight is superseded by going back to the active schema.
    co_await overwrite_by_state(SchemaState::pending());
    co_await overwrite_by_state(SchemaState::validated());
    co_return std::pair{active->first, SchemaState::active()};
  }

  auto pending = get_by_state(SchemaState::pending());
  auto validated = get_by_state(SchemaState::validated());
  if (pending && validated) throw errors::Error(kBothInFlight);
  if (pending) {
    if (*pending->second == schema) co_return std::pair{pending->first, SchemaState::pending()};
    co_await mark_overwritten(pending->first);
  } else if (validated) {
    if (*validated->second == schema) {
      co_return std::pair{validated->first, SchemaState::validated()};
    }
    co_await mark_overwritten(validated->first);
  }

  SchemaMetadata record = SchemaMetadata::make(SchemaState::pending(), schema);
  value::ResolvedDocumentId id =
      co_await SystemMetadataModel(tx_, ns_).insert(SchemasTable::table_name(), record.to_object());
  co_return std::pair{id, SchemaState::pending()};
}

runtime::Future<void> SchemaModel::mark_failed(value::ResolvedDocumentId id,
                                               common::schemas::SchemaValidationError error) {
  SchemaMetadata record = co_await read_record(id, "Schema to mark as failed must exist.");
  const SchemaState& state = record.state;
  if (is<SchemaState::Pending>(state) || is<SchemaState::Validated>(state)) {
    co_await set_state(id, SchemaState::failed(error.to_string(), error.table_name().to_string()));
  } else if (is<SchemaState::Active>(state)) {
    throw errors::Error("Active schemas cannot be marked as failed.");
  }
  (void)co_await delete_old_failed_and_overwritten_schemas();
  // The schema's validation progress is of no use once it failed.
  co_await SchemaValidationProgressModel(tx_, ns_).delete_schema_validation_progress(id);
}

runtime::Future<uint64_t> SchemaModel::delete_old_failed_and_overwritten_schemas() {
  std::vector<SystemRecordPtr<SchemasTable>> rows =
      co_await query_system(tx_, ns_, SystemIndex<SchemasTable>::by_creation_time()).all();
  std::optional<CreationTime> cutoff;
  try {
    cutoff = CreationTime::try_from(
        tx_.begin_timestamp().sub(sync_types::Duration::from_secs(3600)).ts());
  } catch (errors::Error& e) {
    throw std::move(e).context("Should be able to subtract an hour from creation time");
  }
  uint64_t deleted = 0;
  for (const auto& row : rows) {
    const SchemaState& state = (*row)->state;
    const bool removable = std::holds_alternative<SchemaState::Failed>(state.v) ||
                           std::holds_alternative<SchemaState::Overwritten>(state.v);
    if (!removable) continue;
    // Records come oldest first: the first young one ends the walk.
    if (row->creation_time().value() > cutoff->value()) break;
    (void)co_await SystemMetadataModel(tx_, ns_).delete_document(row->id());
    ++deleted;
  }
  co_return deleted;
}

SerializedSchemaDiff SerializedSchemaDiff::from_diff(const SchemaDiff& diff) {
  SerializedSchemaDiff out;
  if (diff.previous_schema) out.previous_schema = diff.previous_schema->json_serialize();
  if (diff.next_schema) out.next_schema = diff.next_schema->json_serialize();
  return out;
}

SchemaDiff SerializedSchemaDiff::to_diff() const {
  SchemaDiff out;
  if (previous_schema) out.previous_schema = DatabaseSchema::json_deserialize(*previous_schema);
  if (next_schema) out.next_schema = DatabaseSchema::json_deserialize(*next_schema);
  return out;
}

namespace {

runtime::Future<void> enforce_schema(Transaction& tx, value::TableNamespace ns,
                                     const ResolvedDocument& document) {
  co_await SchemaModel(tx, std::move(ns)).enforce(document);
}

}  // namespace

void register_schema_enforcer() { set_schema_enforcer(&enforce_schema); }

namespace {
// Any binary that links the system metadata writes gets the full check without having to ask;
// the transaction's slot is a function-local static, so this is safe at static initialisation.
[[maybe_unused]] const bool kRegistered = (register_schema_enforcer(), true);
}  // namespace

}  // namespace quorva::database::bootstrap_model
