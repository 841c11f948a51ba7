#pragma once
// Which tables a new schema must read to be validated.
//
// Checking a table against a new document validator means reading every stored document of it.
// A table is spared that walk when the validator in force already proves the new one holds
// (`SupersetOfEnforced`), or when the validator derived from the table's inferred shape does
// (`SupersetOfShape`). The schema worker walks only the `MustWalk` tables; the schema prediction
// of a push reports every table's outcome.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/schemas/database_schema.h"
#include "shape_inference/shape.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::schema_shapes {

enum class TableValidationOutcome : uint8_t {
  // The new schema does not enforce its validators; nothing is checked.
  NotValidated,
  // The new validator admits everything the enforced one admits.
  SupersetOfEnforced,
  // The new validator admits everything the table's inferred shape admits.
  SupersetOfShape,
  // Every document must be checked against the new validator.
  MustWalk,
};

// The JSON form's text: "notValidated", "supersetOfEnforced", "supersetOfShape", "mustWalk".
std::string_view json_name(TableValidationOutcome outcome);
// The display form for log lines: "NotValidated", ..., "MustWalk".
std::string_view display_name(TableValidationOutcome outcome);
// Appends the JSON form, a bare JSON string, to `out`.
void write_json(std::string& out, TableValidationOutcome outcome);
json::Value to_json(TableValidationOutcome outcome);
inline std::ostream& operator<<(std::ostream& os, TableValidationOutcome outcome) {
  return os << display_name(outcome);
}

// The shape of a table's documents, asked for by name. Returns no shape when the deployment's
// table shapes are not known (yet); throws when it cannot answer, which ends the whole
// computation with that error.
using TableShapeProvider =
    std::function<std::optional<shape_inference::CountedShape>(const value::TableName&)>;

// The outcome for one table (never `NotValidated`): `SupersetOfEnforced` when the validator in
// force (that of `active_schema` when it enforces validation and has one for the table, else
// `v.any()`) is a subset of `next_document_type`'s; else `SupersetOfShape` when a shape is given
// and its derived validator, without top-level system fields, is a subset of the new one; else
// `MustWalk`. The schemas alone are tried first; the shape is looked at only when they do not
// settle it. Never fails.
TableValidationOutcome must_revalidate_table(
    const value::TableName& table_name,
    const std::optional<schemas::DocumentSchema>& next_document_type,
    const schemas::DatabaseSchema* active_schema,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    const std::optional<shape_inference::CountedShape>& table_shape);

// The outcome of every table of `new_schema`, in ascending name order. With validation off in
// the new schema every table is `NotValidated` and `table_shape` is not asked. Tables only the
// active schema has get no entry. An error of `table_shape` is thrown unchanged, and no
// outcome is returned.
std::vector<std::pair<value::TableName, TableValidationOutcome>> table_validation_outcomes(
    const schemas::DatabaseSchema& new_schema, const schemas::DatabaseSchema* active_schema,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    const TableShapeProvider& table_shape);

}  // namespace quorva::common::schema_shapes

template <>
struct fmt::formatter<quorva::common::schema_shapes::TableValidationOutcome>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(quorva::common::schema_shapes::TableValidationOutcome o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorva::common::schema_shapes::display_name(o),
                                                    ctx);
  }
};
