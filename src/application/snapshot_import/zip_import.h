#pragma once
// Reading a snapshot archive (the export's own layout) kept in snapshot-import storage into a
// `ParsedImport`: one row stream per "documents.jsonl" (the table's component from its
// "_components/<name>/" prefixes), the legacy generated schemas, and a stream of the stored files
// under "_storage/". The archive is read in place through byte ranges.
//
// Entry names are matched from their start: "^(.*/)?([^/]+)/documents\.jsonl$",
// "^(.*/)?([^/]+)/generated_schema\.jsonl$", "^(.*/)?_storage/([^/.]+)(?:\.[^/]+)?$" and, on the
// prefix, "^(.*/)?_components/([^/]+)/$". The stored-file pattern is anchored like the others, so
// the files of a table whose name merely ends in "_storage" (user_storage/documents.jsonl) are
// never taken for stored files.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "application/snapshot_import/parse.h"
#include "storage_zip_reader/storage_zip_reader.h"
#include "value/table_name.h"

namespace re2 {
class RE2;
}

namespace quorva::application::snapshot_import {

const re2::RE2& documents_pattern();
const re2::RE2& generated_schema_pattern();
const re2::RE2& storage_file_pattern();
const re2::RE2& component_name_pattern();

runtime::Future<ParsedImport> parse_zip_import(storage::StoragePtr storage,
                                               storage::FullyQualifiedObjectKey key,
                                               ComponentPath base);

// The JSON-lines rows of one archive entry (no byte-order-mark check).
RowStreamPtr parse_documents_jsonl(std::unique_ptr<storage_zip_reader::StorageZipEntryReader> entry);

// An invalid-data read failure (corrupt entry, invalid UTF-8, unsupported method) becomes a bad
// request "InvalidZip" / "invalid zip file" around it; others pass unchanged.
errors::Error map_zip_io_error(errors::Error e);

ComponentPath parse_component_path(std::string_view prefix, const ComponentPath& base);
std::optional<std::pair<ComponentPath, TableName>> parse_table_filename(
    std::string_view name, const ComponentPath& base, const re2::RE2& pattern);
std::optional<std::pair<ComponentPath, TableName>> parse_documents_jsonl_table_name(
    std::string_view name, const ComponentPath& base);
std::optional<std::pair<ComponentPath, value::DeveloperDocumentId>> parse_storage_filename(
    std::string_view name, const ComponentPath& base);

// None for a uniform schema; reads the whole entry of a legacy one.
runtime::Future<std::optional<GeneratedSchema>> parse_generated_schema(
    std::string_view entry_name, std::unique_ptr<storage_zip_reader::StorageZipEntryReader> entry);

// The `_tables` rows as (name, number).
class TableNumberStream {
 public:
  explicit TableNumberStream(RowStreamPtr rows) : rows_(std::move(rows)) {}
  runtime::Future<std::optional<std::pair<TableName, value::TableNumber>>> next();

 private:
  RowStreamPtr rows_;
  uint64_t row_ = 0;
};
TableNumberStream parse_tables_table(RowStreamPtr rows);

// Counts a generated schema met in its legacy form.
void log_snapshot_import_found_legacy_generated_schema();

}  // namespace quorva::application::snapshot_import
