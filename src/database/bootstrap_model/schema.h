#pragma once
// The schemas of a namespace: submission, enforcement of writes and table deletions, and the moves
// of a schema record from state to state.
//
// `enforce` checks a document as it will be stored against the namespace's schemas: documents of
// system tables are never checked; a document that breaks the Active schema is refused with
// BadRequest "SchemaEnforcementError"; one that breaks the Pending (or Validated) schema is
// written, and that schema is marked Failed in the same transaction. A namespace with both a
// Pending and a Validated schema is an internal error ("Invalid schema state: both pending and
// validated schemas exist").
//
// Life of a `_schemas` record: `submit_pending` makes it Pending; the validation worker makes it
// Validated (`mark_validated`) or Failed (`mark_failed`); `apply` makes a Validated one Active,
// the previous Active one becoming Overwritten; a newer push overwrites one still in flight.
// Failed and Overwritten records are deleted an hour after their creation by the cleanup that
// `mark_failed` and `mark_overwritten` run. Failing, overwriting or activating a schema deletes
// its validation-progress row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "common/schemas/database_schema.h"
#include "common/schemas/schema_errors.h"
#include "value/document_id.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

// The schema change of one push (either side none: no schema).
struct SchemaDiff {
  std::optional<common::schemas::DatabaseSchema> previous_schema;
  std::optional<common::schemas::DatabaseSchema> next_schema;
  friend bool operator==(const SchemaDiff&, const SchemaDiff&) = default;
};

// The stored form of `SchemaDiff`. Reading: an object ("Invalid type" otherwise), other keys
// skipped, a key twice "duplicate field `{}`", absent or null for no schema.
struct SerializedSchemaDiff {
  std::optional<std::string> previous_schema;
  std::optional<std::string> next_schema;

  static constexpr std::string_view kRecordName = "SerializedSchemaDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("previous_schema", &SerializedSchemaDiff::previous_schema),
                      value::field("next_schema", &SerializedSchemaDiff::next_schema));
  }

  // Each schema as its JSON text (fails when a schema has no JSON form).
  static SerializedSchemaDiff from_diff(const SchemaDiff& diff);
  // Each text parsed and checked: BadRequest "InvalidJson" "Invalid JSON" over the reader's
  // error, or the schema conversion's error.
  SchemaDiff to_diff() const;

  value::QuorvaObject to_object() const { return value::to_object(*this); }
  static SerializedSchemaDiff from_value(const value::QuorvaValue& v) {
    return value::from_value<SerializedSchemaDiff>(v);
  }
  // {"previous_schema": string|null, "next_schema": string|null}, in that order.
  json::Value to_json() const { return value::to_json(*this); }
  static SerializedSchemaDiff from_json(const json::Value& j) {
    return value::from_json<SerializedSchemaDiff>(j);
  }
  friend bool operator==(const SerializedSchemaDiff&, const SerializedSchemaDiff&) = default;
};

class SchemaModel {
 public:
  SchemaModel(Transaction& tx, value::TableNamespace ns) : tx_(tx), ns_(std::move(ns)) {}

  // The record that now stands for `schema`: the Active one when equal, else an equal Pending or
  // Validated one, else a new Pending record (an unequal Pending or Validated one becomes
  // Overwritten). Creates the schema's missing user tables first, and the namespace's `_schemas`
  // table when it has none.
  runtime::Future<std::pair<value::ResolvedDocumentId, common::bootstrap_model::SchemaState>>
  submit_pending(common::schemas::DatabaseSchema schema);

  runtime::Future<void> enforce(const common::document::ResolvedDocument& document);
  // `enforce` once the namespace's mapping is at hand (the document is not of a system table).
  runtime::Future<void> enforce_with_table_mapping(
      const common::document::ResolvedDocument& document,
      const value::NamespacedTableMapping& mapping);

  // The same pattern for deleting a user table: refused (BadRequest "SchemaEnforcementError")
  // when the Active schema needs the table; an in-flight schema that needs it is failed instead.
  // A name the namespace lacks is not checked.
  runtime::Future<void> enforce_table_deletion(value::TableName table_name);

  // Pending -> Validated. Missing: "Schema to mark as validated must exist."; Validated /
  // Active: "Schema is already validated." / "Schema is already active."; Failed: BadRequest
  // "SchemaAlreadyFailed"; Overwritten: BadRequest "SchemaAlreadyOverwritten".
  runtime::Future<void> mark_validated(value::ResolvedDocumentId id);

  // Any state -> Overwritten, then the cleanup and the progress row's deletion.
  runtime::Future<void> mark_overwritten(value::ResolvedDocumentId id);

  // Overwrites the Active schema, if any.
  runtime::Future<void> clear_active();

  // The record of a Validated or Active schema. Missing: "No document found for schema ID {}";
  // Pending: "Expected schema to be Validated, but it's Pending {}"; Failed / Overwritten as in
  // `mark_validated`.
  runtime::Future<common::bootstrap_model::SchemaMetadata> get_validated_or_active(
      value::ResolvedDocumentId id);

  // Makes the given schema Active (none: no schema is Active afterwards). Returns the change, or
  // none when the previous and next schemas are equal (the states change either way).
  runtime::Future<std::optional<SchemaDiff>> apply(std::optional<value::ResolvedDocumentId> id);

  // The namespace's schema in `state` (Pending, Validated or Active only: any other state fails
  // with "Getting schema by state is only permitted for Pending, Validated, or Active states,
  // since Failed or Overwritten states may have multiple documents.").
  std::optional<
      std::pair<value::ResolvedDocumentId, std::shared_ptr<const common::schemas::DatabaseSchema>>>
  get_by_state(const common::bootstrap_model::SchemaState& state);

  // Pending or Validated -> Failed with the error's text and table; Failed or Overwritten stay;
  // Active fails ("Active schemas cannot be marked as failed."); a missing record fails ("Schema
  // to mark as failed must exist."). Then deletes old Failed/Overwritten records and the
  // schema's validation-progress row.
  runtime::Future<void> mark_failed(value::ResolvedDocumentId id,
                                    common::schemas::SchemaValidationError error);

  // Deletes the Failed and Overwritten records created at least an hour before the transaction's
  // begin timestamp, oldest first, stopping at the first younger one. Returns how many.
  runtime::Future<uint64_t> delete_old_failed_and_overwritten_schemas();

 private:
  runtime::Future<void> mark_active(value::ResolvedDocumentId id);
  runtime::Future<void> overwrite_by_state(common::bootstrap_model::SchemaState state);
  runtime::Future<void> set_state(value::ResolvedDocumentId id,
                                  const common::bootstrap_model::SchemaState& state);
  runtime::Future<common::bootstrap_model::SchemaMetadata> read_record(
      value::ResolvedDocumentId id, const char* missing_message);
  runtime::Future<void> ensure_schemas_table();

  Transaction& tx_;
  value::TableNamespace ns_;
};

// Registers `SchemaModel::enforce` as the transaction layer's schema check. Done at static
// initialisation of any binary that links this file; callable again (for example after a test
// installed another check).
void register_schema_enforcer();

}  // namespace quorva::database::bootstrap_model
