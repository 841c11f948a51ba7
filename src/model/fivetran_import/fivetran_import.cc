#include "model/fivetran_import/fivetran_import.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/query/query.h"
#include "common/types/index_validation_error.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "fivetran_destination/constants.h"

namespace quorva::model::fivetran_import {
namespace {

namespace fd = fivetran_destination;
namespace q = common::query;
using common::bootstrap_model::IndexConfig;
using database::bootstrap_model::ParsedDeveloperIndex;

errors::Error missing_primary_key_index(const value::TableName& table) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "MissingFivetranPrimaryKeyIndex",
      fmt::format("The `{0}` index on the `{1}` table is missing. Please edit your `schema.ts` "
                  "file and add the following index to the `{1}` table: .index(\"{0}\", [/* "
                  "\u2026attributes in the primary key\u2026 */]) (or .index(\"sync_index\", "
                  "[\"fivetran.deleted\", /* \u2026attributes in the primary key\u2026 */]).",
                  fd::FIVETRAN_PRIMARY_KEY_INDEX_DESCRIPTOR, table.as_str())));
}

// The system indexes of the global namespace that belong to `table` and have `descriptor`.
std::optional<ParsedDeveloperIndex> find_index(database::Transaction& tx,
                                               const value::TableName& table,
                                               std::string_view descriptor, bool database_only) {
  for (ParsedDeveloperIndex& index :
       database::bootstrap_model::IndexModel(tx).get_system_indexes(value::TableNamespace::global())) {
    const auto& name = index->name;
    if (name.table() != table || name.descriptor().as_str() != descriptor) continue;
    if (database_only && !std::holds_alternative<IndexConfig::Database>(index->config.v)) continue;
    return std::move(index);
  }
  return std::nullopt;
}

database::query::ResolvedQuery bounded(
    database::Transaction& tx, const ParsedDeveloperIndex& index,
    std::vector<q::IndexRangeExpression> range,
    database::query::QueryPaging paging = database::query::QueryPaging::unpaged()) {
  return database::query::ResolvedQuery::new_bounded(
      tx, value::TableNamespace::global(),
      q::Query::index_range(q::IndexRange{index->name, std::move(range), q::Order::Asc}),
      std::move(paging), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);
}

}  // namespace

database::query::ResolvedQuery FivetranImportModel::primary_key_query(
    const value::TableName& table, const value::QuorvaObject& row) {
  std::optional<ParsedDeveloperIndex> index =
      find_index(tx_, table, fd::FIVETRAN_PRIMARY_KEY_INDEX_DESCRIPTOR, true);
  if (!index.has_value()) throw missing_primary_key_index(table);
  const auto& fields = std::get<IndexConfig::Database>((*index)->config.v).spec.fields;
  std::vector<q::IndexRangeExpression> range;
  for (const value::FieldPath& field : fields) {
    if (field == fd::SOFT_DELETE_FIELD_PATH()) {
      range.push_back(q::IndexRangeExpression::eq(field, value::QuorvaValue::boolean(false)));
    } else if (field == common::document::CREATION_TIME_FIELD_PATH()) {
      continue;
    } else {
      const value::QuorvaValue* v = row.get_path(field);
      if (v == nullptr) {
        throw errors::into_error(errors::ErrorMetadata::bad_request(
            "MissingValueForFivetranPrimaryKeyIndex",
            fmt::format("Missing value for field {} of primary key index {}.", field.to_string(),
                        (*index)->name.to_string())));
      }
      range.push_back(q::IndexRangeExpression::eq(field, *v));
    }
  }
  return bounded(tx_, *index, std::move(range));
}

runtime::Future<void> FivetranImportModel::apply_operation(std::string_view table_name,
                                                           BatchWriteOperation operation,
                                                           value::QuorvaObject row) {
  std::optional<value::TableName> parsed;
  try {
    parsed = value::TableName::from_str(table_name);
  } catch (errors::Error& e) {
    // The connector's input: a 400 that it does not retry.
    throw std::move(e).context(common::types::index_validation_error::invalid_table_name_metadata(table_name));
  }
  const value::TableName table = *parsed;
  database::query::ResolvedQuery query = primary_key_query(table, row);
  std::optional<common::document::ResolvedDocument> found = co_await query.expect_at_most_one(tx_);
  database::bootstrap_model::UserFacingModel model(tx_, value::TableNamespace::global());
  switch (operation) {
    case BatchWriteOperation::Upsert:
      if (found.has_value()) {
        (void)co_await model.replace(found->developer_id(), std::move(row));
      } else {
        (void)co_await model.insert(table, std::move(row));
      }
      break;
    case BatchWriteOperation::Update:
      if (!found.has_value()) {
        throw errors::into_error(errors::ErrorMetadata::not_found(
            "FivetranMissingUpdatedRow",
            "Fivetran is trying to update a row that doesn\u2019t exist in the Quorva "
            "destination."));
      }
      (void)co_await model.patch(found->developer_id(), fivetran_patch_value(found->value(), row));
      break;
    case BatchWriteOperation::HardDelete:
      if (found.has_value()) (void)co_await model.delete_document(found->developer_id());
      break;
  }
}

database::query::ResolvedQuery FivetranImportModel::synced_query(
    const value::TableName& table,
    std::optional<std::chrono::system_clock::time_point> delete_before,
    std::optional<database::query::Cursor> after) {
  std::optional<ParsedDeveloperIndex> index =
      find_index(tx_, table, fd::FIVETRAN_SYNCED_INDEX_DESCRIPTOR, false);
  if (!index.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "MissingFivetranSyncedIndex",
        fmt::format("The Fivetran synchronization index on the `{}` table is missing. Something "
                    "went wrong with the Fivetran sync.",
                    table.as_str())));
  }
  const auto* database_index = std::get_if<IndexConfig::Database>(&(*index)->config.v);
  if (database_index == nullptr) throw errors::Error("Unexpected index type");
  const common::types::IndexedFields& fields = database_index->spec.fields;
  if (fields != fd::FIVETRAN_SYNC_INDEX_WITH_SOFT_DELETE_FIELDS() &&
      fields != fd::FIVETRAN_SYNC_INDEX_WITHOUT_SOFT_DELETE_FIELDS()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "WrongFieldsInFivetranSyncedIndex",
        fmt::format("The Fivetran synchronization index on the `{}` has the wrong fields {}. "
                    "Expected {} or {} Something went wrong with the Fivetran sync.",
                    table.as_str(), fmt::format("IndexedFields({})", fields.to_text()),
                    fd::FIVETRAN_SYNC_INDEX_WITH_SOFT_DELETE_FIELDS().to_text(),
                    fd::FIVETRAN_SYNC_INDEX_WITHOUT_SOFT_DELETE_FIELDS().to_text())));
  }
  std::vector<q::IndexRangeExpression> range;
  for (const value::FieldPath& field : fields) {
    if (field == fd::SOFT_DELETE_FIELD_PATH()) {
      range.push_back(q::IndexRangeExpression::eq(field, value::QuorvaValue::boolean(false)));
    } else if (field == fd::SYNCED_FIELD_PATH() && delete_before.has_value()) {
      range.push_back(q::IndexRangeExpression::lt(
          field, value::QuorvaValue::float64(delete_before_bound_ms(*delete_before))));
    }
  }
  // Paged from a cursor (none: from the start), so that the query keeps its position.
  return bounded(tx_, *index, std::move(range),
                 database::query::QueryPaging::from_cursor(std::move(after)));
}

runtime::Future<void> FivetranImportModel::truncate_document(
    const common::document::ResolvedDocument& document, DeleteType delete_type) {
  database::bootstrap_model::UserFacingModel model(tx_, value::TableNamespace::global());
  if (delete_type == DeleteType::HardDelete) {
    (void)co_await model.delete_document(document.developer_id());
  } else {
    // The stored value without its system fields, which a replace sets again.
    value::FieldMap fields = value::QuorvaObject(document.value()).into_map();
    fields.erase(value::FieldName::from_str("_id"));
    fields.erase(value::FieldName::from_str("_creationTime"));
    (void)co_await model.replace(
        document.developer_id(),
        mark_as_soft_deleted(value::QuorvaObject::try_from(std::move(fields))));
  }
}

runtime::Future<uint64_t> FivetranImportModel::truncate(
    const value::TableName& table,
    std::optional<std::chrono::system_clock::time_point> delete_before, DeleteType delete_type) {
  database::query::ResolvedQuery query = synced_query(table, delete_before);
  uint64_t count = 0;
  while (std::optional<common::document::ResolvedDocument> doc =
             co_await query.next(tx_, std::nullopt)) {
    co_await truncate_document(*doc, delete_type);
    ++count;
  }
  co_return count;
}

database::PatchValue fivetran_patch_value(const value::QuorvaObject& stored,
                                          const value::QuorvaObject& row) {
  const value::QuorvaValue* stored_meta = stored.get(fd::METADATA_FIELD);
  const value::QuorvaValue* row_meta = row.get(fd::METADATA_FIELD);
  if (stored_meta == nullptr || stored_meta->as_object() == nullptr || row_meta == nullptr ||
      row_meta->as_object() == nullptr) {
    return database::PatchValue::from_object(row);
  }
  value::FieldMap merged = value::QuorvaObject(*stored_meta->as_object()).into_map();
  for (const auto& [name, v] : *row_meta->as_object()) merged.insert_or_assign(name, v);
  value::QuorvaObject patched =
      row.insert(value::FieldName::from_str(fd::METADATA_FIELD),
                 value::QuorvaValue(value::QuorvaObject::try_from(std::move(merged))));
  return database::PatchValue::from_object(patched);
}

value::QuorvaObject mark_as_soft_deleted(value::QuorvaObject object) {
  value::FieldMap fields = std::move(object).into_map();
  value::QuorvaObject meta;
  if (auto it = fields.find(fd::METADATA_FIELD); it != fields.end()) {
    if (const value::QuorvaObject* o = it->second.as_object()) meta = *o;
    fields.erase(it);
  }
  meta = meta.insert(value::FieldName::from_str("deleted"), value::QuorvaValue::boolean(true));
  fields.insert_or_assign(value::FieldName::from_str(fd::METADATA_FIELD), value::QuorvaValue(meta));
  return value::QuorvaObject::try_from(std::move(fields));
}

double delete_before_bound_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  return static_cast<double>(ms.count());
}

}  // namespace quorva::model::fivetran_import
