#include "application/snapshot_import/import_error.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text/quote.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"

namespace quorva::application::snapshot_import {

using Kind = ImportError::Kind;

ImportError ImportError::table_exists(const value::TableName& table) {
  return {Kind::TableExists,
          fmt::format("Table {} already exists. Please choose a new table name or use "
                      "replace/append modes.",
                      table.display())};
}
ImportError ImportError::invalid_name(std::string_view name, std::string_view cause) {
  return {Kind::InvalidName,
          fmt::format("{} isn't a valid table name: {}", text::debug_quote(name), cause)};
}
ImportError ImportError::not_utf8(std::string_view cause) {
  return {Kind::NotUtf8, fmt::format("Import wasn't valid UTF8: {}", cause)};
}
ImportError ImportError::utf8_bom_not_supported() {
  return {Kind::Utf8BomNotSupported,
          "UTF-8 BOM is not supported. Please save your file without BOM."};
}
ImportError ImportError::json_array_too_large(uint64_t bytes_read) {
  return {Kind::JsonArrayTooLarge,
          fmt::format("Import is too large for JSON ({} bytes > maximum {}). Consider converting "
                      "data to JSONLines",
                      bytes_read, import_size_limit())};
}
ImportError ImportError::csv_invalid_header(std::string_view header, std::string_view cause) {
  return {Kind::CsvInvalidHeader, fmt::format("CSV header {} isn't a valid field name: {}",
                                              text::debug_quote(header), cause)};
}
ImportError ImportError::csv_invalid_row(uint64_t line, std::string_view cause) {
  return {Kind::CsvInvalidRow, fmt::format("Failed to parse CSV row {}: {}", line, cause)};
}
ImportError ImportError::csv_row_missing_fields(uint64_t line) {
  return {Kind::CsvRowMissingFields,
          fmt::format("CSV row {} doesn't have all of the fields in the header", line)};
}
ImportError ImportError::json_invalid_row(uint64_t line, std::string_view cause) {
  return {Kind::JsonInvalidRow, fmt::format("Row {} wasn't valid JSON: {}", line, cause)};
}
ImportError ImportError::invalid_quorva_value(uint64_t line, std::string_view cause) {
  return {Kind::InvalidQuorvaValue,
          fmt::format("Row {} wasn't a valid Quorva value: {}", line, cause)};
}
ImportError ImportError::not_an_object(uint64_t line) {
  return {Kind::NotAnObject, fmt::format("Row {} wasn't an object", line)};
}
ImportError ImportError::not_json_array() { return {Kind::NotJsonArray, "Not a JSON array"}; }
ImportError ImportError::not_json(std::string_view cause) {
  return {Kind::NotJson, fmt::format("Not valid JSON: {}", cause)};
}

std::string_view ImportError::name() const {
  switch (kind_) {
    case Kind::TableExists: return "TableExists";
    case Kind::InvalidName: return "InvalidName";
    case Kind::NotUtf8: return "NotUtf8";
    case Kind::Utf8BomNotSupported: return "Utf8BomNotSupported";
    case Kind::JsonArrayTooLarge: return "JsonArrayTooLarge";
    case Kind::CsvInvalidHeader: return "CsvInvalidHeader";
    case Kind::CsvInvalidRow: return "CsvInvalidRow";
    case Kind::CsvRowMissingFields: return "CsvRowMissingFields";
    case Kind::JsonInvalidRow: return "JsonInvalidRow";
    case Kind::InvalidQuorvaValue: return "InvalidQuorvaValue";
    case Kind::NotAnObject: return "NotAnObject";
    case Kind::NotJsonArray: return "NotJsonArray";
    case Kind::NotJson: return "NotJson";
  }
  return "ImportError";
}

errors::ErrorMetadata ImportError::error_metadata() const {
  return errors::ErrorMetadata::bad_request(errors::ErrorText::from_static(name()), message_);
}

std::string format_binary_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB",
                                           "PiB", "EiB", "ZiB", "YiB"};
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  if (v == std::floor(v)) return fmt::format("{:.0f} {}", v, kUnits[unit]);
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

const std::string& import_size_limit() {
  static const std::string text =
      format_binary_size(common::knobs::TRANSACTION_MAX_USER_WRITE_SIZE_BYTES.get());
  return text;
}

errors::Error wrap_import_err(errors::Error e) {
  e = errors::wrap_error_message(std::move(e), [](std::string m) {
    return "Hit an error while importing: " + m;
  });
  if (const ImportError* ie = e.find<ImportError>()) {
    errors::ErrorMetadata md = ie->error_metadata();
    e.context(std::move(md));
  }
  return e;
}

}  // namespace quorva::application::snapshot_import
