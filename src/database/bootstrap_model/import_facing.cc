#include "database/bootstrap_model/import_facing.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/document/creation_time.h"
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/schema.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::database::bootstrap_model {

namespace {

using common::document::CreationTime;
using common::document::PendingDocument;
using common::document::ResolvedDocument;
using common::identity::Identity;

bool admin_allows(const common::identity::AdminIdentity& admin, std::string_view operation) {
  return admin.allowed_operations.empty() ||
         admin.allowed_operations.contains(std::string(operation));
}

errors::Error import_conflict(std::string_view id_text, const value::TableName& table) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "ImportConflict",
      fmt::format("_id {} cannot be imported into '{}' because it came from a different "
                  "deployment and conflict with preexisting tables in this deployment. Try "
                  "deleting preexisting tables or importing into an empty\n{:25}deployment.",
                  id_text, table.to_string(), "")));
}

}  // namespace

void require_deployment_operation(const Identity& identity, std::string_view operation,
                                  std::string_view action) {
  const auto& v = identity.variant();
  const common::identity::AdminIdentity* admin = nullptr;
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&v)) admin = &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&v)) admin = &a->admin;
  if (admin != nullptr) {
    if (admin_allows(*admin, operation)) return;
    throw errors::into_error(errors::ErrorMetadata::forbidden(
        "OperationNotPermitted",
        fmt::format("You do not have permission to perform this operation ({}).", action)));
  }
  if (std::holds_alternative<Identity::System>(v)) return;
  throw errors::into_error(errors::ErrorMetadata::forbidden(
      "BadDeployKey",
      "The provided deploy key was invalid for this deployment. Double check that the environment "
      "this key was generated for matches the desired deployment."));
}

runtime::Future<value::DeveloperDocumentId> ImportFacingModel::insert(
    value::TabletIdAndTableNumber table_id, value::TableName table_name, value::QuorvaObject value,
    value::TableMapping schema_mapping) {
  if (tx_.virtual_system_mapping().is_virtual_table(table_name)) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ReadOnlyTable", fmt::format("{} is a read-only table", table_name.to_string())));
  }
  if (is_bootstrap_system_table(table_name)) {
    throw errors::Error(
        fmt::format("Cannot import into bootstrap system table {}", table_name.to_string()));
  }
  require_deployment_operation(tx_.identity(), "ImportBackups", "deployment:backups:import");

  std::optional<value::InternalId> internal_id;
  std::optional<std::string> id_text;
  if (const value::QuorvaValue* id_field = value.get(common::document::kIdField)) {
    if (const auto* text = id_field->as_string()) {
      id_text = std::string(text->as_str());
      auto decoded = value::DeveloperDocumentId::decode(*id_text);
      if (!decoded.ok()) {
        throw decoded.error().into_error().context(errors::ErrorMetadata::bad_request(
            "InvalidId", fmt::format("invalid _id '{}'", *id_text)));
      }
      if (decoded->table() != table_id.table_number) throw import_conflict(*id_text, table_name);
      internal_id = decoded->internal_id();
    }
  }
  if (!internal_id) internal_id = tx_.id_generator().generate_internal();
  const value::ResolvedDocumentId id{
      table_id.tablet_id, value::DeveloperDocumentId(table_id.table_number, *internal_id)};

  const value::TableNamespace ns = tx_.table_mapping().tablet_namespace(table_id.tablet_id);

  std::optional<CreationTime> creation_time;
  if (const value::QuorvaValue* ct_field = value.get(common::document::kCreationTimeField)) {
    if (std::optional<double> ms = ct_field->as_float64()) {
      creation_time = CreationTime::try_from(*ms);
    }
  }
  if (!creation_time) creation_time = tx_.take_next_creation_time();

  // An exported id that a document of this table already has would otherwise be staged as a
  // second document under the same id (with a second set of index rows).
  if (id_text.has_value()) {
    if (auto existing = co_await tx_.get_inner(id, table_name)) {
      throw import_conflict(*id_text, table_name);
    }
  }

  PendingDocument document = PendingDocument::make(
      id, *creation_time, value::PendingValue(value::QuorvaValue(std::move(value))));
  {
    common::document::DocumentRef checked = document.to_document_with_max_commit_ts();
    // The schema knows the table under the name the caller's mapping gives it.
    co_await SchemaModel(tx_, ns).enforce_with_table_mapping(*checked,
                                                             schema_mapping.namespace_view(ns));
  }
  tx_.apply_validated_write(id, std::nullopt, std::move(document));
  co_return id.developer_id;
}

}  // namespace quorva::database::bootstrap_model
