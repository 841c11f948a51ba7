#pragma once
// Reading an uploaded import file into lazy row streams: CSV with a header row, JSON lines, one
// JSON array, or a ZIP archive in the snapshot export's layout (zip_import.h). Nothing is written
// here; the import core pulls the streams and writes the documents.
//
// Every user-caused problem is an `ImportError` with 1-based line or row numbers. A row of a CSV
// or JSON-lines file longer than `IMPORT_MAX_ROW_BYTES` (256 MiB unless set) fails as an invalid
// row naming its line, so that memory stays bounded by one row whatever the file holds. Storage
// read failures pass unchanged (internal: the import is tried again on a later pass).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "application/snapshot_import/byte_reader.h"
#include "base/json/json.h"
#include "common/components/component_path.h"
#include "common/knobs/knob.h"
#include "common/runtime/runtime.h"
#include "model/snapshot_imports/types.h"
#include "shape_inference/export_context.h"
#include "storage/storage.h"
#include "value/field_name.h"
#include "value/id_v6.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::application::snapshot_import {

using common::components::ComponentPath;
using model::snapshot_imports::ImportFormat;
using shape_inference::GeneratedSchema;
using value::TableName;

// The longest row of a CSV or JSON-lines file, in bytes.
inline constinit common::knobs::Knob<common::knobs::readers::Size> IMPORT_MAX_ROW_BYTES{
    "IMPORT_MAX_ROW_BYTES", 268435456};

inline constexpr size_t kCsvBufferBytes = 8192;
inline constexpr size_t kLineBufferBytes = 8192;

// A lazy stream of rows. A failure is thrown once; the stream then ends.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The next row, or none after the last one (and after a failure).
  runtime::Future<std::optional<json::Value>> next();

 protected:
  virtual runtime::Future<std::optional<json::Value>> pull() = 0;

 private:
  bool ended_ = false;
};
using RowStreamPtr = std::unique_ptr<RowStream>;

// The rows of a vector, in order (a JSON array's elements).
RowStreamPtr rows_of(std::vector<json::Value> rows);
// `inner`'s rows, each successful one passed through `f`.
RowStreamPtr map_rows(RowStreamPtr inner, std::function<void(json::Value&)> f);

// One stored file of an archive: its component, its id, and the opener of its bytes (chunks of
// at most 4096 bytes; a read failure arrives as an error item). The opener is called once.
struct StoredFile {
  ComponentPath component_path;
  value::DeveloperDocumentId id;
  std::function<storage::ByteStreamPtr()> open;
};

class StoredFileStream {
 public:
  virtual ~StoredFileStream() = default;
  // The next stored file, or none; a failure is thrown once and ends the stream.
  virtual runtime::Future<std::optional<StoredFile>> next() = 0;
};
using StoredFileStreamPtr = std::unique_ptr<StoredFileStream>;
StoredFileStreamPtr no_stored_files();

struct TableRows {
  ComponentPath component_path;
  TableName table_name;
  RowStreamPtr rows;
};

struct GeneratedSchemaEntry {
  ComponentPath component_path;
  TableName table_name;
  GeneratedSchema schema;
};

struct ParsedImport {
  std::vector<GeneratedSchemaEntry> generated_schemas;
  std::vector<TableRows> documents;
  StoredFileStreamPtr storage_files = no_stored_files();

  static ParsedImport single_table(ComponentPath component_path, TableName table,
                                   RowStreamPtr rows);
};

// Dispatches on the format. A missing object (CSV, JSON lines, JSON array) is the internal
// error "Missing import object {key}".
runtime::Future<ParsedImport> parse_import_file(ImportFormat format, ComponentPath component_path,
                                                storage::StoragePtr storage,
                                                storage::FullyQualifiedObjectKey key);

// CSV: the header row, then one object per record keyed by the header's field names (sorted by
// their bytes; of two equal names the later column wins). A byte-order mark at the start of the
// file is skipped.
RowStreamPtr parse_csv_import(ByteReaderPtr reader);
// A cell: a JSON number when the whole text is a decimal float (infinite and NaN become null),
// else the text as a string.
json::Value parse_csv_cell(std::string_view cell);

// JSON lines of a whole uploaded file (a byte-order mark on line 1 is refused).
RowStreamPtr parse_json_lines(ByteReaderPtr reader);
// A JSON array of at most `TRANSACTION_MAX_USER_WRITE_SIZE_BYTES`, read whole.
runtime::Future<RowStreamPtr> parse_json_array(ByteReaderPtr reader);

// Removes each member whose key is an identifier in `optional_fields` and whose value is "".
void remove_empty_string_optional_entries(const std::set<value::IdentifierFieldName>& optional_fields,
                                          json::Value& value);

}  // namespace quorva::application::snapshot_import

namespace quorva::database {
class Transaction;
}

namespace quorva::application::snapshot_import {

// For a CSV import: when the active schema of `ns` gives `table` a document validator with
// optional top-level fields, every row of `parsed` loses its empty-string cells of those fields;
// otherwise `parsed` is returned as it is.
ParsedImport remap_empty_string_by_schema(database::Transaction& tx, const value::TableNamespace& ns,
                                          const TableName& table, ParsedImport parsed);

}  // namespace quorva::application::snapshot_import
