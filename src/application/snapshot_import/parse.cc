// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/parse.h"

#include <fmt/format.h>

#include "application/snapshot_import/zip_import.h"
#include "common/bootstrap_model/schema_state.h"
#include "database/transaction.h"
#include "storage/storage_ext.h"

namespace quorva::application::snapshot_import {

ParsedImport ParsedImport::single_table(ComponentPath component_path, TableName table,
                                        RowStreamPtr rows) {
  ParsedImport p;
  p.documents.push_back(TableRows{std::move(component_path), std::move(table), std::move(rows)});
  return p;
}

ParsedImport remap_empty_string_by_schema(database::Transaction& tx, const value::TableNamespace& ns,
                                          const TableName& table, ParsedImport parsed) {
  auto schema = tx.get_schema_by_state(ns, common::bootstrap_model::SchemaState::active());
  if (!schema) return parsed;
  auto it = schema->second->tables.find(table);
  if (it == schema->second->tables.end() || !it->second.document_type) return parsed;
  auto fields = it->second.document_type->optional_top_level_fields();
  if (fields.empty()) return parsed;
  auto optional = std::make_shared<const std::set<value::IdentifierFieldName>>(fields.begin(),
                                                                               fields.end());
  for (TableRows& t : parsed.documents) {
    t.rows = map_rows(std::move(t.rows), [optional](json::Value& row) {
      remove_empty_string_optional_entries(*optional, row);
    });
  }
  return parsed;
}

runtime::Future<ParsedImport> parse_import_file(ImportFormat format, ComponentPath component_path,
                                                storage::StoragePtr storage,
                                                storage::FullyQualifiedObjectKey key) {
  if (std::holds_alternative<ImportFormat::Zip>(format.v)) {
    co_return co_await parse_zip_import(std::move(storage), std::move(key),
                                        std::move(component_path));
  }
  std::optional<storage::StorageGetStream> got = co_await storage::get_fq_object(storage, key);
  if (!got) {
    throw errors::Error(fmt::format("Missing import object {}", storage::debug_string(key)));
  }
  ByteReaderPtr reader = reader_of_stream(std::move(got->stream));
  if (auto* csv = std::get_if<ImportFormat::Csv>(&format.v)) {
    co_return ParsedImport::single_table(std::move(component_path), csv->table,
                                         parse_csv_import(std::move(reader)));
  }
  if (auto* jl = std::get_if<ImportFormat::JsonLines>(&format.v)) {
    co_return ParsedImport::single_table(std::move(component_path), jl->table,
                                         parse_json_lines(std::move(reader)));
  }
  auto& ja = std::get<ImportFormat::JsonArray>(format.v);
  RowStreamPtr rows = co_await parse_json_array(std::move(reader));
  co_return ParsedImport::single_table(std::move(component_path), ja.table, std::move(rows));
}

}  // namespace quorva::application::snapshot_import
