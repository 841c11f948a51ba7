#pragma once
// What a connector learns of a table before it copies it: the column names and the JSON Schema
// (draft-07) of its documents as they are exported, both from the table's inferred shape at one
// snapshot. Only when the documents do not reduce to a single object shape does the schema come
// from the table's definition in the active schema.
//
// No document is read here: everything comes from the table shapes, the table mapping and the
// schema.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/schemas/database_schema.h"
#include "common/shapes/reduced.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/table_summary/table_summary.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value_json.h"

namespace quorva::streaming_export {

// The reduced shape of `table` in `ns` from `shapes`, which must be the shapes at exactly
// `snapshot_ts`. No shapes (the table summaries are still bootstrapping) is
// FeatureTemporarilyUnavailable "TableSummariesUnavailable"; shapes at another timestamp are an
// internal error. A table the shapes do not list is `Never`.
common::shapes::ReducedShape reduced_table_shape(const database::table_summary::TableShapesPtr& shapes,
                                                 sync_types::Timestamp snapshot_ts,
                                                 const value::TableMapping& mapping,
                                                 const value::NamespacedTableMapping& ns,
                                                 const value::TableName& table);

// The field names of an object shape in its (byte) order, system fields included; for any other
// shape "_creationTime" and "_id".
std::vector<std::string> get_columns_for_table(const common::shapes::ReducedShape& shape);

// The schema of one shape, recursively. Ids name their table as developers see it (a system table
// behind a virtual one by the virtual name); an unknown table number is an internal error.
json::Value inner_shape_to_json_schema(const common::shapes::ReducedShape& shape,
                                       const value::NamespacedTableMapping& ns,
                                       const common::virtual_system_mapping::VirtualSystemMapping& virtual_mapping,
                                       value::ValueFormat format);

// The top-level schema of `table`, ending with "$schema". An object shape describes itself; an
// empty table gets its two system fields; any other shape falls back to the table's definition in
// `active_schema` (BadRequest "NoSchemaForExport", "NoTableDefinitionForExport" or
// "UnsupportedSchemaForExport" when that cannot describe it).
json::Value shape_to_json_schema(const common::shapes::ReducedShape& shape,
                                 const common::schemas::DatabaseSchema* active_schema,
                                 const value::NamespacedTableMapping& ns,
                                 const common::virtual_system_mapping::VirtualSystemMapping& virtual_mapping,
                                 const value::TableName& table, value::ValueFormat format);

// Sets the four fields document deltas add ("_table", "_component", "_ts", "_deleted") in the
// schema's "properties" object, replacing entries of those names; a schema without such an object
// is left as it is. "required" is not changed.
void add_delta_fields(json::Value& schema);

}  // namespace quorva::streaming_export
