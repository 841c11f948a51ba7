// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/zip_import.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "application/snapshot_import/import_error.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::application::snapshot_import {
namespace {

constexpr std::string_view kTarget = "application::snapshot_import";
constexpr size_t kStoredFileChunkBytes = 4096;

constinit metrics::Lazy<metrics::Counter> LEGACY_GENERATED_SCHEMA_TOTAL{[] {
  return metrics::register_counter(
      "snapshot_import_legacy_generated_schema_total",
      "Number of times snapshot import encountered a non-uniform generated_schema.jsonl");
}};

using storage_zip_reader::StorageZipArchive;
using storage_zip_reader::StorageZipEntryReader;
using storage_zip_reader::ZipReadError;

class EntryJsonLines final : public RowStream {
 public:
  explicit EntryJsonLines(std::unique_ptr<StorageZipEntryReader> entry)
      : lines_(reader_of_entry(std::move(entry)), kLineBufferBytes, IMPORT_MAX_ROW_BYTES.get()) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    std::optional<std::string> line;
    try {
      line = co_await lines_.read_line();
    } catch (const errors::Error& e) {
      if (e.find<LineTooLong>() != nullptr) {
        throw ImportError::json_invalid_row(n_ + 1, e.display()).to_error();
      }
      throw map_zip_io_error(e);
    }
    if (!line) co_return std::nullopt;
    ++n_;
    if (!text::is_valid_utf8(*line)) {
      throw map_zip_io_error(errors::Error(
          ZipReadError(ZipReadError::Kind::InvalidData, "stream did not contain valid UTF-8")));
    }
    try {
      co_return json::parse(*line);
    } catch (const errors::Error& e) {
      throw ImportError::json_invalid_row(n_, e.display()).to_error();
    }
  }

 private:
  LineReader lines_;
  uint64_t n_ = 0;
};

// An entry's bytes as a chunk stream; a read failure is an error item that ends it.
class EntryChunks final : public storage::ByteStream {
 public:
  explicit EntryChunks(std::unique_ptr<StorageZipEntryReader> entry) : entry_(std::move(entry)) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (done_) co_return std::nullopt;
    std::vector<uint8_t> buf(kStoredFileChunkBytes);
    try {
      size_t n = co_await entry_->read(buf);
      if (n == 0) {
        done_ = true;
        co_return std::nullopt;
      }
      buf.resize(n);
      co_return storage::StreamItem(storage::Bytes(std::move(buf)));
    } catch (const errors::Error& e) {
      done_ = true;
      co_return storage::StreamItem(e);
    }
  }

 private:
  std::unique_ptr<StorageZipEntryReader> entry_;
  bool done_ = false;
};

class ArchiveStoredFiles final : public StoredFileStream {
 public:
  ArchiveStoredFiles(std::shared_ptr<const StorageZipArchive> archive, ComponentPath base)
      : archive_(std::move(archive)), base_(std::move(base)) {}
  runtime::Future<std::optional<StoredFile>> next() override {
    while (!done_ && at_ < archive_->entries().size()) {
      const storage_zip_reader::ZipEntry& entry = archive_->entries()[at_++];
      std::optional<std::pair<ComponentPath, value::DeveloperDocumentId>> m;
      try {
        m = parse_storage_filename(entry.name, base_);
      } catch (...) {
        done_ = true;
        throw;
      }
      if (!m) continue;
      std::shared_ptr<const StorageZipArchive> archive = archive_;
      storage_zip_reader::ZipEntry e = entry;
      co_return StoredFile{std::move(m->first), std::move(m->second), [archive, e]() {
                             return storage::ByteStreamPtr(
                                 std::make_unique<EntryChunks>(archive->read_entry(e)));
                           }};
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<const StorageZipArchive> archive_;
  ComponentPath base_;
  size_t at_ = 0;
  bool done_ = false;
};

std::string_view group_or_empty(const std::optional<std::string>& g) {
  return g ? std::string_view(*g) : std::string_view();
}

// Full match of `pattern` over `text`, with its two groups (the first optional).
bool match2(std::string_view text, const re2::RE2& pattern, std::optional<std::string>& g1,
            std::string& g2) {
  re2::StringPiece groups[3];
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                     re2::RE2::UNANCHORED, groups, 3)) {
    return false;
  }
  g1 = groups[1].data() != nullptr ? std::optional<std::string>(std::string(groups[1]))
                                   : std::nullopt;
  g2 = std::string(groups[2]);
  return true;
}

}  // namespace

const re2::RE2& documents_pattern() {
  static const re2::RE2 p(R"(^(.*/)?([^/]+)/documents\.jsonl$)");
  return p;
}
const re2::RE2& generated_schema_pattern() {
  static const re2::RE2 p(R"(^(.*/)?([^/]+)/generated_schema\.jsonl$)");
  return p;
}
const re2::RE2& storage_file_pattern() {
  static const re2::RE2 p(R"(^(.*/)?_storage/([^/.]+)(?:\.[^/]+)?$)");
  return p;
}
const re2::RE2& component_name_pattern() {
  static const re2::RE2 p(R"(^(.*/)?_components/([^/]+)/$)");
  return p;
}

void log_snapshot_import_found_legacy_generated_schema() {
  metrics::log_counter(*LEGACY_GENERATED_SCHEMA_TOTAL, 1);
}

errors::Error map_zip_io_error(errors::Error e) {
  const ZipReadError* z = e.find<ZipReadError>();
  if (z != nullptr && z->kind() == ZipReadError::Kind::InvalidData) {
    e.context(errors::ErrorMetadata::bad_request("InvalidZip", "invalid zip file"));
  }
  return e;
}

ComponentPath parse_component_path(std::string_view prefix, const ComponentPath& base) {
  std::vector<common::components::ComponentName> names;
  std::string remaining(prefix);
  std::optional<std::string> g1;
  std::string g2;
  while (match2(remaining, component_name_pattern(), g1, g2)) {
    try {
      names.push_back(common::components::ComponentName::from_str(g2));
    } catch (const errors::Error& e) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "InvalidComponentName", fmt::format("component name '{}' invalid: {}", g2, e.display())));
    }
    remaining = std::string(group_or_empty(g1));
  }
  ComponentPath path = base;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = path.push(*it);
  return path;
}

std::optional<std::pair<ComponentPath, TableName>> parse_table_filename(
    std::string_view name, const ComponentPath& base, const re2::RE2& pattern) {
  std::optional<std::string> g1;
  std::string g2;
  if (!match2(name, pattern, g1, g2)) return std::nullopt;
  std::optional<TableName> table;
  try {
    table = TableName::from_str(g2);
  } catch (const errors::Error& e) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "InvalidTableName", fmt::format("table name '{}' invalid: {}", g2, e.display())));
  }
  return std::pair{parse_component_path(group_or_empty(g1), base), std::move(*table)};
}

std::optional<std::pair<ComponentPath, TableName>> parse_documents_jsonl_table_name(
    std::string_view name, const ComponentPath& base) {
  return parse_table_filename(name, base, documents_pattern());
}

std::optional<std::pair<ComponentPath, value::DeveloperDocumentId>> parse_storage_filename(
    std::string_view name, const ComponentPath& base) {
  std::optional<std::string> g1;
  std::string g2;
  if (!match2(name, storage_file_pattern(), g1, g2)) return std::nullopt;
  if (g2 == "documents") return std::nullopt;
  auto decoded = value::DeveloperDocumentId::decode(g2);
  if (!decoded) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "InvalidStorageId",
        fmt::format("_storage id '{}' invalid: {}", g2, decoded.error().display())));
  }
  return std::pair{parse_component_path(group_or_empty(g1), base), std::move(decoded).value()};
}

RowStreamPtr parse_documents_jsonl(std::unique_ptr<StorageZipEntryReader> entry) {
  return std::make_unique<EntryJsonLines>(std::move(entry));
}

runtime::Future<std::optional<GeneratedSchema>> parse_generated_schema(
    std::string_view entry_name, std::unique_ptr<StorageZipEntryReader> entry) {
  const std::string name(entry_name);
  LineReader lines(reader_of_entry(std::move(entry)), kLineBufferBytes, IMPORT_MAX_ROW_BYTES.get());
  uint64_t n = 0;
  // The next line parsed, or none at the end of the entry.
  auto next_line = [&]() -> runtime::Future<std::optional<json::Value>> {
    std::optional<std::string> line;
    try {
      line = co_await lines.read_line();
    } catch (const errors::Error& e) {
      if (e.find<LineTooLong>() != nullptr) {
        throw ImportError::json_invalid_row(n + 1, e.display()).to_error();
      }
      throw ImportError::not_utf8(e.display()).to_error();
    }
    if (!line) co_return std::nullopt;
    ++n;
    if (!text::is_valid_utf8(*line)) {
      throw ImportError::not_utf8("stream did not contain valid UTF-8").to_error();
    }
    try {
      co_return json::parse(*line);
    } catch (const errors::Error& e) {
      throw ImportError::json_invalid_row(n, e.display()).to_error();
    }
  };
  std::optional<json::Value> first = co_await next_line();
  if (!first) {
    // An empty entry: line 1 is no JSON.
    throw ImportError::json_invalid_row(1, "EOF while parsing a value at line 1 column 0")
        .to_error();
  }
  if (first->is_string() && first->as_string() == "uniform") co_return std::nullopt;
  log_snapshot_import_found_legacy_generated_schema();
  if (!first->is_string()) {
    throw ImportError::invalid_quorva_value(1, "first line of generated_schema must be a string")
        .to_error();
  }
  GeneratedSchema schema = GeneratedSchema::from_first_line(name, *first);
  for (;;) {
    std::optional<json::Value> line = co_await next_line();
    if (!line) break;
    try {
      schema.add_override_line(std::move(*line));
    } catch (const errors::Error& e) {
      throw ImportError::invalid_quorva_value(n, e.display()).to_error();
    }
  }
  co_return schema;
}

runtime::Future<std::optional<std::pair<TableName, value::TableNumber>>> TableNumberStream::next() {
  std::optional<json::Value> row = co_await rows_->next();
  if (!row) co_return std::nullopt;
  ++row_;
  if (!row->is_object()) throw ImportError::not_an_object(row_).to_error();
  const json::Value* name = row->find("name");
  if (name == nullptr || !name->is_string()) {
    throw ImportError::invalid_quorva_value(row_, "table requires name").to_error();
  }
  std::optional<TableName> table;
  try {
    table = TableName::from_str(name->as_string());
  } catch (const errors::Error& e) {
    throw ImportError::invalid_name(name->as_string(), e.display()).to_error();
  }
  const json::Value* id = row->find("id");
  std::optional<value::TableNumber> number;
  if (id != nullptr && id->is_number()) {
    double d = id->as_number().as_double();
    uint32_t u;
    if (std::isnan(d) || d <= 0) {
      u = 0;
    } else if (d >= 4294967295.0) {
      u = std::numeric_limits<uint32_t>::max();
    } else {
      u = static_cast<uint32_t>(d);
    }
    if (u != 0) number = value::TableNumber::try_from(u);
  }
  if (!number) {
    std::string found = "None";
    if (id != nullptr) found = "Some(" + json::to_string(*id) + ")";
    throw ImportError::invalid_quorva_value(row_, fmt::format("table requires id (received {})", found))
        .to_error();
  }
  co_return std::pair{std::move(*table), *number};
}

TableNumberStream parse_tables_table(RowStreamPtr rows) { return TableNumberStream(std::move(rows)); }

runtime::Future<ParsedImport> parse_zip_import(storage::StoragePtr storage,
                                               storage::FullyQualifiedObjectKey key,
                                               ComponentPath base) {
  std::shared_ptr<const StorageZipArchive> archive =
      co_await StorageZipArchive::open_fq(std::move(storage), std::move(key));
  ParsedImport parsed;
  for (const storage_zip_reader::ZipEntry& entry : archive->entries()) {
    if (auto table = parse_documents_jsonl_table_name(entry.name, base)) {
      auto& [component, name] = *table;
      if (name.is_system() && name != "_tables" && name != "_storage") {
        log::info(kTarget, "Skipping system table entry {}", entry.name);
        continue;
      }
      log::info(kTarget, "importing zip file containing table {}:{}", component.to_string(),
                name.display());
      parsed.documents.push_back(
          TableRows{component, name, parse_documents_jsonl(archive->read_entry(entry))});
      continue;
    }
    if (auto table = parse_table_filename(entry.name, base, generated_schema_pattern())) {
      auto& [component, name] = *table;
      log::info(kTarget, "importing zip file containing generated_schema {}", name.display());
      std::optional<GeneratedSchema> schema =
          co_await parse_generated_schema(entry.name, archive->read_entry(entry));
      // A uniform schema says the rows are in the lossless export form (Int64 as integers,
      // bytes and special floats tagged): without the entry they would be read as plain JSON,
      // and our own archives would not import back (integers turned to floats, "$bytes" fields
      // refused).
      parsed.generated_schemas.push_back(
          GeneratedSchemaEntry{component, name, schema ? std::move(*schema) : GeneratedSchema{}});
    }
  }
  parsed.storage_files = std::make_unique<ArchiveStoredFiles>(archive, base);
  co_return parsed;
}

}  // namespace quorva::application::snapshot_import
