#include "common/schema_shapes/revalidation.h"

#include "base/log/log.h"
#include "common/schema_shapes/validator_from_shape.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::schema_shapes {

namespace {

constexpr std::string_view kLogTarget = "common::schemas";

using schemas::Validator;

// `to_validator` without copying: the union a document schema was built with, or `v.any()`.
const Validator& validator_of(const std::optional<schemas::DocumentSchema>& document_type) {
  static const Validator kAny = Validator::any();
  if (!document_type || document_type->is_any()) return kAny;
  return document_type->union_validator();
}

}  // namespace

std::string_view json_name(TableValidationOutcome outcome) {
  switch (outcome) {
    case TableValidationOutcome::NotValidated:
      return "notValidated";
    case TableValidationOutcome::SupersetOfEnforced:
      return "supersetOfEnforced";
    case TableValidationOutcome::SupersetOfShape:
      return "supersetOfShape";
    case TableValidationOutcome::MustWalk:
      return "mustWalk";
  }
  return "mustWalk";
}

std::string_view display_name(TableValidationOutcome outcome) {
  switch (outcome) {
    case TableValidationOutcome::NotValidated:
      return "NotValidated";
    case TableValidationOutcome::SupersetOfEnforced:
      return "SupersetOfEnforced";
    case TableValidationOutcome::SupersetOfShape:
      return "SupersetOfShape";
    case TableValidationOutcome::MustWalk:
      return "MustWalk";
  }
  return "MustWalk";
}

void write_json(std::string& out, TableValidationOutcome outcome) {
  json::write_string(out, json_name(outcome));
}

json::Value to_json(TableValidationOutcome outcome) {
  return json::Value(std::string(json_name(outcome)));
}

TableValidationOutcome must_revalidate_table(
    const value::TableName& table_name,
    const std::optional<schemas::DocumentSchema>& next_document_type,
    const schemas::DatabaseSchema* active_schema,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    const std::optional<shape_inference::CountedShape>& table_shape) {
  const Validator& next = validator_of(next_document_type);

  // An active schema that does not enforce its validators guarantees nothing about the table.
  static const std::optional<schemas::DocumentSchema> kNone;
  const std::optional<schemas::DocumentSchema>* enforced_type = &kNone;
  if (active_schema != nullptr && active_schema->schema_validation) {
    auto it = active_schema->tables.find(table_name);
    if (it != active_schema->tables.end()) enforced_type = &it->second.document_type;
  }
  const Validator& enforced = validator_of(*enforced_type);
  if (enforced.is_subset(next)) {
    log::debug(kLogTarget,
               "Skipping validation for table {} because its schema is a subset of the enforced "
               "schema",
               table_name.as_str());
    return TableValidationOutcome::SupersetOfEnforced;
  }

  if (table_shape) {
    // Stored documents carry `_id` and `_creationTime`, which document validators never name.
    Validator from_shape = validator_from_shape(*table_shape, table_mapping, virtual_system_mapping)
                               .filter_top_level_system_fields();
    if (from_shape.is_subset(next)) {
      log::debug(kLogTarget,
                 "Skipping validation for table {} because its shape matches the schema",
                 table_name.as_str());
      return TableValidationOutcome::SupersetOfShape;
    }
  }
  return TableValidationOutcome::MustWalk;
}

std::vector<std::pair<value::TableName, TableValidationOutcome>> table_validation_outcomes(
    const schemas::DatabaseSchema& new_schema, const schemas::DatabaseSchema* active_schema,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    const TableShapeProvider& table_shape) {
  std::vector<std::pair<value::TableName, TableValidationOutcome>> out;
  out.reserve(new_schema.tables.size());
  if (!new_schema.schema_validation) {
    log::info(kLogTarget, "Schema validation is disabled, no tables to check");
    for (const auto& [name, definition] : new_schema.tables) {
      out.emplace_back(name, TableValidationOutcome::NotValidated);
    }
    return out;
  }
  for (const auto& [name, definition] : new_schema.tables) {
    std::optional<shape_inference::CountedShape> shape = table_shape(name);
    out.emplace_back(name, must_revalidate_table(name, definition.document_type, active_schema,
                                                 table_mapping, virtual_system_mapping, shape));
  }
  return out;
}

}  // namespace quorva::common::schema_shapes
